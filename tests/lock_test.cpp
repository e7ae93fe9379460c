// The run lock as the program takes it: `ostrell prune --dry-run` needs nothing but the
// settings, the lock and the backup root.
#include "util/lock.hpp"
#include "util/process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::TempDir;

namespace {

// What a prune that takes the lock `lock` ends with: its status and standard error.
std::pair<int, std::string> prune_with_lock(const fs::path& lock)
{
  TempDir backups;
  EnvOverride env({{"OSTRELL_BACKUP_DIR", backups.path().string()}, {"OSTRELL_LOCK_FILE", lock.string()}});
  const auto result = ostrell::run_process({OSTRELL_BINARY, "prune", "--keep", "1", "--dry-run"});
  // Its output is not a terminal: each line of it begins with the time, which is left out here.
  return {result.status, std::regex_replace(result.err, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )"), "$1")};
}

// A folder of its own below `dir`, with `mode` and owner `uid`.
fs::path folder(const fs::path& dir, const std::string& name, mode_t mode, uid_t uid = 0)
{
  const fs::path path = dir / name;
  fs::create_directory(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
  return path;
}

// A file with `text`, `mode` and owner `uid`.
void file(const fs::path& path, const std::string& text, mode_t mode, uid_t uid = 0)
{
  testing_support::write_file(path, text);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
}

} // namespace

TEST(RunLock, ALockOtherUsersCouldReachIsRefusedAndLeftAsItIs)
{
  TempDir dir;
  file(dir.path() / "target", "precious\n", 0644);
  const fs::path linked = folder(dir.path(), "linked", 0700);
  fs::create_symlink(dir.path() / "target", linked / "ostrell.lock");
  const fs::path theirs = folder(dir.path(), "theirs", 0700);
  file(theirs / "ostrell.lock", "4242\n", 0600, 65534);
  const fs::path shared = folder(dir.path(), "shared", 0755);
  file(shared / "ostrell.lock", "", 0666);
  const fs::path open = folder(dir.path(), "open", 01777);
  const fs::path given = folder(dir.path(), "given", 0755, 65534);
  const auto before = testing_support::snapshot(dir.path());

  const struct {
    fs::path lock;
    std::string error;
  } cases[] = {
      {linked / "ostrell.lock", "the lock file " + (linked / "ostrell.lock").string() + " is a symbolic link"},
      {theirs / "ostrell.lock", "the lock file " + (theirs / "ostrell.lock").string() + " belongs to uid 65534, not root"},
      {shared / "ostrell.lock", "the lock file " + (shared / "ostrell.lock").string() + " can be written by other users"},
      {open / "ostrell.lock", "the lock file's folder " + open.string() + " can be written by other users"},
      {given / "ostrell.lock", "the lock file's folder " + given.string() + " belongs to uid 65534, not root"},
  };
  for (const auto& c : cases) {
    const auto [status, err] = prune_with_lock(c.lock);
    EXPECT_EQ(status, 1) << c.lock;
    EXPECT_EQ(err, "ostrell: error: " + c.error + "\n");
    // The check's look at the lock refuses it the same way.
    const ostrell::LockProbe probe = ostrell::probe_lock(c.lock.string());
    EXPECT_EQ(probe.state, ostrell::LockProbe::State::unusable) << c.lock;
    EXPECT_EQ(probe.detail, c.error);
  }
  // Nothing was made, written or changed: the link's target keeps its content and mode.
  EXPECT_EQ(testing_support::snapshot(dir.path()), before);
}

TEST(RunLock, AFreshPathIsMadeRootsAloneAndASecondRunIsTurnedAway)
{
  TempDir dir;
  const fs::path lock = dir.path() / "run/ostrell/ostrell.lock";
  // A look at it finds it free and makes nothing.
  const ostrell::LockProbe fresh = ostrell::probe_lock(lock.string());
  EXPECT_EQ(fresh.state, ostrell::LockProbe::State::free) << fresh.detail;
  EXPECT_FALSE(fresh.exists);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  const auto [status, err] = prune_with_lock(lock);
  EXPECT_EQ(status, 0) << err;
  struct stat info {};
  ASSERT_EQ(::stat(lock.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const ostrell::RunLock held = ostrell::RunLock::acquire(lock.string());
  const auto second = prune_with_lock(lock);
  EXPECT_EQ(second.first, 1);
  EXPECT_EQ(second.second, "ostrell: error: another run of ostrell (process " + std::to_string(::getpid()) +
                               ") holds " + lock.string() + "; try again when it has ended\n");
  const ostrell::LockProbe probe = ostrell::probe_lock(lock.string());
  EXPECT_EQ(probe.state, ostrell::LockProbe::State::held);
  EXPECT_EQ(probe.detail, "process " + std::to_string(::getpid()));
}
