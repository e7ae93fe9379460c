// Archive store: names, folders, the newest-archive rule, modes and commits.
#include "archive/catalog.hpp"
#include "archive/store.hpp"
#include "support/support.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <time.h>

using namespace ostrell;

// Pins how archives are named, found and committed. Names carry the volume, an optional node and
// the local time, and lookups read these back from the name, so most tests are tables of names
// with the expected parts. The newest-archive tests fill temporary folders step by step; file
// times matter there just for the hour that occurs twice in autumn. The last two tests take a
// store through create, claim, writing the partial files and commit, in that order, and then check
// modes, groups and the refusal to overwrite.
TEST(ArchiveStore, NamesAndFolders)
{
  using namespace archive;
  EXPECT_EQ(backup_filename("shop_db", "20261215_235959", TAR_GZ), "shop_db_backup_20261215_235959.tar.gz");
  EXPECT_EQ(backup_filename("shop_db", "20261215_235959", TAR_GZ).size() - 7, 30u);
  // The same 7 characters are taken off although ".zip" has 4, so the cut goes 3 characters into
  // the time: 34 - 7 = 27, against 37 - 7 = 30 for the tar.
  EXPECT_EQ(backup_filename("shop_db", "20261215_235959", ZIP).size() - 7, 27u);
  // The folder is what stands before the first underscore: the whole name if there is none, and
  // empty if the name starts with one.
  struct {
    const char* volume;
    const char* folder;
  } folders[] = {{"shop_db", "shop"}, {"my_shop_db", "my"}, {"cache", "cache"}, {"_x", ""}};
  for (const auto& f : folders) {
    EXPECT_EQ(volume_stack_folder(f.volume), f.folder) << f.volume;
  }
  // The slash at the end of the root is not doubled, and the stack folder is the one passed in.
  EXPECT_EQ(volume_folder("/srv/b/", "my", "my_shop_db"), "/srv/b/my/my_shop_db");
  EXPECT_TRUE(std::regex_match(timestamp(), std::regex(R"(\d{8}_\d{6})")));
}

TEST(ArchiveStore, ValidNames)
{
  for (const char* good : {"shop_db", "a", "A.b-c_9", "0abc"}) {
    EXPECT_TRUE(archive::valid_name(good)) << good;
  }
  // A name has to start with an ASCII letter or digit, which rules out option-like names, hidden
  // files and the dot folders. The last entry passes its length because a string built from the
  // bare literal would end at the NUL and become the valid name "a".
  const std::vector<std::string> bad_names{"", "-rm", ".hidden", "a b", "a/b", "a;b", "_x", "ä", ".", "..", "../x",
                                           "/", "/srv", "a/", "a\n", std::string("a\0b", 3)};
  for (const auto& bad : bad_names) {
    // The names hold control characters, so the message shows them in printable form.
    EXPECT_FALSE(archive::valid_name(bad)) << printable(bad);
  }
}

TEST(ArchiveStore, ACopyOnOneOfSeveralNodesIsNamedForItsNode)
{
  EXPECT_EQ(archive::copy_name("shop_logs", "node2"), "shop_logs@node2");
  // The split is at the first @, so "shop_logs@node2@x" gives the node "node2@x", which is then
  // invalid. A missing @ gives no node, while an @ at the end gives an empty one; the first is
  // valid and the second is not.
  const struct {
    const char* name;
    const char* volume;
    std::optional<std::string> node;
    bool valid;
  } cases[] = {
      {"shop_logs", "shop_logs", std::nullopt, true},
      {"shop_logs@node2", "shop_logs", "node2", true},
      {"logs@a1b2c3d4e5f6", "logs", "a1b2c3d4e5f6", true},
      {"shop_logs@", "shop_logs", "", false},
      {"@node2", "", "node2", false},
      {"shop_logs@node2@x", "shop_logs", "node2@x", false},
      {"shop_logs@../x", "shop_logs", "../x", false},
      {"a b@node2", "a b", "node2", false},
  };
  for (const auto& c : cases) {
    // Splitting does not validate: it returns parts for bad names too, so a caller has to ask
    // valid_item_name separately.
    const auto item = archive::split_item(c.name);
    EXPECT_EQ(item.volume, c.volume) << c.name;
    EXPECT_EQ(item.node, c.node) << c.name;
    EXPECT_EQ(archive::volume_of(c.name), c.volume) << c.name;
    EXPECT_EQ(archive::valid_item_name(c.name), c.valid) << c.name;
  }
  // A copy's archives are found under its own name, never as another copy's or the volume's.
  EXPECT_EQ(archive::restore_volume_name("shop_logs@node2_backup_20261216_101500.tar.gz"), "shop_logs@node2");
}

