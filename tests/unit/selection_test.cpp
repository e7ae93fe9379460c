// The menu's selections: the hidden-volume rule, the volume dialog's entries, the stack restore's, "[Select ALL]".
#include "engine/placement.hpp"
#include "menu.hpp"
#include "terminal/selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrell;

// Checks the list functions behind the menu, from a raw listing to the entries shown and back to
// the names chosen. hash_pattern_matches decides what is hidden; volume_dialog_items applies that
// rule and sorts, while visible_volumes applies it and keeps the listing's order.
// make_selection_list puts `__ALL__` in front, and resolve_selection turns that entry back into
// the full listing. The last two tests cover entries whose labels say more than their names.
TEST(Selection, HashPatternHidesAnonymousAndRunnerVolumes)
{
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    bool hidden;
  } cases[] = {
    {hex64, true},
    {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
    {"A" + hex64.substr(1), false}, // one capital letter
    {hex64.substr(1), false},       // 63 characters
    {hex64 + "a", false},           // 65 characters
    {std::string(64, 'g'), false},  // not hex
    {"runner-cache", true},
    {"runner-", true},
    {"ci-runner-cache", false},
    {"shop_db", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_pattern_matches(c.name), c.hidden) << c.name;
  }
}

TEST(Selection, VolumeDialogSortsByCharacterCodeAndFilters)
{
  // Character codes put digits before capitals, capitals before the underscore and that before
  // small letters. So 10x precedes 9x, app_Data precedes app_db, and app_db precedes appdata. The
  // runner volume and the 64 hexadecimal characters are dropped.
  const auto items = volume_dialog_items({"b", "9x", "10x", "runner-a", std::string(64, 'f'), "Zeta", "alpha", "App_x",
                                          "app_Data", "app_db", "appdata"});
  EXPECT_EQ(items, (std::vector<std::string>{"10x", "9x", "App_x", "Zeta", "alpha", "app_Data", "app_db", "appdata", "b"}));
  // Without volumes the dialog still has its first entry.
  EXPECT_EQ(terminal::make_selection_list(volume_dialog_items({})), (terminal::SelectionList{{"__ALL__", "[Select ALL]"}}));
}

TEST(Selection, OneHiddenVolumeRuleForTheDialogAndSelectAll)
{
  const std::string not_hex(64, 'g');
  const std::string hex(64, 'e');
  const std::vector<std::string> listing{"zeta", not_hex, hex, "runner-x", "alpha"};
  EXPECT_EQ(volume_dialog_items(listing), (std::vector<std::string>{"alpha", not_hex, "zeta"}))
      << "a 64-character name that is not hexadecimal is offered";
  EXPECT_EQ(visible_volumes(listing), (std::vector<std::string>{"zeta", not_hex, "alpha"}))
      << "and \"[Select ALL]\" takes it too, in the listing's order";
}

TEST(Selection, SelectAllEntryStaysFirst)
{
  // The order given is kept: sorting is the caller's work.
  const auto list = terminal::make_selection_list({"zeta", "alpha"});
  EXPECT_EQ(list, (terminal::SelectionList{{"__ALL__", "[Select ALL]"}, {"zeta", "zeta"}, {"alpha", "alpha"}}));
}

TEST(Selection, ResolveSelection)
{
  // Counts the calls, to show that the listing is fetched only on demand. The second "a" is there
  // to be dropped.
  int listings = 0;
  auto list_all = [&] {
    ++listings;
    return std::vector<std::string>{"a", "b", "c", "a"};
  };
  using V = std::vector<std::string>;
  using terminal::resolve_selection;
  // Choosing nothing means nothing, not everything.
  EXPECT_EQ(resolve_selection({}, list_all), V{});
  EXPECT_EQ(resolve_selection({"c", "a"}, list_all), (V{"c", "a"}));
  EXPECT_EQ(listings, 0) << "nothing is listed unless all items are asked for";
  EXPECT_EQ(resolve_selection({"__ALL__"}, list_all), (V{"a", "b", "c"}));
  // `__ALL__` wins wherever it stands among the chosen names, and the result follows the listing,
  // not the selection.
  EXPECT_EQ(resolve_selection({"b", "__ALL__"}, list_all), (V{"a", "b", "c"}));
}

TEST(Selection, TheVolumeDialogOfSeveralNodesNamesEachVolumesNode)
{
  using terminal::SelectionList;
  const std::string hex(64, 'a');
  const struct {
    const char* what;
    std::vector<std::string> listing;
    // Each holds the volume, the node's id and the node's name. Entries with this node's id, n1,
    // are passed over, so shop_cache, absent from the listing, is not offered.
    std::vector<engine::NodeVolume> elsewhere;
    // The first part of an entry stays the bare volume name and the node shows in the label alone.
    // Copies on three nodes therefore give three entries with the same first part, ordered by node
    // even though n3 was handed in before n2.
    SelectionList entries; // after "[Select ALL]"
  } cases[] = {
      {"nothing anywhere", {}, {}, {}},
      {"this node's listing, sorted by character code, hidden ones left out",
       {"shop_db", "App", hex, "runner-a"},
       {},
       {{"App", "App (node1)"}, {"shop_db", "shop_db (node1)"}}},
      {"another node's volume beside this node's",
       {"shop_db"},
       {{"shop_data", "n2", "node2"}},
       {{"shop_data", "shop_data (node2)"}, {"shop_db", "shop_db (node1)"}}},
      {"this node's tasks add nothing: its listing says what it has",
       {"shop_db"},
       {{"shop_cache", "n1", "node1"}, {"shop_db", "n1", "node1"}},
       {{"shop_db", "shop_db (node1)"}}},
      {"copies on several nodes: once per node",
       {"shop_logs"},
       {{"shop_logs", "n3", "node3"}, {"shop_logs", "n2", "node2"}},
       {{"shop_logs", "shop_logs (node1)"}, {"shop_logs", "shop_logs (node2)"}, {"shop_logs", "shop_logs (node3)"}}},
      {"the hidden-volume rule for other nodes too",
       {},
       {{"runner-x", "n3", "node3"}, {hex, "n2", "node2"}},
       {}},
  };
  for (const auto& c : cases) {
    SelectionList expected{{"__ALL__", "[Select ALL]"}};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(node_volume_entries(c.listing, "n1", "node1", c.elsewhere), expected) << c.what;
  }
}

TEST(Selection, TheStackRestoreOffersTheStoresStacksThatAreNotDeployed)
{
  using SelectionList = terminal::SelectionList;
  const struct {
    const char* what;
    std::vector<std::string> deployed;
    std::vector<std::string> backed_up;
    // Deployed stacks keep their order and plain label. A stack found in both lists appears once,
    // as deployed, so shop gets no mark in the third case.
    SelectionList entries; // after "[Select ALL]"
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"deployed stacks in the listing's order, backed up or not", {"shop", "blog"}, {"blog"},
       {{"shop", "shop"}, {"blog", "blog"}}},
      {"the store's others after them, marked", {"shop"}, {"archive", "shop", "wiki"},
       {{"shop", "shop"}, {"archive", "archive (not deployed)"}, {"wiki", "wiki (not deployed)"}}},
      {"a swarm without stacks", {}, {"wiki"}, {{"wiki", "wiki (not deployed)"}}},
  };
  for (const auto& c : cases) {
    SelectionList expected{{"__ALL__", "[Select ALL]"}};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(restore_stack_entries(c.deployed, c.backed_up), expected) << c.what;
  }
}
