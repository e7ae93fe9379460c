// The dialogs of the program: a single-choice list and a checkbox list.
//
// On a terminal they are full-screen newt dialogs. Without a terminal on standard input
// they take a plain line form: title, text and the entries numbered from 1 on standard
// output, then one answer line read from standard input.
#pragma once

#include "terminal/selection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::terminal {

// Shows a single-choice list; the chosen entry's value, or nullopt when cancelled. With
// `empty_takes_first`, an empty line of the plain form chooses the first entry.
std::optional<std::string> choose_one(const std::string& title, const std::string& text, const SelectionList& entries,
                                      bool empty_takes_first = false);

// Asks a yes/no question: on a terminal a dialog with `details` above the question and Yes
// or No (`default_yes`) focused; in the plain form (where the details have been printed
// already) the question and one line, where "y" or "yes" (any case) says yes and anything
// else no. False at the end of input.
bool confirm(const std::string& title, const std::string& details, const std::string& question, bool default_yes);

// The answer to a restore's plan: leave the data as it is, make it equal to the archive, or
// lay the archive over it.
enum class RestoreChoice { leave, replace, merge };

// Asks how to go ahead with a restore: on a terminal a dialog with `details` above the
// question and the buttons Replace, Merge and No (No focused); in the plain form (the details
// printed already) the question and one line: "y" or "yes" (any case) replaces, "m" or
// "merge" merges, anything else and the end of input leave.
RestoreChoice confirm_restore(const std::string& title, const std::string& details, const std::string& question);

// Shows a checkbox list; the ticked values in list order, empty when cancelled.
Selection choose_many(const std::string& title, const std::string& text, const SelectionList& entries);

// The answer to a plain single-choice dialog: the 0-based index, or nullopt when the line
// is not one number from 1 to `count`.
std::optional<size_t> parse_single_answer(const std::string& line, size_t count);

// The answer to a plain checkbox dialog: 0-based indexes in list order without repeats, or
// nullopt when the line holds anything but numbers from 1 to `count` (separated by spaces
// or commas). An empty line is the empty answer.
std::optional<std::vector<size_t>> parse_multi_answer(const std::string& line, size_t count);

} // namespace ostrell::terminal
