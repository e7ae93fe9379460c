/*
 * Turns item names into dialog entries and ticked values back into item names. The ALL_VALUE entry
 * put in front on the way out is what resolve_selection looks for on the way back.
 */
#include "terminal/selection.hpp"

#include <algorithm>

namespace ostrell::terminal {

namespace {

void append_once(std::vector<std::string>& list, const std::string& item)
{
  // The linear search keeps first-seen order without a second container: b, a, b gives b, a.
  if (std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(item);
  }
}

} // namespace

SelectionList make_selection_list(const std::vector<std::string>& items)
{
  SelectionList list{{ALL_VALUE, ALL_LABEL}};
  for (const auto& item : items) {
    list.push_back({item, item});
  }
  return list;
}

bool selects_all(const Selection& selection)
{
  return std::find(selection.begin(), selection.end(), ALL_VALUE) != selection.end();
}

std::vector<std::string> resolve_selection(const Selection& selection,
                                           const std::function<std::vector<std::string>()>& list_all)
{
  std::vector<std::string> items;
  for (const auto& item : selects_all(selection) ? list_all() : selection) {
    append_once(items, item);
  }
  return items;
}

} // namespace ostrell::terminal
