// The restore script and its undo, run by the host's shell and tools against a folder that
// stands for a volume: cut at every step and at random instants, each end state is exactly
// the volume before or the volume equal to the archive; crafted archives reach neither the
// state nor anything outside the volume.
#include "archive/runner.hpp"
#include "flows/restore_into.hpp"
#include "host/calls.hpp"
#include "host/scripts.hpp"
#include "support/support.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ostrell;
using testing_support::must_run;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

constexpr const char* PASSWORD_OPTION = "-Ptest-password";

// Every entry below `root` with its type, mode, owners, times (but the root's own), size and
// content or link target, xattrs and ACLs, and which entries share an inode.
std::map<std::string, std::string> signature(const fs::path& root)
{
  auto entries = testing_support::snapshot_with_times(root);
  // The top folder's own mode, owners, xattrs and ACLs; its time changes with every entry
  // made or removed in it, the state folder's too.
  struct stat st;
  ::lstat(root.c_str(), &st);
  entries["."] = fmt::format("{:o} {}:{} {}", st.st_mode, st.st_uid, st.st_gid,
                             must_run({"getfacl", "-cp", root.string()}).out);
  return entries;
}

// The state folders at the top of a volume.
std::vector<std::string> state_folders(const fs::path& volume)
{
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(volume)) {
    if (entry.path().filename().string().starts_with(host::RESTORE_STATE)) {
      found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

// Runs the script as a helper would (`sh -c SCRIPT restore ARGS...`) against `volume`, in a
// process group of its own: the test's crash point when `crash_at` > 0, the whole group
// killed after `kill_after` when given; its standard output into `output` when given. Its
// wait status.
int run_script(const fs::path& volume, const std::vector<std::string>& args, int crash_at = 0,
               std::optional<std::chrono::microseconds> kill_after = std::nullopt, const fs::path& input = {},
               const fs::path& output = {})
{
  std::vector<std::string> argv{"/bin/sh", "-c", testing_support::helper_script("restore"), "restore"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("OSTRELL_RESTORE_ROOT", volume.c_str(), 1);
    ::setenv("OSTRELL_CRASH_AT", std::to_string(crash_at).c_str(), 1);
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    const int out = output.empty() ? null : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(null, 2);
    std::vector<char*> raw;
    for (auto& arg : argv) {
      raw.push_back(arg.data());
    }
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (kill_after) {
    // What the group started dies with it; the next step waits for nothing of it.
    while (::kill(-pid, 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status;
}

bool completed(int status)
{
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string text_of(const fs::path& path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder with what a volume holds: files, a nested folder, a hard link, an ACL, a symlink,
// owners and modes, given times.
void fill(const fs::path& root, const std::string& tag, bool big = false)
{
  fs::create_directories(root / "dir/sub");
  write_file(root / "a", "a from " + tag);
  write_file(root / "dir/f", "f from " + tag);
  write_file(root / "dir/sub/g", "g from " + tag);
  write_file(root / (tag + "-only"), "only in " + tag);
  fs::create_hard_link(root / "a", root / "hard-a");
  fs::create_symlink("dir/f", root / "link-f");
  must_run({"setfacl", "-m", "u:4321:r", (root / "dir/f").string()});
  must_run({"chown", "1234:2345", (root / "dir/sub/g").string()});
  fs::permissions(root / "a", tag == "before" ? fs::perms(0640) : fs::perms(0604));
  if (big) {
    fs::create_directories(root / "many");
    for (int i = 0; i < 120; ++i) {
      write_file(root / "many" / std::to_string(i), tag + std::to_string(i));
    }
    must_run({"dd", "if=/dev/urandom", "of=" + (root / "big").string(), "bs=1M", "count=8", "status=none"});
  }
  must_run({"touch", "-h", "-d", tag == "before" ? "2020-01-02 03:04:05" : "2021-06-07 08:09:10",
            (root / "a").string(), (root / "link-f").string(), (root / "dir/sub/g").string()});
  must_run({"touch", "-d", "2019-01-01", (root / "dir/sub").string(), (root / "dir").string()});
}

// Copies a volume's state exactly (hard links inside it, ACLs, owners, times).
void copy_tree(const fs::path& from, const fs::path& to)
{
  fs::remove_all(to);
  must_run({"cp", "-a", from.string(), to.string()});
}

struct Archive {
  fs::path path;
  fs::path input; // the password option, for a zip
};

// The archive a backup would write of `source`: a .tar.gz with the backup's tar options, or
// a password zip of "data/...".
Archive make_archive(const fs::path& dir, const fs::path& source, bool zip)
{
  if (!zip) {
    const fs::path path = dir / "v_backup_20260101_000000.tar.gz";
    std::vector<std::string> argv{"tar", "czf", path.string()};
    argv.insert(argv.end(), host::BACKUP_TAR_OPTIONS.begin(), host::BACKUP_TAR_OPTIONS.end());
    argv.insert(argv.end(), {"-C", source.string(), "."});
    must_run(argv);
    return {path, {}};
  }
  const fs::path path = dir / "v_backup_20260101_000000.zip";
  const fs::path input = dir / "password";
  write_file(input, PASSWORD_OPTION);
  const fs::path staged = dir / "zip-root";
  fs::create_directories(staged);
  copy_tree(source, staged / "data");
  must_run({"sh", "-c", "cd \"$1\" && zip -q -r -y -P test-password \"$2\" data", "zip", staged.string(), path.string()});
  return {path, input};
}

class RestoreScript : public ::testing::Test {
protected:
  TempDir dir_;
  fs::path before_ = dir_.path() / "before";
  fs::path source_ = dir_.path() / "source";
  fs::path volume_ = dir_.path() / "volume";
  fs::path crashed_ = dir_.path() / "crashed";
};

} // namespace

// One table over every crash point of the restore, and of the undo after each: cut the
// restore at point N, copy what it left, cut the undo of that at point M, undo again; every
// end state is exactly the old volume or exactly the new one, with no state left.
TEST_F(RestoreScript, EveryCrashPointEndsAsBeforeOrAsTheArchive)
{
  fill(before_, "before");
  fill(source_, "archive");
  struct Case {
    const char* name;
    bool zip;
    bool merge;
    bool ahead; // unpacked by "prepare" while the services run, put in place by "swap", cleaned up by "settle"
    bool keep = false; // "restore-keep" (a stack's volume), cleaned up by "settle"
  } cases[] = {{"tar, replace", false, false, false},
               {"tar, replace, kept for its stack", false, false, false, true},
               {"tar, merge, kept for its stack", false, true, false, true},
               {"tar, merge", false, true, false},
               {"zip, replace", true, false, false},
               {"tar, unpacked ahead", false, false, true},
               {"zip, unpacked ahead", true, false, true},
               {"tar, merge unpacked ahead", false, true, true},
               {"zip, merge unpacked ahead", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Archive archive = make_archive(dir_.path(), source_, c.zip);
    const std::string state = ".ostrell-restore-test";
    const std::vector<std::string> args{"restore", archive.path.string(), state, c.merge ? "merge" : "replace"};
    const std::vector<std::string> prepare{"prepare", archive.path.string(), state};
    const std::vector<std::string> swap{"swap", state, c.merge ? "merge" : "replace"};
    // The crash points of an ahead restore: the prepare's first, then the swap's, then the
    // clean-up's.
    int prepare_points = 0, swap_points = 0, keep_points = 0;
    std::vector<std::string> kept = args;
    kept[0] = "restore-keep";
    for (int k = 1; c.keep; ++k) {
      copy_tree(before_, volume_);
      if (completed(run_script(volume_, kept, k, {}, archive.input))) {
        keep_points = k - 1;
        ASSERT_EQ(state_folders(volume_), std::vector<std::string>{state}) << "the state is kept once swapped";
        break;
      }
    }
    if (c.ahead) {
      for (int k = 1;; ++k) {
        copy_tree(before_, volume_);
        if (completed(run_script(volume_, prepare, k, {}, archive.input))) {
          prepare_points = k - 1;
          break;
        }
      }
      // A prepare leaves the volume's own entries exactly as they were, and a discard (or an
      // undo) removes what it unpacked.
      auto unpacked = signature(volume_);
      std::erase_if(unpacked, [&](const auto& entry) { return entry.first.starts_with(state); });
      EXPECT_EQ(unpacked, signature(before_));
      ASSERT_TRUE(completed(run_script(volume_, {"settle", state})));
      EXPECT_EQ(signature(volume_), signature(before_));
      EXPECT_TRUE(state_folders(volume_).empty());
      EXPECT_FALSE(completed(run_script(volume_, swap))) << "nothing prepared: nothing swapped";
      EXPECT_EQ(signature(volume_), signature(before_));
      for (int k = 1;; ++k) {
        copy_tree(before_, volume_);
        ASSERT_TRUE(completed(run_script(volume_, prepare, 0, {}, archive.input)));
        if (completed(run_script(volume_, swap, k))) {
          swap_points = k - 1;
          break;
        }
      }
    }
    const auto restore = [&](int n) {
      const auto at = [&](int first) { return n == 0 || n <= first ? 0 : n - first; };
      if (c.keep) {
        return completed(run_script(volume_, kept, n, {}, archive.input)) &&
               completed(run_script(volume_, {"settle", state}, at(keep_points)));
      }
      if (!c.ahead) {
        return completed(run_script(volume_, args, n, {}, archive.input));
      }
      return completed(run_script(volume_, prepare, n, {}, archive.input)) &&
             completed(run_script(volume_, swap, at(prepare_points))) &&
             completed(run_script(volume_, {"settle", state}, at(prepare_points + swap_points)));
    };
    copy_tree(before_, volume_);
    ASSERT_TRUE(restore(0));
    const auto after = signature(volume_);
    EXPECT_TRUE(state_folders(volume_).empty());
    if (!c.merge && !c.zip) {
      copy_tree(source_, crashed_);
      EXPECT_EQ(after, signature(crashed_)) << "the volume equals the archive: nothing present before is left";
    } else if (!c.merge) {
      EXPECT_FALSE(fs::exists(volume_ / "before-only")) << "nothing present before is left";
      struct stat st;
      ::stat((volume_ / "dir/sub/g").c_str(), &st);
      EXPECT_EQ(st.st_uid, 1234u) << "owners as the zip holds them";
      EXPECT_EQ(st.st_gid, 2345u);
    } else {
      EXPECT_TRUE(fs::exists(volume_ / "before-only")) << "a merge keeps what the archive does not hold";
      EXPECT_TRUE(fs::exists(volume_ / "archive-only"));
    }
    const auto old = signature(before_);
    const fs::path said = dir_.path() / "said";
    int restore_points = 0, undo_runs = 0, ended_old = 0, ended_new = 0;
    for (int n = 1;; ++n) {
      copy_tree(before_, volume_);
      if (restore(n)) {
        break;
      }
      ++restore_points;
      copy_tree(volume_, crashed_);
      for (int m = 1;; ++m) {
        copy_tree(crashed_, volume_);
        const bool undo_done = completed(run_script(volume_, {"undo", state}, m, {}, {}, said));
        ++undo_runs;
        std::string says = text_of(said);
        if (!undo_done) {
          ASSERT_TRUE(completed(run_script(volume_, {"undo", state}, 0, {}, {}, said)))
              << "restore cut at " << n << ", undo at " << m;
          says += text_of(said);
        }
        const auto now = signature(volume_);
        ASSERT_TRUE(now == old || now == after) << "restore cut at " << n << ", undo cut at " << m;
        // Once the swap is done the undo finishes it and says so; it never says "undone" then.
        ASSERT_EQ(now == after, says.find("finished:") != std::string::npos)
            << "restore cut at " << n << ", undo cut at " << m << ": " << says;
        ASSERT_EQ(says.find("undone:") != std::string::npos && now == after, false) << says;
        // The program reads the same from the state's result line.
        ASSERT_EQ(flows::undo_said(says, state) == flows::Undo::finished, now == after) << says;
        ASSERT_TRUE(state_folders(volume_).empty()) << n << "/" << m;
        (now == old ? ended_old : ended_new) += 1;
        if (undo_done) {
          break;
        }
      }
    }
    EXPECT_GE(restore_points, 10) << "every step has its crash point";
    EXPECT_GT(ended_old, 0);
    EXPECT_GT(ended_new, 0) << "a restore cut after its swap is finished, not undone";
    RecordProperty(std::string(c.name) + " runs", undo_runs);
  }
}

// A stack restore keeps each swapped volume's state (its old entries) until every volume of
// the stack is swapped; the revert of such a state, cut at every point and run again, ends
// exactly as the volume was before the restore, and says so; one whose clean-up has begun (its
// old entries may be gone) is finished instead.
TEST_F(RestoreScript, ARevertCutAtEveryPointEndsAsBeforeTheRestore)
{
  fill(before_, "before");
  fill(source_, "archive");
  const std::string state = ".ostrell-restore-test";
  const auto old = signature(before_);
  const fs::path said = dir_.path() / "said";
  struct Case {
    const char* name;
    bool zip;
    bool merge;
    bool ahead; // "prepare" and "swap", else "restore-keep"
  } cases[] = {{"tar, replace", false, false, false},
               {"zip, merge", true, true, false},
               {"tar, unpacked ahead", false, false, true},
               {"zip, merge unpacked ahead", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Archive archive = make_archive(dir_.path(), source_, c.zip);
    const std::string way = c.merge ? "merge" : "replace";
    copy_tree(before_, volume_);
    if (c.ahead) {
      ASSERT_TRUE(completed(run_script(volume_, {"prepare", archive.path.string(), state}, 0, {}, archive.input)));
      ASSERT_TRUE(completed(run_script(volume_, {"swap", state, way})));
    } else {
      ASSERT_TRUE(
          completed(run_script(volume_, {"restore-keep", archive.path.string(), state, way}, 0, {}, archive.input)));
    }
    ASSERT_TRUE(fs::exists(volume_ / state / "done"));
    copy_tree(volume_, crashed_);
    ASSERT_TRUE(completed(run_script(volume_, {"settle", state})));
    const auto after = signature(volume_);
    ASSERT_NE(after, old);
    int points = 0;
    for (int m = 1;; ++m) {
      copy_tree(crashed_, volume_);
      const bool whole = completed(run_script(volume_, {"revert", state}, m, {}, {}, said));
      if (!whole) {
        ++points;
        ASSERT_TRUE(completed(run_script(volume_, {"revert", state}))) << "revert cut at " << m;
      }
      ASSERT_EQ(signature(volume_), old) << "revert cut at " << m;
      ASSERT_TRUE(state_folders(volume_).empty()) << "revert cut at " << m;
      if (whole) {
        EXPECT_NE(text_of(said).find("undone:"), std::string::npos) << text_of(said);
        break;
      }
    }
    EXPECT_GE(points, 5) << "every step has its crash point";
    // A clean-up cut after its first step: the revert finishes it.
    copy_tree(crashed_, volume_);
    ASSERT_FALSE(completed(run_script(volume_, {"settle", state}, 1)));
    ASSERT_TRUE(completed(run_script(volume_, {"revert", state}, 0, {}, {}, said)));
    EXPECT_EQ(signature(volume_), after);
    EXPECT_NE(text_of(said).find("finished:"), std::string::npos) << text_of(said);
    EXPECT_TRUE(state_folders(volume_).empty());
  }
}

// SIGKILL of the whole process tree at random instants inside the long steps (tar, cp -al,
// the moves, rm -rf), then of the undo, then an undo: always the old volume or the new one.
TEST_F(RestoreScript, KillsAtRandomInstantsEndAsBeforeOrAsTheArchive)
{
  fill(before_, "before", true);
  fill(source_, "archive", true);
  std::mt19937 random(20261216);
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  for (const std::string mode : {"replace", "merge", "ahead", "merge ahead"}) {
    SCOPED_TRACE(mode);
    const bool ahead = mode.ends_with("ahead");
    const Archive archive = make_archive(dir_.path(), source_, false);
    const std::string state = ".ostrell-restore-test";
    const std::string way = mode.starts_with("merge") ? "merge" : "replace";
    const std::vector<std::string> args{"restore", archive.path.string(), state, way};
    // The steps in order, each with how long it takes uncut: an ahead restore's prepare, swap
    // and clean-up, or the restore alone.
    std::vector<std::pair<std::vector<std::string>, std::chrono::microseconds>> steps;
    if (ahead) {
      steps = {{{"prepare", archive.path.string(), state}, {}}, {{"swap", state, way}, {}}, {{"settle", state}, {}}};
    } else {
      steps = {{args, {}}};
    }
    copy_tree(before_, volume_);
    std::chrono::microseconds took{0};
    for (auto& [step, duration] : steps) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(completed(run_script(volume_, step)));
      duration = since(start);
      took += duration;
    }
    const auto after = signature(volume_);
    const auto old = signature(before_);
    for (int round = 0; round < 10; ++round) {
      const std::chrono::microseconds at(std::uniform_int_distribution<long>(0, took.count())(random));
      copy_tree(before_, volume_);
      auto left = at;
      for (const auto& [step, duration] : steps) {
        if (left < duration) {
          run_script(volume_, step, 0, left);
          break;
        }
        ASSERT_TRUE(completed(run_script(volume_, step)));
        left -= duration;
      }
      const std::chrono::microseconds undo_at(std::uniform_int_distribution<long>(0, took.count() / 2)(random));
      run_script(volume_, {"undo", state}, 0, undo_at);
      ASSERT_TRUE(completed(run_script(volume_, {"undo", state})));
      const auto now = signature(volume_);
      ASSERT_TRUE(now == old || now == after) << "killed at " << at.count() << " us, its undo at " << undo_at.count();
      ASSERT_TRUE(state_folders(volume_).empty());
    }
  }
}

// A merge unpacked ahead and laid over hard links of the volume's entries once stopped gives
// exactly what the archive unpacked over them gives: the archive's entries and its folders'
// metadata win, a file of the volume where the archive has a folder gives way, what only the
// volume holds stays (hard links kept); a folder of the volume where the archive has a file
// fails both ways and leaves the volume as it was.
TEST_F(RestoreScript, AMergeUnpackedAheadEqualsTheMergeUnpackedWhileStopped)
{
  fill(before_, "before");
  fill(source_, "archive");
  write_file(before_ / "was-a-file", "a file in the volume");
  write_file(before_ / "dir/volume-only", "kept");
  fs::create_hard_link(before_ / "dir/volume-only", before_ / "volume-only-link");
  // Two names of one inode in the volume, the archive replaces one: the other keeps the content
  // (both orders of the names, whichever the folder lists first).
  fs::create_directories(before_ / "pairs");
  fs::create_directories(source_ / "pairs");
  for (const char* pair : {"p1", "p2", "p3", "p4"}) {
    const std::string name = std::string("pairs/") + pair;
    write_file(before_ / (name + "-x"), "pair in the volume");
    fs::create_hard_link(before_ / (name + "-x"), before_ / (name + "-y"));
    write_file(source_ / (name + (name < "pairs/p3" ? "-x" : "-y")), "in the archive");
  }
  fs::permissions(before_ / "dir", fs::perms(0755));
  fs::permissions(source_ / "dir", fs::perms(0750));
  must_run({"setfacl", "-m", "g:4321:rx", (source_ / "dir").string()});
  must_run({"touch", "-d", "2018-05-05", (source_ / "dir").string()});
  const std::string state = ".ostrell-restore-test";
  const auto merged = [&](bool ahead, const Archive& archive) {
    copy_tree(before_, volume_);
    if (!ahead) {
      return completed(run_script(volume_, {"restore", archive.path.string(), state, "merge"}, 0, {}, archive.input));
    }
    return completed(run_script(volume_, {"prepare", archive.path.string(), state}, 0, {}, archive.input)) &&
           completed(run_script(volume_, {"swap", state, "merge"})) && completed(run_script(volume_, {"settle", state}));
  };
  // unzip cannot make a folder where the volume has a file: the zip's pass goes without.
  for (const bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar");
    if (!zip) {
      fs::create_directories(source_ / "was-a-file");
      write_file(source_ / "was-a-file/now", "a folder in the archive");
    }
    const Archive archive = make_archive(dir_.path(), source_, zip);
    ASSERT_TRUE(merged(false, archive));
    auto classic = signature(volume_);
    ASSERT_TRUE(merged(true, archive));
    auto ahead = signature(volume_);
    if (zip) {
      // unzip leaves a folder the volume has with the volume's mode and times; laid over links,
      // the folders take the zip's, as they take the tar's.
      for (const char* folder : {"dir", "dir/sub", "pairs"}) {
        classic.erase(folder);
        ahead.erase(folder);
      }
    }
    EXPECT_EQ(ahead, classic);
    EXPECT_EQ(fs::is_directory(volume_ / "was-a-file"), !zip);
    std::ifstream kept(volume_ / "dir/volume-only");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    EXPECT_EQ(fs::hard_link_count(volume_ / "volume-only-link"), 2u);
    for (const char* kept : {"pairs/p1-y", "pairs/p2-y", "pairs/p3-x", "pairs/p4-x"}) {
      std::ifstream pair(volume_ / kept);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pair), {}), "pair in the volume") << kept;
    }
    EXPECT_EQ(fs::status(volume_ / "dir").permissions() & fs::perms::all, fs::perms(0750)) << "the archive's mode";
    EXPECT_TRUE(state_folders(volume_).empty());
  }
  // The other way round: the volume's folder (not empty) cannot give way to the archive's file.
  fs::remove_all(source_ / "was-a-file");
  fs::remove_all(source_ / "dir/sub");
  write_file(source_ / "dir/sub", "a file in the archive");
  const Archive archive = make_archive(dir_.path(), source_, false);
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "ahead" : "while stopped");
    EXPECT_FALSE(merged(ahead, archive));
    ASSERT_TRUE(completed(run_script(volume_, {"undo", state})));
    EXPECT_EQ(signature(volume_), signature(before_));
    EXPECT_TRUE(state_folders(volume_).empty());
  }
}

// Archives crafted to write into the restore's state (its name spelled every way tar and unzip
// take, or reached through a symlink), out of the volume ("..", absolute names, symlinks and
// hard links out of it): nothing reaches the state or leaves the volume; with a member that
// fails after all of them, the undo puts the volume back exactly; without, the volume holds
// the archive and no state.
TEST_F(RestoreScript, CraftedArchivesReachNeitherTheStateNorAnythingOutside)
{
  fill(before_, "before");
  const auto old = signature(before_);
  const fs::path outside = dir_.path() / "outside";
  const fs::path store = dir_.path() / "store";
  fs::create_directories(outside);
  fs::create_directories(store);
  write_file(outside / "sentinel", "outside the volume");
  write_file(dir_.path() / "password", PASSWORD_OPTION);
  const std::string state = ".ostrell-restore-test";
  for (const std::string kind : {"tar", "zip"}) {
    for (const bool fail : {true, false}) {
      SCOPED_TRACE(kind + (fail ? ", failing" : ", whole"));
      const fs::path archive = store / (kind == "tar" ? "v_backup_20260101_000000.tar.gz" : "v_backup_20260101_000000.zip");
      std::vector<std::string> argv{"python3", CRAFTED_ARCHIVE_SCRIPT, kind, state, outside.string(), archive.string()};
      if (fail) {
        argv.push_back("fail");
      }
      must_run(argv);
      const auto outside_before = testing_support::snapshot(dir_.path() / "outside");
      const auto store_before = testing_support::snapshot(store);
      copy_tree(before_, volume_);
      const int status = run_script(volume_, {"restore", archive.string(), state, "replace"}, 0, {},
                                    dir_.path() / "password");
      if (fail) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the member that cannot be written fails it";
        ASSERT_TRUE(completed(run_script(volume_, {"undo", state})));
        EXPECT_EQ(signature(volume_), old) << "the undo puts back exactly what was there";
      } else {
        ASSERT_TRUE(completed(status));
        std::ifstream in(volume_ / "a");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from the crafted archive");
        EXPECT_FALSE(fs::exists(volume_ / "before-only")) << "the volume equals the archive";
      }
      EXPECT_TRUE(state_folders(volume_).empty()) << "no state kept, none taken from the archive";
      EXPECT_EQ(testing_support::snapshot(outside), outside_before) << "nothing written outside the volume";
      EXPECT_EQ(testing_support::snapshot(store), store_before) << "the store is unchanged";
      for (const char* escaped : {"escaped-dotdot", "escaped-up", "escaped-absolute"}) {
        EXPECT_FALSE(fs::exists(dir_.path() / escaped)) << escaped;
      }
      EXPECT_FALSE(fs::exists("/escaped-absolute"));
      fs::remove(archive);
    }
  }
}

// Folders a service that may write its volume's top folder can make there under a state
// folder's name: its own or root's, recorded or not, a link to one that would pass, each with
// a root.tar and a newroot.tar whose "./" is root's and setuid and that also hold a setuid file
// of root's, "emptied", "done" and an old/. The undo that a backup's settle step and a start
// run (with the names recorded for the volume) leaves every one as it is: no entry made, none
// moved, the top folder's metadata untouched, each named as left alone.
TEST_F(RestoreScript, PlantedStateFoldersAreLeftAlone)
{
  fill(before_, "before");
  must_run({"chown", "1000:1000", before_.string()});
  fs::permissions(before_, fs::perms(0750));
  // What a crafted root.tar holds: the top folder and a setuid shell of root's.
  const fs::path crafted = dir_.path() / "crafted";
  fs::create_directories(crafted);
  write_file(crafted / "evil", "#!/bin/sh\n");
  fs::permissions(crafted / "evil", fs::perms(04755));
  fs::permissions(crafted, fs::perms(04777));
  const fs::path root_tar = dir_.path() / "root.tar";
  must_run({"tar", "-cf", root_tar.string(), "--numeric-owner", "-C", crafted.string(), "."});
  const fs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    const char* owner;
    fs::perms mode;
    bool recorded;
    std::vector<const char*> markers; // beside root.tar and old/
    bool link = false;                // a link to a folder of root's, mode 0700
  } cases[] = {
      {".ostrell-restore-service-root-tar", "1000:1000", fs::perms(0700), false, {}},
      {".ostrell-restore-service-emptied", "1000:1000", fs::perms(0700), false, {"emptied"}},
      {".ostrell-restore-service-done", "1000:1000", fs::perms(0700), false, {"done"}},
      {".ostrell-restore-recorded-service", "1000:1000", fs::perms(0700), true, {"emptied"}},
      {".ostrell-restore-recorded-open", "0:0", fs::perms(0755), true, {"emptied"}},
      {".ostrell-restore-unrecorded-root", "0:0", fs::perms(0700), false, {"emptied"}},
      {".ostrell-restore-recorded-link", "0:0", fs::perms(0700), true, {"emptied"}, true},
  };
  copy_tree(before_, volume_);
  std::vector<std::string> undo{"undo", ".ostrell-restore-recorded-gone"};
  for (const auto& c : cases) {
    const fs::path folder = c.link ? elsewhere / c.name : volume_ / c.name;
    fs::create_directories(folder / "old");
    write_file(folder / "old/from-old", "planted");
    fs::copy_file(root_tar, folder / "root.tar");
    fs::copy_file(root_tar, folder / "newroot.tar");
    for (const char* marker : c.markers) {
      write_file(folder / marker, "");
    }
    must_run({"chown", "-R", c.owner, folder.string()});
    fs::permissions(folder, c.mode);
    if (c.link) {
      fs::create_directory_symlink(folder, volume_ / c.name);
    }
    if (c.recorded) {
      undo.push_back(c.name);
    }
  }
  const auto planted = signature(volume_);
  const auto planted_elsewhere = testing_support::snapshot(elsewhere);
  const fs::path said = dir_.path() / "said";
  ASSERT_TRUE(completed(run_script(volume_, undo, 0, {}, {}, said)));
  EXPECT_EQ(signature(volume_), planted) << "no entry made or moved, the top folder as it was";
  EXPECT_EQ(testing_support::snapshot(elsewhere), planted_elsewhere);
  const std::string says = text_of(said);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fs::exists(fs::symlink_status(volume_ / c.name)));
    EXPECT_NE(says.find(std::string("left alone: ") + c.name + " "), std::string::npos) << says;
  }
  EXPECT_EQ(says.find("undone:"), std::string::npos) << says;
  EXPECT_EQ(says.find("finished:"), std::string::npos) << says;
  // A restore's own undo of earlier ones, and its settle, trust them no more.
  const Archive archive = make_archive(dir_.path(), before_, false);
  for (const auto& step : {std::vector<std::string>{"settle", ".ostrell-restore-recorded-service"},
                           std::vector<std::string>{"settle", ".ostrell-restore-recorded-link"}}) {
    ASSERT_TRUE(completed(run_script(volume_, step)));
    EXPECT_EQ(signature(volume_), planted) << step[1];
  }
  std::vector<std::string> merge{"restore", archive.path.string(), ".ostrell-restore-new", "merge"};
  merge.insert(merge.end(), undo.begin() + 1, undo.end());
  ASSERT_TRUE(completed(run_script(volume_, merge)));
  EXPECT_EQ(signature(volume_), planted) << "merged with the volume's own content, the planted folders kept as they are";
}

