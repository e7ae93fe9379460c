// What a restore's check reports, and where an archive is unpacked.
#include "flows/restore_ahead.hpp"
#include "flows/restore_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace ostrell;

TEST(RestoreCheck, OutputAndRoom)
{
  struct Case {
    const char* out;
    std::uintmax_t bytes, entries;
    std::optional<std::uintmax_t> absent;
    bool refused;
  } cases[] = {
      {"unpacked 10240 4\n", 10240, 4, std::nullopt, false},
      {"unpacked 10240 4\nabsent 3\n", 10240, 4, 3, false},
      {"warning: something\nunpacked 5 2\nabsent 0", 5, 2, 0, false},
      {"password refused\n", 0, 0, std::nullopt, true},
      {"unpacked x y\nabsent -\n", 0, 0, std::nullopt, false},
      {"", 0, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto facts = flows::parse_check_output(c.out);
    EXPECT_EQ(facts.bytes, c.bytes) << c.out;
    EXPECT_EQ(facts.entries, c.entries) << c.out;
    EXPECT_EQ(facts.absent, c.absent) << c.out;
    EXPECT_EQ(facts.password_refused, c.refused) << c.out;
  }
  EXPECT_EQ(flows::parse_check_output("unpacked 1 1\nfree 4096\n").free, 4096u);
  // An identity age does not read is told apart from one that does not open the archive.
  EXPECT_TRUE(flows::parse_check_output("identity refused\n").identity_refused);
  EXPECT_FALSE(flows::parse_check_output("identity refused\n").identity_unread);
  EXPECT_TRUE(flows::parse_check_output("identity unreadable\n").identity_unread);
  EXPECT_FALSE(flows::parse_check_output("identity unreadable\n").identity_refused);
  EXPECT_EQ(flows::parse_check_output("sha256 " + std::string(64, 'f') + "\nunpacked 1 1\n").sha256, std::string(64, 'f'));
  flows::ArchiveFacts facts;
  facts.bytes = 1 << 20;
  facts.entries = 10;
  EXPECT_EQ(flows::space_needed(facts), (1u << 20) + 10 * 4096u)
      << "without the check's count of blocks: the bytes and a block for each entry";
  // The check's count: the blocks the entries take, no more; a .zip.age's decrypted copy beside them.
  const auto counted = flows::parse_check_output("unpacked 1054720 10\nroom 1056768 1048600\nfree 4096\n");
  EXPECT_EQ(counted.room, 1056768u);
  EXPECT_EQ(counted.content, 1048600u);
  EXPECT_EQ(flows::space_needed(counted), 1056768u);
  auto opened = counted;
  opened.decrypted = 300000;
  EXPECT_EQ(flows::space_needed(opened), 1056768u + 300000u);
  EXPECT_EQ(flows::parse_check_output("unpacked 5 2\nroom x\n").room, std::nullopt);

  // The plan's words: what a replace removes, what a merge keeps, both while the choice is open.
  facts.free = 5ull << 30;
  const std::string archive = "/nowhere/v_backup_20260101_000000.tar.gz";
  EXPECT_EQ(flows::restore_step(archive, facts, std::nullopt),
            "restored from v_backup_20260101_000000.tar.gz (0 B); unpacks to about 1.0 MiB, 5.0 GiB free there");
  facts.absent = 1;
  EXPECT_TRUE(flows::restore_step(archive, facts, false).ends_with("; removes the 1 entry present now that the archive "
                                                                   "does not hold"));
  facts.absent = 3;
  facts.free.reset();
  EXPECT_TRUE(flows::restore_step(archive, facts, true).ends_with("free space unknown; keeps the 3 entries present "
                                                                  "now that the archive does not hold"));
  EXPECT_TRUE(flows::restore_step(archive, facts, std::nullopt).ends_with("(Replace removes them, Merge keeps them)"));
}

// Where an archive is unpacked: beside the volume before the stop when the volume is there and
// its file system holds the tree and a margin for what the services write meanwhile.
TEST(RestoreCheck, UnpackedBeforeTheStopWhereThereIsRoom)
{
  constexpr std::uintmax_t MiB = 1 << 20;
  flows::ArchiveFacts facts;
  facts.bytes = 1000 * MiB;
  facts.entries = 0;
  struct Case {
    const char* what;
    std::optional<std::uintmax_t> free;
    bool exists, allowed;
    std::optional<std::string> why; // nothing: unpacked before the stop
  } cases[] = {
      {"room and a tenth to spare", 1100 * MiB, true, true, std::nullopt},
      {"a tenth short", 1099 * MiB, true, true, "its file system has 1.1 GiB free, and unpacking while the services run "
                                                "needs about 1.1 GiB there"},
      {"free space unknown", std::nullopt, true, true, "the free space of its file system is not known"},
      {"no volume yet", 5000 * MiB, false, true, "the volume does not exist yet"},
      {"turned off", 5000 * MiB, true, false, "OSTRELL_RESTORE_AHEAD is off"},
  };
  for (const auto& c : cases) {
    facts.free = c.free;
    EXPECT_EQ(flows::unpacked_while_stopped(facts, c.exists, c.allowed), c.why) << c.what;
  }
  facts.bytes = 10 * MiB;
  facts.free = 73 * MiB;
  EXPECT_TRUE(flows::unpacked_while_stopped(facts, true)) << "at least 64 MiB to spare";
  facts.free = 74 * MiB;
  EXPECT_FALSE(flows::unpacked_while_stopped(facts, true));
  EXPECT_EQ(flows::restore_way(facts, true, true),
            "unpacked beside the volume before the stop, laid over hard links of its entries while stopped");
  EXPECT_EQ(flows::restore_way(facts, false, true, false), "unpacked while stopped: OSTRELL_RESTORE_AHEAD is off");
}