TEST(ArchiveStore, TimestampKeyAndRestorePattern)
{
  using archive::extract_timestamp;
  using archive::restore_volume_name;
  // The key joins the last two parts between underscores and drops ".gz" but keeps ".tar".
  EXPECT_EQ(extract_timestamp("shop_db_backup_20261215_235959.tar.gz"), "20261215235959.tar");
  // The key is cut out without a check for digits, so a stray name yields a key that is no time.
  // Candidates therefore have to pass the stricter restore pattern first.
  EXPECT_EQ(extract_timestamp("shop_db_backup_copy.tar.gz"), "backupcopy.tar");
  EXPECT_EQ(restore_volume_name("shop_db_backup_20261215_235959.tar.gz"), "shop_db");
  // The volume ends at the last "_backup_", the one before the time, so a volume name may itself
  // contain that word.
  EXPECT_EQ(restore_volume_name("a_backup_b_backup_20261215_235959.tar.gz"), "a_backup_b");
  // Here the time must be exactly eight digits, an underscore and six digits, and ".tar.gz" must
  // follow it directly.
  EXPECT_FALSE(restore_volume_name("shop_db_backup_copy.tar.gz"));
  EXPECT_FALSE(restore_volume_name("shop_db_backup_20261215_2359.tar.gz"));
  EXPECT_FALSE(restore_volume_name("shop_db_backup_20261215_235959.zip"));
  EXPECT_FALSE(restore_volume_name("shop_db_backup_20261215_235959.tar.gz.partial"));
}

TEST(ArchiveStore, NewestArchiveRule)
{
  testing_support::TempDir root;
  const std::string dir = (root.path() / "shop" / "shop_db").string();
  std::filesystem::create_directories(dir);
  // The content is a dummy, as the choice looks at names and not into the files.
  auto touch = [&](const std::string& name) { testing_support::write_file(dir + "/" + name, "x"); };
  EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), std::nullopt) << "empty folder";
  EXPECT_EQ(archive::get_latest_backup(dir + "/missing", "shop_db"), std::nullopt) << "missing folder";
  touch("shop_db_backup_20261216_000000.zip");
  EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), std::nullopt) << "only zip archives";

  touch("shop_db_backup_20261215_235959.tar.gz");
  touch("shop_db_backup_20261216_000001.tar.gz"); // early next day wins
  touch("shop_db_backup_20261217_000000.zip");    // later zip is passed over
  touch("shop_db_backup_copy.tar.gz");            // stray name: no candidate
  touch("shop_db_backup_20261218_0000.tar.gz");   // short time: no candidate
  touch("shop_db_backup_20261219_000000.tar.gz.partial");
  touch("shop_db_backup_x_backup_20261220_000000.tar.gz"); // another volume's archive
  touch("other_backup_20261221_000000.tar.gz");
  // The search does not go down into subfolders, though this archive would be the newest by its
  // name.
  std::filesystem::create_directories(dir + "/nested");
  touch("nested/shop_db_backup_20261222_000000.tar.gz");
  // The files dated from the 17th to the 22nd are each ruled out by kind, name or place, which
  // leaves one second after midnight on the 16th against one second before midnight on the 15th.
  EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), dir + "/shop_db_backup_20261216_000001.tar.gz");

  // Wildcard characters in a volume name match only themselves.
  const std::string odd = (root.path() / "odd").string();
  std::filesystem::create_directories(odd);
  testing_support::write_file(odd + "/ab_backup_20261215_000000.tar.gz", "x");
  EXPECT_EQ(archive::get_latest_backup(odd, "a*"), std::nullopt);
  EXPECT_EQ(archive::get_latest_backup(odd, "a?"), std::nullopt);
  EXPECT_EQ(archive::get_latest_backup(odd, "[a]b"), std::nullopt);
  // Now a file really has the star in its name. The archive of "ab" with the same time lies beside
  // it, and a glob would match both.
  testing_support::write_file(odd + "/a*_backup_20261215_000000.tar.gz", "x");
  EXPECT_EQ(archive::get_latest_backup(odd, "a*"), odd + "/a*_backup_20261215_000000.tar.gz");
}

