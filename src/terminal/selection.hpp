// Selection lists of the checkbox dialogs and the rules for what a selection asks for.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ostrell::terminal {

inline constexpr const char* ALL_VALUE = "__ALL__";
inline constexpr const char* ALL_LABEL = "[Select ALL]";

// One entry of a dialog: what it hands back when ticked, and what the operator sees.
struct SelectionEntry {
  std::string value;
  std::string label;
  bool operator==(const SelectionEntry&) const = default;
};

using SelectionList = std::vector<SelectionEntry>;

// The ticked values of a checkbox dialog; empty when nothing was ticked or it was cancelled.
using Selection = std::vector<std::string>;

// "[Select ALL]" first, then one entry per item (name as value and label), in the given order.
SelectionList make_selection_list(const std::vector<std::string>& items);

// True when the selection holds "__ALL__".
bool selects_all(const Selection& selection);

// The items named: with "__ALL__" each of `list_all` (called only then) once, else the selection without repeats.
std::vector<std::string> resolve_selection(const Selection& selection,
                                           const std::function<std::vector<std::string>()>& list_all);

} // namespace ostrell::terminal
