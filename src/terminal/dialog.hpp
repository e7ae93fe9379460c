// The program's dialogs: full-screen newt dialogs on a terminal; without one on standard input a plain form,
// title, text and entries numbered from 1 on standard output, then one answer line from standard input.
#pragma once

#include "terminal/selection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::terminal {

// Shows a single-choice list: the chosen entry's value, or nullopt when cancelled; `empty_takes_first`: an empty
// line of the plain form takes the first.
std::optional<std::string> choose_one(const std::string& title, const std::string& text, const SelectionList& entries,
                                      bool empty_takes_first = false);

// A yes/no question below `details`, Yes or No (`default_yes`) focused; the plain form (details printed already)
// takes "y" or "yes" (any case) as yes, else no. False at the end of input.
bool confirm(const std::string& title, const std::string& details, const std::string& question, bool default_yes);

// The answer to a restore's plan: leave the data, make it equal to the archive, or lay the archive over it.
enum class RestoreChoice { leave, replace, merge };

// Asks how to restore: Replace, Merge or No (focused) below `details`; the plain form (details printed already)
// takes "y"/"yes" (any case) as replace, "m"/"merge" as merge, anything else and the end of input as leave.
RestoreChoice confirm_restore(const std::string& title, const std::string& details, const std::string& question);

// Shows a checkbox list; the ticked values in list order, empty when cancelled.
Selection choose_many(const std::string& title, const std::string& text, const SelectionList& entries);

// A plain single-choice answer: the 0-based index, or nullopt unless the line is one number from 1 to `count`.
std::optional<size_t> parse_single_answer(const std::string& line, size_t count);

// A plain checkbox answer: 0-based indexes in list order without repeats (empty for an empty line), or nullopt
// unless the line holds only numbers from 1 to `count` separated by spaces or commas.
std::optional<std::vector<size_t>> parse_multi_answer(const std::string& line, size_t count);

} // namespace ostrell::terminal