// A service's own folder whose name begins as a state folder's is restored as any other entry:
// a backup keeps it, a whole restore replaces it by the archive's content, a merge keeps it;
// unpacked while stopped or ahead.
TEST_F(RestoreScript, AServicesOwnFolderOfAStateFoldersNameIsRestoredAsAnyOtherEntry)
{
  fill(before_, "before");
  fill(source_, "archive");
  for (const auto& [root, name] : {std::pair{before_, ".ostrell-restore-mine"}, {source_, ".ostrell-restore-theirs"}}) {
    fs::create_directories(root / name);
    write_file(root / name / "emptied", "");
    write_file(root / name / "data", name);
    must_run({"chown", "-R", "1000:1000", (root / name).string()});
    fs::permissions(root / name, fs::perms(0700));
  }
  const Archive archive = make_archive(dir_.path(), source_, false);
  EXPECT_NE(must_run({"tar", "-tzf", archive.path.string()}).out.find("./.ostrell-restore-theirs/data"), std::string::npos)
      << "the backup holds it";
  const std::string state = ".ostrell-restore-test";
  for (const bool merge : {false, true}) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(merge ? "merge" : "replace") + (ahead ? ", ahead" : ""));
      const std::string way = merge ? "merge" : "replace";
      copy_tree(before_, volume_);
      const auto mine = testing_support::snapshot(volume_ / ".ostrell-restore-mine");
      if (ahead) {
        ASSERT_TRUE(completed(run_script(volume_, {"prepare", archive.path.string(), state})));
        ASSERT_TRUE(completed(run_script(volume_, {"swap", state, way})));
        ASSERT_TRUE(completed(run_script(volume_, {"settle", state})));
      } else {
        ASSERT_TRUE(completed(run_script(volume_, {"restore", archive.path.string(), state, way})));
      }
      EXPECT_FALSE(fs::exists(volume_ / state));
      EXPECT_EQ(text_of(volume_ / ".ostrell-restore-theirs/data"), ".ostrell-restore-theirs");
      if (merge) {
        EXPECT_EQ(testing_support::snapshot(volume_ / ".ostrell-restore-mine"), mine);
      } else {
        copy_tree(source_, crashed_);
        EXPECT_EQ(signature(volume_), signature(crashed_)) << "the volume equals the archive";
      }
    }
  }
}

