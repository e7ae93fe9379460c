// The zip-losses helper's output read (its NUL-ended records, getfattr's escapes undone in the names of
// attributes, anything cut short or malformed read as not measured) and the plan's lines and warning made of it.
#include "flows/zip_keep.hpp"
#include "host/zip_losses.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;
using ostrell::host::parse_zip_losses;

TEST(ZipLosses, ReadsTheHelpersRecords)
{
  const struct {
    std::string output;
    bool measured;
    std::vector<size_t> counts;              // hard links, holes, extended attributes, ACLs
    std::vector<std::string> first_names;    // the first name of each kind ("" for none)
  } cases[] = {
      {"measured\0"s, true, {0, 0, 0, 0}, {"", "", "", ""}},
      {"count hardlink 2\0name hardlink two\nlinks\0name hardlink one\0count hole 1\0name hole sp arse\0"
       "count xattr 1\0name xattr with\\011tab\\\\\0count acl 5\0name acl a\0name acl b\0name acl c\0"
       "name acl d\0measured\0"s,
       true, {2, 1, 1, 5}, {"two\nlinks", "sp arse", "with\ttab\\", "a"}},
      // A hole's or a link's name is the file's own: a backslash in it stays.
      {"count hole 1\0name hole back\\011slash\0measured\0"s, true, {0, 1, 0, 0}, {"", "back\\011slash", "", ""}},
      {""s, false, {}, {}},                                        // no helper ran
      {"count hardlink 2\0name hardlink a\0"s, false, {}, {}},    // cut short before "measured"
      {"count hardlink 2\0name hardlink a"s, false, {}, {}},      // a record without its end
      {"count hardlink two\0measured\0"s, false, {}, {}},         // no count
      {"count hardlink 0\0measured\0"s, false, {}, {}},           // a kind without entries is never named
      {"count socket 1\0measured\0"s, false, {}, {}},             // a kind it does not know
      {"measured\0count hole 1\0"s, false, {}, {}},               // something after the end
      {"name hole\0measured\0"s, false, {}, {}},                  // a name without its path
  };
  for (const auto& c : cases) {
    const auto losses = parse_zip_losses(c.output);
    ASSERT_EQ(losses.has_value(), c.measured) << c.output;
    if (!losses) {
      continue;
    }
    const ostrell::host::ZipLoss* kinds[] = {&losses->hard_links, &losses->holes, &losses->extended_attributes,
                                             &losses->acls};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(kinds[i]->count, c.counts[i]) << c.output << " kind " << i;
      EXPECT_EQ(kinds[i]->names.empty() ? "" : kinds[i]->names.front(), c.first_names[i]) << c.output;
      EXPECT_LE(kinds[i]->names.size(), ostrell::host::ZIP_LOSSES_SHOWN);
    }
    EXPECT_EQ(losses->any(), (c.counts != std::vector<size_t>{0, 0, 0, 0}));
  }
}

// The plan's lines and the warning made of what was measured: a line per kind found, its names printable and the rest
// counted; one line when nothing could be measured; nothing at all for a volume a zip keeps whole.
TEST(ZipLosses, ThePlanAndTheWarningNameWhatWasFound)
{
  ostrell::host::ZipLosses found;
  found.hard_links = {2, {"two\nlinks", "one"}};
  found.acls = {5, {"a", "b", "c"}};
  const struct {
    std::optional<ostrell::host::ZipLosses> losses;
    std::vector<std::string> lines;
    std::optional<std::string> warning;
  } cases[] = {
      {ostrell::host::ZipLosses{}, {}, std::nullopt},
      {std::nullopt,
       {"    what a zip cannot keep (hard links, holes, extended attributes, ACLs) could not be measured"},
       std::nullopt},
      {found,
       {"    a zip cannot keep the hard links of 2 entries: 'two\\nlinks', 'one'",
        "    a zip cannot keep the ACLs of 5 entries: 'a', 'b', 'c' and 2 more"},
       "The zip of volume 'v' did not keep the hard links of 2 entries, the ACLs of 5 entries (named in the plan): a "
       "restore of it gives separate files for hard links, zeros written for holes, and no such attributes."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrell::flows::zip_loss_lines(c.losses), c.lines);
    EXPECT_EQ(ostrell::flows::zip_loss_warning("v", c.losses), c.warning);
  }
}
