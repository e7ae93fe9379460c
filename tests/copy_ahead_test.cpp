// The copy ahead of a stack backup and the copy of its change, run by the host's shell and
// tools (those the helper image takes) against folders that stand for volumes and the staging
// folder: whatever the volume did between the two, the stage ends with a copy equal to the
// volume in every entry's metadata and content, or with the volume copied whole and a line
// saying why; never "staged" over a short or stale copy.
#include "host/scripts.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ostrell;
using testing_support::must_run;
using testing_support::TempDir;

namespace {

// The entries of `copy` that differ from those of `volume` (or that only one has), each with a
// short form of both; "" when they are equal.
std::string differences(const fs::path& copy, const fs::path& volume)
{
  auto both = testing_support::snapshot_with_times(copy);
  const auto of_volume = testing_support::snapshot_with_times(volume);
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
      text += fmt::format("{}: copy {} | volume {}\n", key, values.first.substr(0, 160), values.second.substr(0, 160));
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
  // One of the staging scripts ("precopy" or "stage") on volumes A and B; `path`, when given,
  // comes first on their PATH.
  ProcessResult copy(const char* name, const std::string& path = {}) const
  {
    const std::string search = path.empty() ? std::getenv("PATH") : path + ":" + std::getenv("PATH");
    return run_process({{"env", "PATH=" + search, "OSTRELL_VOLUMES=" + volumes.string(),
                         "OSTRELL_STAGING=" + staging.string(), "sh", "-c", testing_support::helper_script(name), name,
                         "A", "B"}});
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

} // namespace