// The hour that repeats when daylight saving time ends (Europe/Berlin, 2026-10-25 02:00 to 02:59:59, first in summer
// time, then again in winter time): names carry local time, so two archives of it are ordered by when they were
// written; everywhere else the names decide.
TEST(ArchiveStore, TheNewestOfTheRepeatedHourIsTheOneWrittenLast)
{
  {
    // The C library keeps the zone it has read, so tzset must follow the change of TZ here, and
    // again after the block has ended the override.
    const testing_support::EnvOverride zone(testing_support::EnvOverride::Values{{"TZ", "Europe/Berlin"}});
    ::tzset();
    // The hour runs from 02:00:00 up to but not including 03:00:00. Keys of the wrong shape, such
    // as one with its underscore a place too early, and the empty key are answered with false
    // instead of an error.
    const struct {
      const char* key;
      bool repeated;
    } keys[] = {
        {"20261025_015959", false}, {"20261025_020000", true},  {"20261025_023000", true},
        {"20261025_025959", true},  {"20261025_030000", false}, {"20260329_023000", false}, // spring: never there
        {"20260329_013000", false}, {"20261224_023000", false}, {"2026102_0230000", false},  {"", false},
    };
    for (const auto& k : keys) {
      EXPECT_EQ(archive::repeated_time(k.key), k.repeated) << k.key;
    }
    // The first pass of 02:30 is 00:30 UTC, the second 01:30 UTC.
    const std::int64_t first_0230 = 1792888200;
    const std::int64_t second_0230 = first_0230 + 3600;
    // File times count only if both keys lie in the same repeated hour. In the first case 02:30:00
    // has the smaller name, but its time is first + 3600 against first + 11, so it is the later
    // one. The last case has equal keys: neither is after the other, even with times 9 and 1.
    const struct {
      const char* a;
      std::int64_t a_mtime;
      const char* b;
      std::int64_t b_mtime;
      bool after;
    } cases[] = {
        // 02:30:00 of the second pass was written after 02:30:11 of the first.
        {"20261025_023000", second_0230, "20261025_023011", first_0230 + 11, true},
        {"20261025_023011", first_0230 + 11, "20261025_023000", second_0230, false},
        // Both of one pass: the later mtime agrees with the names.
        {"20261025_023011", first_0230 + 20, "20261025_023000", first_0230 + 5, true},
        // Equal mtimes (copies that kept no time): the names.
        {"20261025_023011", 7, "20261025_023000", 7, true},
        // Outside the repeated hour the names decide, whatever the mtimes.
        {"20261025_030500", 1, "20261025_023011", second_0230, true},
        {"20261025_015900", second_0230, "20261025_020100", 1, false},
        {"20261026_023000", 1, "20261025_023000", second_0230, true},
        // Repeated hours of two years: the names.
        {"20271031_023000", 1, "20261025_023000", second_0230, true},
        {"20261025_023000", 9, "20261025_023000", 1, false},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(archive::written_after(c.a, c.a_mtime, c.b, c.b_mtime), c.after) << c.a << " after " << c.b;
    }

    // The newest-archive rule on the files: of the repeated hour the one written last, then a later name.
    testing_support::TempDir root;
    const std::string dir = (root.path() / "shop_db").string();
    std::filesystem::create_directories(dir);
    const auto write = [&](const std::string& name, std::int64_t mtime) {
      testing_support::write_file(dir + "/" + name, "x");
      // The file would otherwise carry the time of the test run. The filesystem library has its
      // own clock, hence the conversion from Unix seconds.
      std::filesystem::last_write_time(dir + "/" + name, std::chrono::file_clock::from_sys(
                                                              std::chrono::sys_seconds(std::chrono::seconds(mtime))));
    };
    // By name this is the latest of the three files, yet it belongs to the first pass and is 3589
    // seconds older than the next one. The third lies 40 minutes before the first 02:30, at 01:50,
    // outside the repeated hour.
    write("shop_db_backup_20261025_023011.tar.gz", first_0230 + 11);
    write("shop_db_backup_20261025_023000.tar.gz", second_0230);
    write("shop_db_backup_20261025_015000.tar.gz", first_0230 - 2400);
    EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), dir + "/shop_db_backup_20261025_023000.tar.gz");
    // Same key and same file time as the plain archive, so neither can decide and the encrypted
    // one is preferred.
    write("shop_db_backup_20261025_023000.tar.gz.age", second_0230);
    EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), dir + "/shop_db_backup_20261025_023000.tar.gz.age")
        << "of one second the encrypted twin";
    // 2700 seconds after the second 02:30 is 03:15 winter time. That is outside the repeated hour,
    // so the name decides again.
    write("shop_db_backup_20261025_031500.tar.gz", second_0230 + 2700);
    EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), dir + "/shop_db_backup_20261025_031500.tar.gz");
  }
  ::tzset(); // the zone of the process again
}

