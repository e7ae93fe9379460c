// Whether an archive is the one its backup wrote: its bytes against its run's manifest and its checksum file.
#include "archive/checksum.hpp"
#include "flows/restore_undeployed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace ostrell;

namespace {

// Both are 64 hex digits, the length of a SHA-256 in text, so each reads as a checksum and a
// mismatch can only come from the two being different.
const std::string A(64, 'a');
const std::string B(64, 'b');
// The two names differ only in the volume; the time is the same, as with two archives of one run,
// so a swap can't be told by the time.
const std::string NAME = "shop_db_backup_20261201_000000.tar.gz";
const std::string OTHER = "shop_media_backup_20261201_000000.tar.gz";

// Two spaces between hash and name and a newline at the end, the form sha256sum prints in text
// mode.
std::string line(const std::string& hash, const std::string& name)
{
  return hash + "  " + name + "\n";
}

} // namespace

TEST(Checksum, ChecksumLines)
{
  // The hash must be exactly 64 hex digits and comes back in lower case. Spaces after it, a star
  // and a line ending are dropped, but at least one space must be there and a name must remain: "
  // *" alone leaves none. Two lines are refused even when they are equal.
  const struct {
    std::string text;
    std::optional<archive::ChecksumLine> read;
  } cases[] = {
      {line(A, NAME), archive::ChecksumLine{A, NAME}},
      {A + "  " + NAME, archive::ChecksumLine{A, NAME}},
      {A + " *" + NAME + "\n", archive::ChecksumLine{A, NAME}},
      {std::string(64, 'A') + "  " + NAME + "\n", archive::ChecksumLine{A, NAME}},
      {A + " " + NAME + "\n", archive::ChecksumLine{A, NAME}},
      {A + "   " + NAME + "\r\n", archive::ChecksumLine{A, NAME}},
      {A + NAME + "\n", std::nullopt},
      {A + "  *\n", std::nullopt},
      {A.substr(1) + "  " + NAME + "\n", std::nullopt},
      {std::string(64, 'g') + "  " + NAME + "\n", std::nullopt},
      {A + "  \n", std::nullopt},
      {line(A, NAME) + line(A, NAME), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = archive::parse_checksum_line(c.text);
    // ASSERT, not EXPECT: the lines below dereference c.read, which is only sure to hold a value
    // once both sides agree.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->hash, c.read->hash) << c.text;
      EXPECT_EQ(read->name, c.read->name) << c.text;
    }
  }
}

