// The copy ahead of a stack backup and the copy of its change, run by the host's shell and
// tools (those the helper image takes) against folders that stand for volumes and the staging
// folder: whatever the volume did between the two, the stage ends with a copy equal to the
// volume in every entry's metadata and content, or with the volume copied whole and a line
// saying why; never "staged" over a short or stale copy.
#include "host/scripts.hpp"
#include "host/xattrs.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ostrell;
using testing_support::must_run;
using testing_support::TempDir;

namespace {

// The content of the file at `path`.
std::string content_of(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// snapshot_with_times(), with each entry's mtime to the nanosecond and whether a regular file
// has holes (fewer bytes in blocks than its size).
std::map<std::string, std::string> exact_snapshot(const fs::path& root)
{
  auto entries = testing_support::snapshot_with_times(root);
  for (auto& [path, value] : entries) {
    struct stat st {};
    ::lstat((root / path).c_str(), &st);
    value += fmt::format(" mtime-ns={}", st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      value += st.st_blocks * 512 < st.st_size ? " holes" : " no-holes";
    }
  }
  return entries;
}

// The entries of `copy` that differ from those of `volume` (or that only one has), each with a
// short form of both; "" when they are equal.
std::string differences(const fs::path& copy, const fs::path& volume)
{
  auto both = exact_snapshot(copy);
  const auto of_volume = exact_snapshot(volume);
  std::map<std::string, std::pair<std::string, std::string>> entries; // copy's, volume's
  for (const auto& [key, value] : both) {
    entries[key].first = value;
  }
  for (const auto& [key, value] : of_volume) {
    entries[key].second = value;
  }
  std::string text;
  for (const auto& [key, values] : entries) {
    if (values.first != values.second) {
      const auto brief = [](const std::string& value) {
        return value.size() > 200 ? value.substr(0, 120) + " ... " + value.substr(value.size() - 60) : value;
      };
      text += fmt::format("{}: copy {} | volume {}\n", key, brief(values.first), brief(values.second));
    }
  }
  return text;
}

// Two volumes A and B under {dir}/volumes and the staging folder {dir}/staging.
struct Bed {
  TempDir dir;
  fs::path volumes = dir.path() / "volumes";
  fs::path staging = dir.path() / "staging";

  Bed()
  {
    fs::create_directories(volumes);
    fs::create_directories(staging);
    // What every volume of a service may hold: owners, xattrs, ACLs, hard links, holes.
    sh("mkdir A B && echo base >A/base && setfattr -n user.note -v kept A/base && setfacl -m u:4321:r A/base && "
       "ln A/base A/base-link && chown 1234:2345 A/base && dd if=/dev/urandom of=A/sparse bs=4k count=1 seek=64 "
       "status=none && mkdir -p B/keep && echo b >B/keep/k && echo bb >B/b");
  }
  // Runs `script` in the volumes' folder with S set to the staging folder.
  void sh(const std::string& script) const
  {
    must_run({"env", "S=" + staging.string(), "sh", "-c", "cd \"$1\" && " + script, "sh", volumes.string()});
  }
  // One of the staging scripts ("precopy" or "stage") on `args` (volumes A and B); `path`, when
  // given, comes first on their PATH.
  ProcessResult copy(const char* name, const std::string& path = {},
                     const std::vector<std::string>& args = {"A", "B"}) const
  {
    const std::string search = path.empty() ? std::getenv("PATH") : path + ":" + std::getenv("PATH");
    std::vector<std::string> argv{"env", "PATH=" + search, "OSTRELL_VOLUMES=" + volumes.string(),
                                  "OSTRELL_STAGING=" + staging.string(), "sh", "-c",
                                  testing_support::helper_script(name), name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process({argv});
  }
  // A folder of programs that come first on the scripts' PATH: an rsync that runs `after` (in
  // A's copy) once its pass over the files A changed since the listing has ended.
  std::string rsync_then(const std::string& after) const
  {
    const fs::path shim = dir.path() / "shim";
    fs::create_directories(shim);
    std::string rsync = must_run({"sh", "-c", "command -v rsync"}).out;
    rsync.pop_back();
    testing_support::write_file(shim / "rsync", "#!/bin/sh\n" + rsync + " \"$@\"\ns=$?\ncase \" $* \" in *\" --files-from=\"*/A.tar.force*) "
                                                    "(cd \"$OSTRELL_STAGING/A.tar.tree\" && " + after + ") ;; esac\nexit $s\n");
    fs::permissions(shim / "rsync", fs::perms::owner_all);
    return shim.string();
  }
  // What the stage left of `volume`: its tree, or its tar unpacked.
  fs::path staged(const std::string& volume) const
  {
    const fs::path tree = staging / (volume + ".tar.tree");
    if (fs::exists(tree)) {
      return tree;
    }
    const fs::path out = dir.path() / ("unpacked-" + volume);
    fs::create_directories(out);
    std::vector<std::string> unpack{"tar", "-xf", (staging / (volume + ".tar")).string()};
    unpack.insert(unpack.end(), host::TAR_METADATA_OPTIONS.begin(), host::TAR_METADATA_OPTIONS.end());
    unpack.insert(unpack.end(), {"-C", out.string()});
    must_run(unpack);
    return out;
  }
};

// A volume's change between the copy ahead and the stop, and how the stage must end for A.
struct Change {
  const char* name;
  const char* before; // more content, before the copy ahead
  const char* during; // what the service does while it runs after the copy ahead
  const char* ends;   // "staged" (the copy made ahead, brought up to date) or "copied whole"
};

const Change CHANGES[] = {
    {"a folder replaced, its children moved into the new one",
     "mkdir -p A/d/sub && echo x >A/d/sub/x && echo y >A/d/y",
     "cd A && mkdir d.new && mv d/* d.new/ && rmdir d && mv d.new d", "staged"},
    {"a folder made from hard links elsewhere and swapped in",
     "mkdir -p A/d/sub && echo x >A/d/sub/x && echo y >A/d/y",
     "cd A && cp -al d d.new && echo z >d.new/sub/z && rm -rf d && mv d.new d", "staged"},
    {"a symlink replaced by a folder", "mkdir -p A/releases/v1 && echo conf >A/releases/v1/app.conf && "
                                       "ln -s releases/v1 A/current",
     "cd A && rm current && mkdir current && echo mine >current/app.conf", "staged"},
    {"a folder replaced by a symlink", "mkdir -p A/d/sub A/releases && echo x >A/d/sub/x",
     "cd A && rm -rf d && ln -s releases d", "staged"},
    {"a symlink into the other volume's copy made a folder", "ln -s ../B.tar.tree/keep A/a",
     "cd A && rm a && mkdir a && echo mine >a/k", "staged"},
    {"a file rewritten with the same size and its mtime set back", "echo version1 >A/f",
     "cd A && touch -r f ../ref && echo version2 >f && touch -r ../ref f", "staged"},
    {"hard links made and broken", "echo one >A/one && echo two >A/two && ln A/two A/two-link",
     "cd A && ln one one-link && rm two-link && echo new >two", "staged"},
    // Blocks of zeros stay allocated (rsync's -S would make holes of them), holes stay holes.
    {"fallocated files and files of zeros touched, one with holes written",
     "fallocate -l 2M A/prealloc && dd if=/dev/zero of=A/zeros bs=64k count=32 status=none",
     "cd A && touch prealloc zeros && fallocate -l 3M prealloc2 && "
     "dd if=/dev/urandom of=sparse bs=4k count=1 seek=128 conv=notrunc status=none",
     "staged"},
    // The listing saw every ctime far ahead of the change's, as after a step of the clock back.
    {"a clock step backwards", "echo version1 >A/f",
     "cd A && touch -r f ../ref && echo version2 >f && touch -r ../ref f && sed -i 's/^\\([0-9]*\\) /\\1 9/' "
     "\"$S/A.tar.l0\"",
     "staged"},
};

TEST(CopyAhead, EveryChangeEndsWithACopyEqualToTheVolume)
{
  for (const auto& change : CHANGES) {
    SCOPED_TRACE(change.name);
    Bed bed;
    bed.sh(change.before);
    const auto ahead = bed.copy("precopy");
    ASSERT_EQ(ahead.status, 0) << ahead.err;
    ASSERT_NE(ahead.out.find("copied ahead A\n"), std::string::npos) << ahead.out << ahead.err;
    ASSERT_NE(ahead.out.find("copied ahead B\n"), std::string::npos) << ahead.out << ahead.err;
    bed.sh(change.during);
    const auto stage = bed.copy("stage");
    ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
    EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
    EXPECT_NE(stage.out.find("staged B\n"), std::string::npos) << stage.out;
    EXPECT_EQ(stage.out.find("copied whole A"), std::string::npos) << stage.out;
    EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
    EXPECT_EQ(differences(bed.staged("B"), bed.volumes / "B"), "");
  }
}

// A volume that changes once its copy has been brought up to date (a service that was not
// stopped; here rsync's second pass writes into it): only the proof can tell, and the volume is
// copied whole, with the reason.
TEST(CopyAhead, ACopyThatDiffersFromTheVolumeIsNotUsed)
{
  Bed bed;
  const auto ahead = bed.copy("precopy");
  ASSERT_NE(ahead.out.find("copied ahead A\n"), std::string::npos) << ahead.out << ahead.err;
  const fs::path shim = bed.dir.path() / "shim";
  fs::create_directories(shim);
  std::string rsync = must_run({"sh", "-c", "command -v rsync"}).out;
  rsync.pop_back();
  testing_support::write_file(shim / "rsync", "#!/bin/sh\n" + rsync + " \"$@\"\ns=$?\ncase \" $* \" in *\" --files-from=\"*/A.tar.force*) "
                                                  "echo late >>\"$OSTRELL_VOLUMES/A/late\" ;; esac\nexit $s\n");
  fs::permissions(shim / "rsync", fs::perms::owner_all);
  const auto stage = run_process({{"env", "PATH=" + shim.string() + ":" + std::getenv("PATH"),
                                   "OSTRELL_VOLUMES=" + bed.volumes.string(), "OSTRELL_STAGING=" + bed.staging.string(),
                                   "sh", "-c", testing_support::helper_script("stage"), "stage", "A", "B"}});
  ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
  // The new file, and the top folder's mtime when the second has turned meanwhile.
  EXPECT_TRUE(stage.out.find("copied whole A: its copy differed from it in 1 entries, the first: >f+++++++++ late\n") !=
                  std::string::npos ||
              stage.out.find("copied whole A: its copy differed from it in 2 entries, the first: ") != std::string::npos)
      << stage.out;
  EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
  EXPECT_NE(stage.out.find("staged B\n"), std::string::npos) << stage.out;
  EXPECT_FALSE(fs::exists(bed.staging / "A.tar.tree"));
  EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
  EXPECT_EQ(differences(bed.staged("B"), bed.volumes / "B"), "");
}

// A staging file system that keeps no extended attributes nor ACLs (ramfs): nothing is copied
// ahead there, and the copy while stopped (a tar stream, which holds them) keeps them.
TEST(CopyAhead, AStagingFolderWithoutXattrsIsNotCopiedInto)
{
  Bed bed;
  if (::mount("ramfs", bed.staging.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "this machine cannot mount a ramfs";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{bed.staging};
  const auto ahead = bed.copy("precopy");
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  EXPECT_NE(ahead.out.find("not copied ahead A: the staging folder cannot hold extended attributes and ACLs\n"),
            std::string::npos)
      << ahead.out;
  EXPECT_EQ(("\n" + ahead.out).find("\ncopied ahead A"), std::string::npos) << ahead.out;
  EXPECT_FALSE(fs::exists(bed.staging / "A.tar.tree"));
  const auto stage = bed.copy("stage");
  ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
  EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
  EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
  EXPECT_NE(testing_support::snapshot_with_times(bed.staged("A")).at("base").find("user.note"), std::string::npos);
}

// The listing before the copy ahead, walked while a service removes entries: an entry gone
// meanwhile is no failure (the copy of the change sets it right); any other error of the walk
// leaves the volume to the copy while stopped, and says so.
TEST(CopyAhead, AListingThatMissesAVanishedEntryStillCopiesAhead)
{
  const struct {
    const char* error;    // what the walk says of one entry after it has listed the rest
    const char* expected; // the copy ahead's line for each volume
  } cases[] = {
      {"No such file or directory", "copied ahead {}\n"},
      {"Permission denied", "not copied ahead {}: it could not be listed\n"},
  };
  for (const auto& c : cases) {
    Bed bed;
    const fs::path bin = bed.dir.path() / "bin";
    fs::create_directories(bin);
    testing_support::write_file(bin / "find",
                                fmt::format("#!/bin/sh\n{} \"$@\"; s=$?\n"
                                            "case \" $* \" in *\" -printf \"*) echo \"find: './d': {}\" >&2; exit 1 ;; esac\n"
                                            "exit $s\n",
                                            "/usr/bin/find", c.error));
    fs::permissions(bin / "find", fs::perms::owner_all);
    const auto ahead = bed.copy("precopy", bin.string());
    ASSERT_EQ(ahead.status, 0) << ahead.err;
    for (const char* volume : {"A", "B"}) {
      EXPECT_NE(ahead.out.find(fmt::format(fmt::runtime(c.expected), volume)), std::string::npos)
          << c.error << ": " << ahead.out << ahead.err;
    }
    const auto stage = bed.copy("stage");
    ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
    EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
    EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
  }
}

// A service that keeps writing, renaming and removing while its volume is copied ahead: once
// it is stopped, the copy is that moment of the volume.
TEST(CopyAhead, AWorkloadWritingDuringTheCopyAheadEndsAsOneMoment)
{
  Bed bed;
  bed.sh("mkdir A/many && for i in $(seq 1 400); do echo $i >A/many/f$i; done && "
         "dd if=/dev/urandom of=A/big bs=1M count=64 status=none");
  // It ends after the step it is in on SIGTERM, so that nothing writes once it has ended.
  testing_support::Background writer(
      {"sh", "-c",
       "trap 'exit 0' TERM; cd \"$1\" && i=0; while :; do i=$((i + 1)); echo $i >>log; printf %08d $i >same-size; "
       "mkdir -p r$((i % 7)) && mv log r$((i % 7))/log; rm -rf d; mkdir -p d/sub && echo $i >d/sub/x; "
       "dd if=/dev/urandom of=big bs=64k count=1 seek=$((i % 900)) conv=notrunc status=none; done",
       "sh", (bed.volumes / "A").string()});
  const auto ahead = bed.copy("precopy");
  writer.signal(SIGTERM); // the services are stopped
  ASSERT_EQ(writer.wait(std::chrono::seconds(30)), 0);
  ASSERT_NE(ahead.out.find("copied ahead A\n"), std::string::npos) << ahead.out << ahead.err;
  const auto stage = bed.copy("stage");
  ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
  EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
  EXPECT_EQ(stage.out.find("copied whole"), std::string::npos) << stage.out;
  EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
}

// A difference made in the copy after the copy of the change, where neither size nor the
// second of an mtime tells it: the proof sees it (mtimes to the nanosecond, the content of
// every file changed since the listing), and the volume is copied whole.
TEST(CopyAhead, ADifferenceInTheCopyAfterItsChangeIsCaughtByTheProof)
{
  const struct {
    const char* name;
    const char* before; // in the volumes' folder, before the copy ahead
    const char* during; // there, after it
    const char* inject; // in A's copy, after the copy of the change
    const char* first;  // the start of the proof's first line
  } cases[] = {
      {"a changed file rewritten in the copy, same size, its mtime set back", "echo version1 >A/f",
       "echo version2 >A/f", "m=$(stat -c %y f) && echo version3 >f && touch -d \"$m\" f", ">fc"},
      {"a folder's mtime moved within its second", "mkdir A/d && echo y >A/d/y", "echo z >A/d/z",
       "touch -d \"$(date -d @$(stat -c %Y d) '+%Y-%m-%d %H:%M:%S').5\" d", ".d..t"},
      {"an unchanged file's mtime moved within its second", "", "echo z >B/z",
       "touch -d \"$(date -d @$(stat -c %Y base) '+%Y-%m-%d %H:%M:%S').5\" base", ">f..t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    if (*c.before) {
      bed.sh(c.before);
    }
    const auto ahead = bed.copy("precopy");
    ASSERT_NE(ahead.out.find("copied ahead A\n"), std::string::npos) << ahead.out << ahead.err;
    bed.sh(c.during);
    const auto stage = bed.copy("stage", bed.rsync_then(c.inject));
    ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
    const auto line = stage.out.find("copied whole A: its copy differed from it in ");
    ASSERT_NE(line, std::string::npos) << stage.out;
    EXPECT_NE(stage.out.substr(line, stage.out.find('\n', line) - line).find(fmt::format(" entries, the first: {}", c.first)),
              std::string::npos)
        << stage.out;
    EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
    EXPECT_NE(stage.out.find("staged B\n"), std::string::npos) << stage.out;
    EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
    EXPECT_EQ(differences(bed.staged("B"), bed.volumes / "B"), "");
  }
}

// A volume that a service which is not stopped mounts ("A:running"): a file it rewrites in place
// while the volume is staged fails the volume, as tar's "file changed as we read it" fails a
// backup without staging; a service that writes nothing meanwhile leaves the copy ahead in use.
TEST(CopyAhead, ARunningServiceThatRewritesAFileWhileItIsStagedFailsItsVolume)
{
  for (const bool writes : {true, false}) {
    SCOPED_TRACE(writes ? "rewriting" : "idle");
    Bed bed;
    bed.sh("dd if=/dev/urandom of=A/big bs=1M count=128 status=none");
    const auto ahead = bed.copy("precopy");
    ASSERT_NE(ahead.out.find("copied ahead A\n"), std::string::npos) << ahead.out << ahead.err;
    std::optional<testing_support::Background> writer;
    if (writes) {
      writer.emplace(std::vector<std::string>{
          "python3", "-c",
          "import os, signal, sys\n"
          "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n"
          "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
          "print('writing', flush=True)\n"
          "i = 0\n"
          "while True:\n"
          "    os.pwrite(fd, os.urandom(4096), (i * 7919 % 32768) * 4096)\n"
          "    i += 1\n",
          (bed.volumes / "A" / "big").string()});
      ASSERT_TRUE(writer->wait_for_line("writing", std::chrono::seconds(30)));
    }
    const auto stage = bed.copy("stage", {}, {"A:running", "B"});
    if (writer) {
      writer->signal(SIGTERM);
      EXPECT_EQ(writer->wait(std::chrono::seconds(30)), 0);
    }
    EXPECT_NE(stage.out.find("staged B\n"), std::string::npos) << stage.out;
    if (writes) {
      EXPECT_EQ(stage.status, 1) << stage.out << stage.err;
      EXPECT_NE(stage.out.find("copied whole A: "), std::string::npos) << stage.out;
      EXPECT_EQ(stage.out.find("staged A\n"), std::string::npos) << stage.out;
      EXPECT_NE(stage.err.find("the copy of volume A failed: files changed while they were read"), std::string::npos)
          << stage.err;
      EXPECT_FALSE(fs::exists(bed.staging / "A.tar"));
    } else {
      EXPECT_EQ(stage.status, 0) << stage.out << stage.err;
      EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
      EXPECT_EQ(stage.out.find("copied whole"), std::string::npos) << stage.out;
      EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
    }
  }
}

// A service that writes through a shared mapping to a page it has already made dirty: no new
// ctime is stamped until that page has been written back, so the copy ahead syncs the volume's
// file system before it reads, and the write after it is seen (rounds: unsynced, the page is
// still dirty in some of them, unless another program's sync cleaned it meanwhile).
TEST(CopyAhead, AWriteThroughASharedMappingToADirtyPageIsCopied)
{
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Bed bed;
    bed.sh("printf OLD-OLD! >A/mapped");
    testing_support::Background writer({"python3", "-c",
                                        "import mmap, os, sys\n"
                                        "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                                        "m = mmap.mmap(fd, 8)\n"
                                        "m[0:8] = b'OLD-OLD!'\n"
                                        "print('dirty', flush=True)\n"
                                        "sys.stdin.readline()\n"
                                        "m[0:8] = b'NEW-NEW!'\n"
                                        "print('written', flush=True)\n"
                                        "sys.stdin.readline()\n",
                                        (bed.volumes / "A" / "mapped").string()});
    ASSERT_TRUE(writer.wait_for_line("dirty", std::chrono::seconds(30)));
    const auto ahead = bed.copy("precopy");
    ASSERT_NE(ahead.out.find("copied ahead A\n"), std::string::npos) << ahead.out << ahead.err;
    writer.write_line("");
    ASSERT_TRUE(writer.wait_for_line("written", std::chrono::seconds(30)));
    writer.close_input(); // the service is stopped
    ASSERT_EQ(writer.wait(std::chrono::seconds(30)), 0);
    const auto stage = bed.copy("stage");
    ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
    EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
    EXPECT_EQ(content_of(bed.staged("A") / "mapped"), "NEW-NEW!");
    EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
  }
}

// A file system image attached to a loop device and mounted at `at`, both undone on every path.
class LoopMount {
public:
  // Makes an ext4 of `size` with `options` in `image` and mounts it at `at`; why not, when the
  // machine has no loop device to give or cannot make or mount it.
  static std::variant<std::unique_ptr<LoopMount>, std::string> make(const fs::path& image, const fs::path& at,
                                                                   const std::vector<std::string>& options)
  {
    std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F"};
    mkfs.insert(mkfs.end(), options.begin(), options.end());
    mkfs.push_back(image.string());
    if (const auto made = run_process({{"truncate", "-s", "64M", image.string()}}); made.status != 0) {
      return "the image could not be made: " + made.err;
    }
    if (const auto made = run_process({mkfs}); made.status != 0) {
      return "mkfs.ext4 failed: " + made.err;
    }
    const auto attached = run_process({{"losetup", "-f", "--show", image.string()}});
    if (attached.status != 0 || attached.out.empty()) {
      return "loop devices are unavailable here: " + attached.err;
    }
    auto mount = std::unique_ptr<LoopMount>(new LoopMount(attached.out.substr(0, attached.out.size() - 1)));
    fs::create_directories(at);
    if (::mount(mount->device_.c_str(), at.c_str(), "ext4", 0, nullptr) != 0) {
      return fmt::format("{} could not be mounted: {}", mount->device_, std::strerror(errno));
    }
    mount->at_ = at;
    return mount;
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  ~LoopMount()
  {
    if (!at_.empty() && ::umount2(at_.c_str(), 0) != 0) {
      ::umount2(at_.c_str(), MNT_DETACH);
    }
    run_process({{"losetup", "-d", device_}});
  }

private:
  explicit LoopMount(std::string device) : device_(std::move(device)) {}
  std::string device_;
  fs::path at_;
};

// A volume on a file system that stamps whole seconds (ext4 with 128-byte inodes): a change in
// the second its copy was read would keep the ctime the listing saw, so it is not copied ahead
// but copied whole while stopped.
TEST(CopyAhead, AVolumeOnAFileSystemThatStampsWholeSecondsIsCopiedWhole)
{
  Bed bed;
  auto made = LoopMount::make(bed.dir.path() / "coarse.img", bed.volumes / "C", {"-I", "128"});
  if (const auto* why = std::get_if<std::string>(&made)) {
    GTEST_SKIP() << "no ext4 with 128-byte inodes to test on: " << *why;
  }
  bed.sh("echo version-1 >C/f && mkdir C/d && echo x >C/d/x");
  const auto ahead = bed.copy("precopy", {}, {"C", "A"});
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  EXPECT_NE(ahead.out.find("not copied ahead C: its file system stamps whole seconds, too coarse to tell a change in "
                           "the second it was read\n"),
            std::string::npos)
      << ahead.out;
  EXPECT_NE(ahead.out.find("copied ahead A\n"), std::string::npos) << ahead.out;
  EXPECT_FALSE(fs::exists(bed.staging / "C.tar.tree"));
  bed.sh("touch -r C/f ref && echo version-2 >C/f && touch -r ref C/f");
  const auto stage = bed.copy("stage", {}, {"C", "A"});
  ASSERT_EQ(stage.status, 0) << stage.out << stage.err;
  EXPECT_NE(stage.out.find("staged C\n"), std::string::npos) << stage.out;
  EXPECT_EQ(content_of(bed.staged("C") / "f"), "version-2\n");
  EXPECT_EQ(differences(bed.staged("C"), bed.volumes / "C"), "");
  EXPECT_EQ(differences(bed.staged("A"), bed.volumes / "A"), "");
}

// trusted.* attributes, which a helper (without CAP_SYS_ADMIN) never sees, are found by the
// program on this host, so that the backup names the volume in a WARNING.
TEST(CopyAhead, TrustedAttributesAreFoundAsThisHostSeesThem)
{
  Bed bed;
  EXPECT_EQ(host::first_trusted_xattr((bed.volumes / "A").string()), std::nullopt) << "user.* are not trusted.*";
  const auto set = run_process({{"setfattr", "-n", "trusted.overlay.opaque", "-v", "y",
                                 (bed.volumes / "B" / "keep" / "k").string()}});
  if (set.status != 0) {
    GTEST_SKIP() << "this process cannot set a trusted.* attribute: " << set.err;
  }
  EXPECT_EQ(host::first_trusted_xattr((bed.volumes / "B").string()), "./keep/k");
  EXPECT_EQ(host::first_trusted_xattr((bed.volumes / "missing").string()), std::nullopt);
}

} // namespace

// A running service that keeps rewriting a file below a path its backup leaves out ("--exclude=wal" ahead of its
// volume): copied ahead or copied whole as one tar stream, the volume is staged (the proof counts no change there)
// and its copy holds nothing of that path, the rest equal to the volume.
TEST(CopyAhead, APathLeftOutIsNeitherCopiedNorComparedWhileItChanges)
{
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "copied ahead" : "copied whole");
    Bed bed;
    bed.sh("mkdir -p 'A/wal/odd [*]' && dd if=/dev/urandom of=A/wal/seg bs=1M count=32 status=none && "
           "echo x >'A/wal/odd [*]/y' && echo dump >A/dump.sql && mkdir 'A/odd [*]' 'A/odd *' && "
           "echo left >'A/odd [*]/y' && echo kept >'A/odd */z'");
    if (ahead) {
      const auto copied = bed.copy("precopy", {}, {"--exclude=wal", "--exclude=odd [*]", "A", "B"});
      ASSERT_NE(copied.out.find("copied ahead A\n"), std::string::npos) << copied.out << copied.err;
      EXPECT_FALSE(fs::exists(bed.staging / "A.tar.tree/wal"));
    }
    testing_support::Background writer(std::vector<std::string>{
        "python3", "-c",
        "import os, signal, sys\n"
        "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n"
        "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
        "print('writing', flush=True)\n"
        "i = 0\n"
        "while True:\n"
        "    os.pwrite(fd, os.urandom(4096), (i * 7919 % 8192) * 4096)\n"
        "    i += 1\n",
        (bed.volumes / "A" / "wal" / "seg").string()});
    ASSERT_TRUE(writer.wait_for_line("writing", std::chrono::seconds(30)));
    const auto stage = bed.copy("stage", {}, {"--exclude=wal", "--exclude=odd [*]", "A:running", "B"});
    writer.signal(SIGTERM);
    EXPECT_EQ(writer.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(stage.status, 0) << stage.out << stage.err;
    EXPECT_NE(stage.out.find("staged A\n"), std::string::npos) << stage.out;
    EXPECT_EQ(stage.out.find("copied whole"), std::string::npos) << stage.out;
    const fs::path copy = bed.staged("A");
    EXPECT_FALSE(fs::exists(copy / "wal"));
    EXPECT_FALSE(fs::exists(copy / "odd [*]"));
    EXPECT_EQ(content_of(copy / "odd *" / "z"), "kept\n") << "a left-out path is taken literally";
    EXPECT_EQ(content_of(copy / "dump.sql"), "dump\n");
    bed.sh("rm -r A/wal 'A/odd [*]'");
    EXPECT_EQ(differences(copy, bed.volumes / "A"), "");
    EXPECT_TRUE(fs::exists(bed.staged("B") / "keep/k")) << "the next volume keeps all of it";
  }
}
