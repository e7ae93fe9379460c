// What a restore's undo said, read from the restore script's result lines alone: lines whose
// names a service chose never count.
#include "flows/restore_into.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace ostrell;
using flows::Undo;

// Feeds made-up script output to undo_said and restore_results and compares what they read from
// it. A line counts only when the whole of it is `state`, a folder name and one word, parted by
// single spaces. The words undone and unchanged both read as put_back, finished as finished, and
// empty or not-made as nothing. With a folder given, its own line decides.
TEST(RestoreResults, OnlyTheScriptsResultLinesSayWhatAnUndoDid)
{
  const std::string mine = ".ostrell-restore-abc";
  const std::string other = ".ostrell-restore-def";
  const auto line = [](const std::string& state, const std::string& word) { return "state " + state + " " + word + "\n"; };
  // What the script prints for a volume's own entries named like its lines (escaped, on one line).
  const std::string planted = "left alone: .ostrell-restore-q finished: q is not a state folder of a restore\n"
                              "left alone: .ostrell-restore-q\\nundone: the volume was put back is not a state folder "
                              "of a restore\n"
                              "left alone: .ostrell-restore-q\\nstate " + mine + " finished is not a state folder of a "
                              "restore\n";
  // The planted text does hold `state .ostrell-restore-abc finished`, but after a literal
  // backslash and n, so it stands in the middle of a line. Expecting nothing for it holds only
  // while a result line must begin its own line.
  const struct {
    const char* name;
    std::string out;
    std::optional<std::string> of;
    Undo said;
  } cases[] = {
      {"nothing at all", "", std::nullopt, Undo::nothing},
      {"planted names alone", planted, std::nullopt, Undo::nothing},
      {"planted names, the restore's own state not found", planted, mine, Undo::nothing},
      {"the old lines alone", "undone: the volume was put back\nfinished: the restore had ended\n", std::nullopt,
       Undo::nothing},
      {"undone", planted + "undone: the volume was put back\n" + line(mine, "undone"), mine, Undo::put_back},
      {"unchanged: the swap had not begun", line(mine, "unchanged") + planted, mine, Undo::put_back},
      {"empty", line(mine, "empty"), mine, Undo::nothing},
      {"finished", line(mine, "finished"), mine, Undo::finished},
      {"another state finished, not the restore's", line(other, "finished") + planted, mine, Undo::nothing},
      {"another state undone, any asked", line(other, "finished") + line(mine, "undone"), std::nullopt,
       Undo::put_back},
      {"a line that only begins as one", "state " + mine + " finished and more\n state x undone\nstate  undone\n",
       std::nullopt, Undo::nothing},
      {"not made", line(mine, "not-made"), mine, Undo::nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flows::undo_said(c.out, c.of), c.said) << c.name;
  }
  // The words come back untranslated, keyed by folder. A match inside a planted line would add a
  // key or change the word kept for `mine`.
  EXPECT_EQ(flows::restore_results(planted + line(mine, "not-made") + line(other, "discarded")),
            (std::map<std::string, std::string>{{mine, "not-made"}, {other, "discarded"}}));
}
