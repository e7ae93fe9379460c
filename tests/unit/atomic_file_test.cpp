// Small files written whole: replaced or never replaced, never through a link, with their
// mode, and no temporary file left behind.
#include "support/support.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>

using namespace ostrell;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> names(const fs::path& folder)
{
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    found.insert(entry.path().filename().string());
  }
  return found;
}

} // namespace

TEST(AtomicFile, WritesWholeOrLeavesEverythingAsItWas)
{
  enum Before { nothing, file, link };
  struct {
    const char* name;
    Before before;
    const char* path; // under the test's folder
    AtomicOptions options;
    const char* error; // what the failure says after "cannot write ": "" when it succeeds
  } cases[] = {
    {"a new file", nothing, "f", {0600, true, ""}, ""},
    {"a new file nobody may replace", nothing, "f", {0640, false, ""}, ""},
    {"over the old one", file, "f", {0644, true, ""}, ""},
    {"never over the old one", file, "f", {0600, false, ""}, "{path}: File exists"},
    {"a link is replaced, never followed", link, "f", {0600, true, ""}, ""},
    {"a link is never followed nor replaced", link, "f", {0600, false, "the marker"}, "the marker {path}: File exists"},
    {"a folder that is missing", nothing, "missing/f", {0600, true, ""}, "{path}: No such file or directory"},
    {"a file where the folder should be", file, "target/f", {0600, true, "the record"},
     "the record {path}: Not a directory"},
    {"a file its finish refuses", nothing, "f", {0600, true, "", [](int) { return errno = EPERM, false; }},
     "{path}: Operation not permitted"},
  };
  const mode_t umask = ::umask(077); // the mode is the file's whatever the umask
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const fs::path path = dir.path() / c.path;
    const fs::path target = dir.path() / "target";
    if (c.before != nothing) {
      testing_support::write_file(target, "old");
    }
    if (c.before == file && c.path == std::string("f")) {
      fs::rename(target, path);
    } else if (c.before == link) {
      fs::create_symlink(target, path);
    }
    const auto before = names(dir.path());
    std::string error;
    try {
      write_file_atomically(path.string(), "new\n", c.options);
    } catch (const Error& e) {
      error = e.what();
    }
    if (*c.error) {
      std::string expected = std::string("cannot write ") + c.error;
      expected.replace(expected.find("{path}"), 6, path.string());
      EXPECT_EQ(error, expected) << c.name;
      EXPECT_EQ(names(dir.path()), before) << c.name << ": nothing new, no temporary file";
      if (c.before == link) {
        EXPECT_TRUE(fs::is_symlink(path)) << c.name;
      }
    } else {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_FALSE(fs::is_symlink(path)) << c.name;
      EXPECT_EQ(read(path), "new\n") << c.name;
      EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(c.options.mode)) << c.name;
      auto expected = before;
      expected.insert("f");
      EXPECT_EQ(names(dir.path()), expected) << c.name << ": no temporary file";
    }
    if (fs::exists(target)) {
      EXPECT_EQ(read(target), "old") << c.name << ": the link's target, or the file in the folder's place";
    }
  }
  ::umask(umask);
}

TEST(AtomicFile, TheTemporaryFileIsHiddenBesideThePathAndRootsAlone)
{
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "f";
  std::set<std::string> seen;
  const auto finish = [&](int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "until it is whole";
    seen = names(dir.path());
    return true;
  };
  write_file_atomically(path.string(), "text", {0644, false, "", finish});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.begin()->starts_with(".f.")) << *seen.begin();
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"f"});
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0644));
}
