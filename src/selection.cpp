/*
 * Builds the entries of a selection dialog and turns the chosen values back into a list of names
 * without repeats.
 */
#include "selection.hpp"

#include <algorithm>
#include <regex>

namespace ostrell {

namespace {

void append_once(std::vector<std::string>& list, const std::string& item)
{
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

bool hash_pattern_matches(const std::string& name)
{
  // Matches a name of exactly 64 lowercase hex digits, or one that starts with "runner-";
  // "my-runner-1" stays in the dialog.
  static const std::regex hash_pattern("^[0-9a-f]{64}$|^runner-");
  return std::regex_search(name, hash_pattern, std::regex_constants::match_continuous);
}

std::vector<std::string> volume_dialog_items(std::vector<std::string> names)
{
  std::sort(names.begin(), names.end());
  std::erase_if(names, hash_pattern_matches);
  return names;
}

bool selects_all(const Selection& selection)
{
  return std::find(selection.begin(), selection.end(), ALL_VALUE) != selection.end();
}

std::vector<std::string> resolve_selection(const Selection& selection,
                                           const std::function<std::vector<std::string>()>& list_all)
{
  std::vector<std::string> items;
  // When the catch-all value is among the choices, list_all() replaces them all; otherwise it is
  // not called. First occurrences keep their order: b, a, b gives b, a.
  for (const auto& item : selects_all(selection) ? list_all() : selection) {
    append_once(items, item);
  }
  return items;
}

} // namespace ostrell