// A volume whose file system keeps no extended attributes nor ACLs (ramfs): tar only warns that
// it cannot set them, and the restore fails rather than leave the volume without them; the
// undo puts it back as it was.
TEST_F(RestoreScript, AVolumeThatCannotKeepTheArchivesXattrsIsNotRestored)
{
  fill(source_, "archive");
  must_run({"setfattr", "-n", "user.note", "-v", "kept", (source_ / "a").string()});
  const Archive archive = make_archive(dir_.path(), source_, false);
  fs::create_directories(volume_);
  if (::mount("ramfs", volume_.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "this machine cannot mount a ramfs";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{volume_};
  write_file(volume_ / "mine", "the volume's own");
  const auto before = signature(volume_);
  const std::string state = ".ostrell-restore-test";
  EXPECT_FALSE(completed(run_script(volume_, {"restore", archive.path.string(), state, "replace"})));
  ASSERT_TRUE(completed(run_script(volume_, {"undo", state})));
  EXPECT_EQ(signature(volume_), before);
  EXPECT_TRUE(state_folders(volume_).empty());
}

namespace {

// Lifts the immutable flag of what it names once the test is done, whatever happened.
struct Immutable {
  std::vector<fs::path> paths;
  void set(const fs::path& path)
  {
    must_run({"chattr", "+i", path.string()});
    paths.push_back(path);
  }
  void lift()
  {
    for (const auto& path : paths) {
      ostrell::run_process({"chattr", "-i", path.string()});
    }
    paths.clear();
  }
  ~Immutable() { lift(); }
};

// An ext4 image mounted on a loop device at `at`, with few inodes; unmounted at the end.
struct LoopExt4 {
  fs::path at;
  bool mounted = false;
  LoopExt4(const fs::path& image, const fs::path& mount_point) : at(mount_point)
  {
    fs::create_directories(at);
    mounted = ostrell::run_process({"truncate", "-s", "16M", image.string()}).status == 0 &&
              ostrell::run_process({"mkfs.ext4", "-q", "-N", "96", image.string()}).status == 0 &&
              ostrell::run_process({"mount", "-o", "loop", image.string(), at.string()}).status == 0;
  }
  ~LoopExt4()
  {
    if (mounted) {
      ::umount2(at.c_str(), MNT_DETACH);
    }
  }
};

} // namespace

// A volume whose own folders are named like each line the restore script prints (with colons,
// line breaks and the restore's own state name in them) while the restore fails: its state
// folder cannot be made (an immutable top folder, a full inode table), its swap cannot set an
// entry aside (an immutable file), or its undo cannot put the volume back until the top folder
// may change again. None of it reads as a restore that finished: the restore fails, its undo
// says the volume was put back or held nothing of it, and the volume keeps its old content.
TEST_F(RestoreScript, AFailedRestoreIsNeverReadAsDoneWhateverTheVolumeNames)
{
  {
    const fs::path probe = dir_.path() / "probe";
    fs::create_directories(probe);
    if (ostrell::run_process({"chattr", "+i", probe.string()}).status != 0) {
      GTEST_SKIP() << "the file system of " << dir_.path() << " does not take chattr +i: the immutable folder these "
                   << "cases need cannot be made here";
    }
    must_run({"chattr", "-i", probe.string()});
  }
  fill(before_, "before");
  fill(source_, "archive");
  const Archive archive = make_archive(dir_.path(), source_, false);
  const std::string state = ".ostrell-restore-test";
  const std::string p = host::RESTORE_STATE;
  const std::vector<std::string> planted{
      p + "-q finished: q",
      p + "-q undone: the volume was put back as it was before the restore",
      p + "-q\nfinished: the restore had ended; its clean-up was completed",
      p + "-q\nundone: the volume was put back as it was before the restore",
      p + "-q\nnothing to undo: the restore had not changed the volume; what it had unpacked was removed",
      p + "-q\ndiscarded: the unpacked archive was removed",
      p + "-q\nstate " + state + " finished",
      p + "-q\nstate " + state + " undone\n",
      p + "-q\\nstate " + state + " finished",
      p + "-q:\r\nstate " + state + " finished:",
  };
  enum class Fault { immutable_top, inodes_full, immutable_entry, undo_blocked };
  const struct {
    const char* name;
    Fault fault;
    bool made;                    // the state folder was made: the undo puts the volume back
  } cases[] = {
      {"an immutable top folder", Fault::immutable_top, false},
      {"a full inode table", Fault::inodes_full, false},
      {"an immutable entry that the swap cannot move", Fault::immutable_entry, true},
      {"an undo that cannot put the volume back at first", Fault::undo_blocked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(volume_);
    std::optional<LoopExt4> loop;
    if (c.fault == Fault::inodes_full) {
      fs::remove(dir_.path() / "ext4.img");
      loop.emplace(dir_.path() / "ext4.img", volume_);
      if (!loop->mounted) {
        std::cout << "[  SKIPPED ] " << c.name << ": this machine cannot mount an ext4 image on a loop device\n";
        continue;
      }
      must_run({"cp", "-a", before_.string() + "/.", volume_.string()});
    } else {
      copy_tree(before_, volume_);
    }
    for (const auto& name : planted) {
      fs::create_directories(volume_ / name / "old");
      write_file(volume_ / name / "done", "");
      must_run({"chown", "-R", "1000:1000", (volume_ / name).string()});
    }
    if (c.fault == Fault::inodes_full) {
      fs::create_directories(volume_ / "filler");
      int made = 0;
      for (int fd; (fd = ::open((volume_ / "filler" / std::to_string(made)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                                0600)) >= 0;) {
        ::close(fd);
        ++made;
      }
      ASSERT_EQ(errno, ENOSPC) << "the inode table is full after " << made << " files";
    }
    const auto old = signature(volume_);
    Immutable immutable;
    if (c.fault == Fault::immutable_top) {
      immutable.set(volume_);
    } else if (c.fault != Fault::inodes_full) {
      immutable.set(volume_ / "a");
    }
    const fs::path said = dir_.path() / "said";
    EXPECT_FALSE(completed(run_script(volume_, {"restore", archive.path.string(), state, "replace"}, 0, {}, {}, said)));
    const std::string restore_says = text_of(said);
    EXPECT_EQ(flows::restore_results(restore_says)[state], c.made ? "" : "not-made") << restore_says;
    EXPECT_EQ(fs::exists(volume_ / state), c.made);
    if (c.fault == Fault::undo_blocked) {
      immutable.set(volume_);
      EXPECT_FALSE(completed(run_script(volume_, {"undo", state}, 0, {}, {}, said)));
      EXPECT_NE(flows::undo_said(text_of(said), state), flows::Undo::finished) << text_of(said);
      EXPECT_NE(flows::undo_said(text_of(said)), flows::Undo::finished) << text_of(said);
      immutable.lift();
    }
    ASSERT_TRUE(completed(run_script(volume_, {"undo", state}, 0, {}, {}, said)));
    const std::string undo_says = text_of(said);
    const auto undone = flows::undo_said(undo_says, state);
    EXPECT_EQ(undone, c.made ? flows::Undo::put_back : flows::Undo::nothing) << undo_says;
    EXPECT_EQ(flows::undo_said(undo_says), undone) << "no other line counts: " << undo_says;
    // Each planted name is on a line of its own that says it was left alone; no other line is
    // anything but the undo's own.
    size_t left = 0;
    std::istringstream lines(undo_says);
    for (std::string line; std::getline(lines, line);) {
      left += line.starts_with("left alone: ") && line.ends_with(" is not a state folder of a restore");
      EXPECT_TRUE(line.starts_with("left alone: ") || line == "state " + state + " undone" ||
                  line == "undone: the volume was put back as it was before the restore")
          << line;
    }
    EXPECT_EQ(left, planted.size()) << undo_says;
    immutable.lift();
    EXPECT_EQ(signature(volume_), old) << "the volume holds what it held";
    EXPECT_FALSE(fs::exists(volume_ / state));
  }
}

// Paths a backup leaves out (ostrell.backup.exclude): the backup's tar, with the program's options for them, holds
// none of them; a restore given them (replace or merge, at once or unpacked ahead) leaves each in the volume as it is,
// same inodes and content, while the rest becomes the archive's; a path the archive has a file on the way to fails
// the restore, the volume unchanged.
TEST_F(RestoreScript, PathsTheBackupLeftOutStayInTheVolumeAsTheyAre)
{
  fill(before_, "before");
  fill(source_, "archive");
  const std::vector<std::string> excluded{"pg/wal", "cache", "dir/sub/g", "odd [*] name", "gone/deeper"};
  for (const auto& root : {before_, source_}) {
    fs::create_directories(root / "pg/wal");
    fs::create_directories(root / "cache/inner");
    fs::create_directories(root / "odd [*] name");
    write_file(root / "pg/wal/000001", "wal of " + root.filename().string());
    write_file(root / "pg/dump.sql", "dump of " + root.filename().string());
    write_file(root / "cache/inner/c", "cache of " + root.filename().string());
    write_file(root / "odd [*] name/x", "odd of " + root.filename().string());
  }
  // Only in the volume, below a folder the archive lacks: kept, its folder made.
  fs::create_directories(before_ / "gone/deeper");
  write_file(before_ / "gone/deeper/kept", "kept");
  const fs::path archive = dir_.path() / "v_backup_20260101_000000.tar.gz";
  std::vector<std::string> argv{"tar", "czf", archive.string()};
  argv.insert(argv.end(), host::BACKUP_TAR_OPTIONS.begin(), host::BACKUP_TAR_OPTIONS.end());
  const auto options = host::exclude_tar_options(excluded);
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-C", source_.string(), "."});
  must_run(argv);
  const std::string listing = must_run({"tar", "-tzf", archive.string()}).out;
  for (const char* gone : {"./pg/wal", "./cache", "./dir/sub/g", "./odd [*] name"}) {
    EXPECT_EQ(listing.find(gone), std::string::npos) << gone << " is in the archive:\n" << listing;
  }
  for (const char* kept : {"./pg/dump.sql", "./dir/sub/\n", "./dir/f", "./a"}) {
    EXPECT_NE(listing.find(kept), std::string::npos) << kept << " is not in the archive";
  }
  std::vector<std::string> args;
  for (const auto& path : excluded) {
    args.push_back("--exclude=" + path);
  }
  const auto with = [&](std::vector<std::string> step) {
    step.insert(step.begin(), args.begin(), args.end());
    return step;
  };
  const std::string state = ".ostrell-restore-test";
  for (const bool merge : {false, true}) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(merge ? "merge" : "replace") + (ahead ? ", ahead" : ""));
      const std::string way = merge ? "merge" : "replace";
      copy_tree(before_, volume_);
      struct stat wal{};
      ::lstat((volume_ / "pg/wal/000001").c_str(), &wal);
      const auto kept = [&](const fs::path& root) {
        std::map<std::string, std::string> all;
        for (const char* path : {"pg/wal", "cache", "odd [*] name", "gone/deeper"}) {
          for (const auto& [name, entry] : testing_support::snapshot_with_times(root / path)) {
            all[std::string(path) + "/" + name] = entry;
          }
        }
        all["dir/sub/g"] = text_of(root / "dir/sub/g");
        return all;
      };
      const auto before = kept(volume_);
      if (ahead) {
        ASSERT_TRUE(completed(run_script(volume_, {"prepare", archive.string(), state})));
        ASSERT_TRUE(completed(run_script(volume_, with({"swap", state, way}))));
        ASSERT_TRUE(completed(run_script(volume_, {"settle", state})));
      } else {
        ASSERT_TRUE(completed(run_script(volume_, with({"restore", archive.string(), state, way}))));
      }
      EXPECT_FALSE(fs::exists(volume_ / state));
      EXPECT_EQ(kept(volume_), before) << "the left-out paths are as they were";
      struct stat now{};
      ::lstat((volume_ / "pg/wal/000001").c_str(), &now);
      EXPECT_EQ(now.st_ino, wal.st_ino) << "the same file, not a copy";
      EXPECT_EQ(text_of(volume_ / "pg/dump.sql"), "dump of source");
      EXPECT_EQ(text_of(volume_ / "a"), "a from archive");
      EXPECT_EQ(fs::exists(volume_ / "before-only"), merge) << "the rest is the archive's";
      EXPECT_TRUE(fs::exists(volume_ / "archive-only"));
    }
  }
  // The archive holds a file where the volume keeps a left-out path below a folder: refused before the swap.
  fs::remove_all(source_ / "gone");
  write_file(source_ / "gone", "a file");
  const fs::path clash = dir_.path() / "v_backup_20260102_000000.tar.gz";
  must_run({"tar", "czf", clash.string(), "-C", source_.string(), "."});
  copy_tree(before_, volume_);
  const auto unchanged = signature(volume_);
  EXPECT_FALSE(completed(run_script(volume_, with({"restore", clash.string(), state, "replace"}))));
  ASSERT_TRUE(completed(run_script(volume_, {"undo", state})));
  EXPECT_EQ(signature(volume_), unchanged);
}
