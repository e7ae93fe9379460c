// Names shown on one line, and UTF-8 put right.
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace ostrell;

TEST(Errors, NamesAreShownOnOneLine)
{
  struct {
    const char* name;
    const char* shown;
  } cases[] = {
    {"shop_db", "shop_db"},
    {"a\nb - ERROR - forged", "a\\nb - ERROR - forged"},
    {"tab\there\r", "tab\\there\\r"},
    {"esc\x1b[31mred", "esc\\x1b[31mred"},
    {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.name), c.shown) << c.name;
  }
}

TEST(Errors, InvalidUtf8BecomesReplacementCharacters)
{
  EXPECT_EQ(sanitize_utf8("plain ✓ text"), "plain ✓ text");
  EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong "/"
  EXPECT_EQ(sanitize_utf8("\xE2\x9C"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // cut short
}