// Each checksum there is must match the bytes, the checksum file must name the archive itself, and one of the two
// must be there.
TEST(Checksum, AnArchiveIsTakenOnlyWhenEveryChecksumVouchesForIt)
{
  using O = std::optional<std::string>;
  // No value and "" differ. A manifest's "" counts as no checksum, so the file alone decides; a
  // checksum file's "" is a file that is there but does not read, and that refuses the archive
  // even when the manifest matches.
  const struct {
    const char* what;
    O manifest, file;
    std::string actual;
    // damaged is set only where the checksum file names this archive and the bytes differ from its
    // hash. With manifest A, file A and bytes B it is true; with manifest A, file B and bytes B
    // the archive is refused but not damaged, as it still agrees with its own file.
    bool ok, damaged;
    std::string said; // a part of what the verdict says ("" when taken unchecked)
    // It decides the case with neither checksum: a remote copy is refused, an archive in the store
    // is taken unchecked.
    bool copied = false; // fetched from a remote
  } cases[] = {
      {"both match", A, line(A, NAME), A, true, false, "checksum matched"},
      {"the file alone (no run)", std::nullopt, line(A, NAME), A, true, false, "checksum matched"},
      {"the manifest alone (a copy without its file)", A, std::nullopt, A, true, false, "manifest matched"},
      {"a manifest's empty checksum and the file", "", line(A, NAME), A, true, false, "checksum matched"},
      {"upper-case digits", std::string(64, 'A'), line(A, NAME), std::string(64, 'A'), true, false, "matched"},
      {"swapped with another volume's archive and its file", A, line(B, OTHER), B, false, false,
       "checksum file is of another archive (" + OTHER + ")"},
      {"swapped, the file's name rewritten", A, line(B, NAME), B, false, false,
       "does not match the checksum its backup run's manifest gives it"},
      {"swapped, the file removed", A, std::nullopt, B, false, false,
       "does not match the checksum its backup run's manifest gives it"},
      {"the file names another, the hash right", A, line(A, OTHER), A, false, false, "of another archive"},
      {"the bytes changed", A, line(A, NAME), B, false, true, "do not match its checksum file"},
      {"the bytes changed, no manifest", std::nullopt, line(A, NAME), B, false, true, "do not match its checksum file"},
      {"the file and the manifest disagree", B, line(A, NAME), A, false, false, "manifest gives it"},
      {"a file that does not read", A, "not a checksum\n", A, false, false, "does not read as a line of sha256sum"},
      {"a file that is no regular file", A, "", A, false, false, "does not read"},
      {"a manifest's checksum that does not read", "x", line(A, NAME), A, false, false, "does not read"},
      {"neither, from a remote", std::nullopt, std::nullopt, A, false, false, "has no checksum", true},
      {"a manifest's empty checksum, no file, from a remote", "", std::nullopt, A, false, false, "has no checksum",
       true},
      {"neither, in the store (from before checksum files)", std::nullopt, std::nullopt, A, true, false, ""},
      {"the manifest alone, from a remote", A, std::nullopt, A, true, false, "manifest matched", true},
      {"swapped, the file removed, from a remote", A, std::nullopt, B, false, false, "manifest gives it", true},
      {"swapped with its own file, from a remote", A, line(B, OTHER), B, false, false, "of another archive", true},
      {"no hash from the check", A, line(A, NAME), "", false, false, "no checksum of its bytes"},
  };
  for (const auto& c : cases) {
    const auto verdict = archive::judge_checksum({NAME, c.manifest, c.file, c.actual, c.copied});
    EXPECT_EQ(verdict.ok, c.ok) << c.what << ": " << verdict.said;
    EXPECT_EQ(verdict.damaged, c.damaged) << c.what << ": " << verdict.said;
    // No field of its own in the table: a row that is taken with an empty said is the unchecked
    // one. Refused rows all have a text, so they expect false.
    EXPECT_EQ(verdict.unchecked, c.ok && c.said.empty()) << c.what << ": " << verdict.said;
    // An empty said is found in any text, so for the unchecked row this line proves nothing and
    // the one above does the work.
    EXPECT_NE(verdict.said.find(c.said), std::string::npos) << c.what << ": " << verdict.said;
  }
}

// The names a manifest of a stack that is not deployed may make or restore over: the stack's own.
TEST(Checksum, AStackThatIsNotDeployedTakesOnlyItsOwnVolumes)
{
  // A name is taken when something follows "shop_", with an optional "@node" that may not be
  // empty. A slash or a newline refuses it in either part, so "shop_db/../x" fails although its
  // prefix is right.
  const struct {
    std::string item;
    bool taken;
  } cases[] = {
      {"shop_db", true},        {"shop_db@node2", true}, {"shop_a.b-c", true}, {"shop_", false},
      {"shopdb", false},        {"other_db", false},     {"sho_db", false},    {"shop_db/../x", false},
      {"../shop_db", false},    {"shop_db@", false},     {"", false},          {"shop_db@no/de", false},
      {"shop_db\nother", false}, {"shop", false},
  };
  for (const auto& c : cases) {
    const auto why = flows::foreign_volume("shop", c.item);
    EXPECT_EQ(!why, c.taken) << c.item << ": " << why.value_or("");
    if (why) {
      // The reason quotes the item, and one item holds a newline; it must not split the message in
      // two.
      EXPECT_EQ(why->find('\n'), std::string::npos) << "one line";
    }
  }
  EXPECT_EQ(*flows::foreign_volume("shop", "other_db"),
            "the backup run names volume 'other_db', which is not one of stack shop's (they are named shop_...): "
            "deploy the stack first, or restore that volume by itself (restore --volume)");
}
