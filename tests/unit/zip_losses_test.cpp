// The zip-losses helper's output read: its NUL-ended records, getfattr's escapes undone in the names of
// attributes, anything cut short or malformed read as not measured.
#include "host/zip_losses.hpp"

#include <gtest/gtest.h>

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
