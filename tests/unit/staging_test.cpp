// Staging: the choice of copying a volume first, and the folders older versions left.
#include "host/staging.hpp"
#include "support/support.hpp"
#include "util/identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ostrell;

// Checks the two decisions about staging folders: whether a volume's copy fits on the disk, and
// which leftover folders may be deleted. The first test runs a table of sizes through the choice
// and compares the full reason text, so a change of wording or rounding fails too. The second
// builds a real temporary folder and looks at what is left after the cleanup.
TEST(Staging, ChoiceLeavesRoomOnTheDisk)
{
  constexpr std::uintmax_t MiB = 1 << 20, GiB = std::uintmax_t{1} << 30;
  // A copy is reckoned at the needed size plus a tenth, and the larger of 1 GiB and 5% of the disk
  // must stay free. With 10 GiB needed and 60 of 1000 GiB free, 60 - 11 = 49 GiB would remain,
  // less than the 50 required.
  struct {
    const char* name;
    std::optional<std::uintmax_t> needed;
    std::optional<host::DiskSpace> space;
    // Taken off the free space first. When it exceeds that space the result stops at 0 B; a plain
    // unsigned subtraction would wrap to a huge number.
    std::uintmax_t reserved;
    bool stage;
    std::string reason;
  } cases[] = {
    {"fits", 100 * MiB, host::DiskSpace{10 * GiB, 20 * GiB}, 0, true, ""},
    {"size unknown", std::nullopt, host::DiskSpace{10 * GiB, 20 * GiB}, 0, false,
     "its size cannot be read on this host (a volume with driver options keeps its data elsewhere)"},
    {"space unknown", 100 * MiB, std::nullopt, 0, false, "the free space of the staging folder /st cannot be read"},
    {"larger than the free space", 20 * MiB, host::DiskSpace{16 * MiB, 16 * MiB}, 0, false,
     "its copy needs 22.0 MiB in /st, where 16.0 MiB are free and 1.0 GiB must stay free"},
    {"would leave less than 1 GiB", 1 * GiB, host::DiskSpace{2 * GiB, 10 * GiB}, 0, false,
     "its copy needs 1.1 GiB in /st, where 2.0 GiB are free and 1.0 GiB must stay free"},
    {"would leave less than 5% of a large disk", 10 * GiB, host::DiskSpace{60 * GiB, 1000 * GiB}, 0, false,
     "its copy needs 11.0 GiB in /st, where 60.0 GiB are free and 50.0 GiB must stay free"},
    {"the other copies took the room", 1 * GiB, host::DiskSpace{4 * GiB, 10 * GiB}, 2 * GiB, false,
     "its copy needs 1.1 GiB in /st, where 2.0 GiB are free beside the other copies and 1.0 GiB must stay free"},
    {"reserved beyond the free space", 1 * MiB, host::DiskSpace{1 * GiB, 10 * GiB}, 2 * GiB, false,
     "its copy needs 1.1 MiB in /st, where 0 B are free beside the other copies and 1.0 GiB must stay free"},
  };
  for (const auto& c : cases) {
    const auto choice = host::choose_staging(c.needed, c.space, c.reserved, "/st");
    EXPECT_EQ(choice.stage, c.stage) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
  }
  // Two 512-byte zero blocks end a tar, and 20 blocks make a record of 10240 bytes.
  EXPECT_EQ(host::tar_bytes(0, 0), 10240u) << "the end blocks, padded to a record";
  EXPECT_EQ(host::tar_bytes(1000, 2), 1000u + 2048u + 10240u) << "a header and padding per entry";
}

TEST(Staging, FoldersOfOlderVersionsGoWithTheirRun)
{
  testing_support::TempDir root;
  // A killed run's folder goes at the next start; a live run's and anything else stay.
  const auto live = root.path() / ("ostrell-staging-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(*process_start(::getpid())) + "-abcdef");
  std::filesystem::create_directories(live);
  // Linux never gives out a pid this high, so the folder's run cannot be alive.
  const auto dead = root.path() / "ostrell-staging-999999999-1-abcdef";
  // The subfolder makes the removal recursive.
  std::filesystem::create_directories(dead / "sub");
  std::filesystem::create_directories(root.path() / "ostrell-staging-notes");
  // The numbers fit the pattern, but a plain file is left alone.
  testing_support::write_file(root.path() / "ostrell-staging-2-3-file", "a file");
  EXPECT_EQ(host::remove_stale_staging(root.path().string()), std::vector<std::string>{dead.string()});
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "ostrell-staging-notes"));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "ostrell-staging-2-3-file"));
  // A missing root gives an empty list and no exception.
  EXPECT_EQ(host::remove_stale_staging((root.path() / "missing").string()), std::vector<std::string>{});
}