// Archives encrypted with age end in ".age" after their kind's ending; the rules take them as
// archives of the same volume and time as their plain twins.
TEST(ArchiveStore, EncryptedNames)
{
  // Only a final ".age" marks encryption; with ".partial" or ".sha256" behind it the name is
  // neither encrypted nor restorable. For the key ".age" goes first and then ".gz", which gives an
  // encrypted archive the key of its plain twin. The encryption test does not look at the kind:
  // ".tar.age" counts as encrypted but yields no volume, as the restore pattern wants ".tar.gz"
  // before it.
  const struct {
    const char* name;
    bool encrypted;
    bool zip;
    const char* key;
    std::optional<std::string> volume;
  } cases[] = {
      {"shop_db_backup_20261215_235959.tar.gz", false, false, "20261215235959.tar", "shop_db"},
      {"shop_db_backup_20261215_235959.tar.gz.age", true, false, "20261215235959.tar", "shop_db"},
      {"shop_db_backup_20261215_235959.zip", false, true, "20261215235959.zip", std::nullopt},
      {"shop_db_backup_20261215_235959.zip.age", true, true, "20261215235959.zip", std::nullopt},
      {"/srv/b/shop/shop_db/shop_db_backup_20261215_235959.zip.age", true, true, "20261215235959.zip", std::nullopt},
      {"shop_logs@node2_backup_20261216_101500.tar.gz.age", true, false, "20261216101500.tar", "shop_logs@node2"},
      {"shop_db_backup_20261215_235959.tar.gz.age.partial", false, false, "20261215235959.tar.gz.age.partial",
       std::nullopt},
      {"shop_db_backup_20261215_235959.tar.gz.age.sha256", false, false, "20261215235959.tar.gz.age.sha256",
       std::nullopt},
      {"shop_db_backup_20261215_235959.age", true, false, "20261215235959", std::nullopt},
      {"shop_db_backup_20261215_235959.tar.age", true, false, "20261215235959.tar", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::is_encrypted(c.name), c.encrypted) << c.name;
    EXPECT_EQ(archive::is_zip(c.name), c.zip) << c.name;
    EXPECT_EQ(archive::extract_timestamp(c.name), c.key) << c.name;
    EXPECT_EQ(archive::restore_volume_name(c.name), c.volume) << c.name;
  }
}

TEST(ArchiveStore, NewestArchiveRuleTakesEncryptedArchives)
{
  testing_support::TempDir root;
  const std::string dir = (root.path() / "shop" / "shop_db").string();
  std::filesystem::create_directories(dir);
  // The steps build on each other: files stay in the folder, so each expected name is the newest
  // of everything added so far, and a changed order would change the results.
  const struct {
    const char* add; // the file added to the folder
    const char* newest;
  } steps[] = {
      {"shop_db_backup_20261215_000000.tar.gz", "shop_db_backup_20261215_000000.tar.gz"},
      {"shop_db_backup_20261216_000000.zip.age", "shop_db_backup_20261215_000000.tar.gz"}, // a zip is passed over
      {"shop_db_backup_20261216_000000.tar.gz.age", "shop_db_backup_20261216_000000.tar.gz.age"},
      {"shop_db_backup_20261216_000000.tar.gz", "shop_db_backup_20261216_000000.tar.gz.age"}, // one second: encrypted
      {"shop_db_backup_20261217_000000.tar.gz.age.partial", "shop_db_backup_20261216_000000.tar.gz.age"},
      {"shop_db_backup_20261217_000000.tar.gz.age.sha256", "shop_db_backup_20261216_000000.tar.gz.age"},
      {"shop_db_backup_x_backup_20261218_000000.tar.gz.age", "shop_db_backup_20261216_000000.tar.gz.age"},
      {"shop_db_backup_20261219_000000.tar.gz", "shop_db_backup_20261219_000000.tar.gz"},
  };
  // The fourth step adds the plain twin after the encrypted one, which shows that the preference
  // does not depend on which was written last.
  for (const auto& step : steps) {
    testing_support::write_file(dir + "/" + step.add, "x");
    EXPECT_EQ(archive::get_latest_backup(dir, "shop_db"), dir + "/" + step.newest) << "after " << step.add;
  }
}

namespace {

// The gid of the first of these groups the host knows, or nothing.
std::optional<unsigned> some_group()
{
  for (const char* name : {"nogroup", "users"}) {
    // getgrnam returns null for an unknown name, and otherwise a pointer to storage that a later
    // call may overwrite, so the gid is copied out at once.
    if (const struct group* found = ::getgrnam(name)) {
      return found->gr_gid;
    }
  }
  return std::nullopt;
}

} // namespace

// Runs one full backup sequence twice, without a group and with one, and compares the modes of
// what it leaves.
TEST(ArchiveStore, FoldersAndFinishedFilesAreRootsOrAlsoTheGroups)
{
  namespace fs = std::filesystem;
  const auto group = some_group();
  if (!group) {
    GTEST_SKIP() << "no group nogroup or users on this host";
  }
  // With a group, folders gain read and enter (0750) and files gain read (0640). The group gets no
  // write access, and others get nothing in either case.
  const struct {
    std::optional<unsigned> group;
    unsigned folder_mode, file_mode;
  } cases[] = {{std::nullopt, 0700, 0600}, {group, 0750, 0640}};
  for (const auto& c : cases) {
    const std::string context = c.group ? "group " + std::to_string(*c.group) : "root alone";
    testing_support::TempDir dir;
    const std::string root = dir.path().string() + "/";
    // A stack folder an older run or a person left open to all.
    fs::create_directory(root + "app");
    // Set explicitly because create_directory is subject to the umask. The folder is expected to
    // be tightened to the case's mode although the store did not create it.
    fs::permissions(root + "app", fs::perms(0755));
    // Taken before the store exists, to compare with at the end.
    const auto root_mode = fs::status(dir.path()).permissions();
    const archive::Store store(root, "host=h pid=1 start=1", {c.group});
    const auto archive = store.create("app", "app_db", archive::TAR_GZ);
    // The claim comes before the partial files are written and leaves the owner file whose mode is
    // checked below.
    store.claim(archive);
    // What the helpers leave: written under umask 077.
    for (const auto& file : {archive.partial(), archive.partial_checksum()}) {
      testing_support::write_file(file, "x");
      // Starting from 0600 shows that the group's read right on the finished files was added later
      // and not inherited from the writer.
      fs::permissions(file, fs::perms(0600));
    }
    // lstat reports on the path itself and does not follow a link. The mask keeps the setuid,
    // setgid and sticky bits, so a stray one fails the comparison as well.
    const auto mode_of = [](const std::string& path) {
      struct stat info {};
      EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
      return std::make_pair(info.st_mode & 07777u, static_cast<unsigned>(info.st_gid));
    };
    // Checked before the commit, while the file is still there, and expected to be 0600 in the
    // group case too.
    EXPECT_EQ(mode_of(archive.partial_owner()).first, 0600u) << context << ": a partial file's are root's alone";
    ASSERT_TRUE(store.commit(archive, true).ok) << context;
    archive::write_manifest(store, "app", "20261201_000000", {{"app_db", archive.path}});
    // Both levels count: a group that could not enter the stack folder would not reach the volume
    // folder inside it.
    for (const auto& folder : {root + "app", archive.folder}) {
      const auto [mode, gid] = mode_of(folder);
      EXPECT_EQ(mode, c.folder_mode) << context << ": " << folder << " has mode " << std::oct << mode;
      // Without a configured group the gid is whatever the system assigned, so just the mode is
      // compared.
      if (c.group) {
        EXPECT_EQ(gid, *c.group) << context << ": " << folder;
      }
    }
    // The manifest is written on its own after the commit, so its mode is checked along with the
    // archive and its checksum.
    for (const auto& file : {archive.path, archive.path + archive::CHECKSUM,
                             archive::manifest_path(store, "app", "20261201_000000")}) {
      const auto [mode, gid] = mode_of(file);
      EXPECT_EQ(mode, c.file_mode) << context << ": " << file << " has mode " << std::oct << mode;
      if (c.group) {
        EXPECT_EQ(gid, *c.group) << context << ": " << file;
      }
    }
    EXPECT_EQ(fs::status(dir.path()).permissions(), root_mode) << context << ": the root keeps its mode";
  }
}

TEST(ArchiveStore, ACommitNeverReplacesAnArchiveOfTheSameName)
{
  {
    // The same name twice: the hour that repeats when daylight saving time ends.
    const testing_support::EnvOverride zone(testing_support::EnvOverride::Values{{"TZ", "Europe/Berlin"}});
    ::tzset();
    // Midnight UTC. Adding 30 minutes gives 02:30 summer time in Berlin and adding 90 gives 02:30
    // winter time, so both names read 20261025_023000.
    const std::chrono::system_clock::time_point first = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25};
    EXPECT_EQ(archive::timestamp(first + std::chrono::minutes(30)),
              archive::timestamp(first + std::chrono::minutes(90)));
  }
  ::tzset();
  testing_support::TempDir dir;
  const archive::Store store(dir.path().string() + "/", "host=h pid=1 start=1");
  // One archive object serves both rounds, which gives the second commit the same target name
  // without waiting for a clock change.
  const auto archive = store.create("app", "app_db", archive::TAR_GZ);
  // The claim is repeated for each round, since the first commit leaves none of the partial files
  // behind.
  const auto write = [&](const std::string& text) {
    store.claim(archive);
    testing_support::write_file(archive.partial(), text);
    testing_support::write_file(archive.partial_checksum(), text + " sum");
  };
  write("first");
  ASSERT_TRUE(store.commit(archive, true).ok);
  const auto kept = testing_support::snapshot(archive.folder);
  // Two files, the archive and its checksum: the owner file and the partial files must be gone
  // after a successful commit.
  ASSERT_EQ(kept.size(), 2u);
  write("second");
  // The refusal comes back as a result with ok false and a reason, not as an exception, so a
  // caller has to check it.
  const auto second = store.commit(archive, true);
  EXPECT_FALSE(second.ok);
  EXPECT_NE(second.detail.find("exists already"), std::string::npos) << second.detail;
  // The first archive and its checksum as they were; the second's partial files gone.
  EXPECT_EQ(testing_support::snapshot(archive.folder), kept);
}
