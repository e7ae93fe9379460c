// Names shown on one line, and UTF-8 put right.
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace ostrell;

// Control characters come out as visible escapes, so a name holding a newline cannot start a line
// of its own; a byte that is not UTF-8 becomes U+FFFD.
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

// Blank lines and the CR of a CRLF go, and each later line is indented by two spaces unless it is
// indented already.
TEST(Errors, AHelpersOrTheEnginesTextIsShownAsItsLines)
{
  struct {
    const char* text;
    const char* shown;
  } cases[] = {
    {"one line\n", "one line"},
    {"Unable to find image 'x:latest' locally\r\ndocker: Error response from daemon: pull access denied\n\n"
     "Run 'docker run --help' for more information\n",
     "Unable to find image 'x:latest' locally\n  docker: Error response from daemon: pull access denied\n"
     "  Run 'docker run --help' for more information"},
    {"first\n    indented already\n", "first\n    indented already"},
    {"esc\x1b[31mred\tcell\nbad \xff byte", "esc\\x1b[31mred\\tcell\n  bad \xEF\xBF\xBD byte"},
    {"\n \n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable_lines(c.text), c.shown) << c.text;
    // Holds only if existing indents are kept and the backslash of an escape is not escaped again.
    EXPECT_EQ(printable_lines(c.shown), c.shown) << "shaped once, it stays as it is: " << c.shown;
  }
}

TEST(Errors, InvalidUtf8BecomesReplacementCharacters)
{
  EXPECT_EQ(sanitize_utf8("plain ✓ text"), "plain ✓ text");
  // The literals are split because `b` is a hex digit and would be read into the escape before it.
  EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong "/"
  // Each byte of the unfinished three-byte sequence gets its own replacement, not one for the
  // pair.
  EXPECT_EQ(sanitize_utf8("\xE2\x9C"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // cut short
}

// Smaller units are cut, not rounded: 3599 s is 59m. Minutes stand alone, and days start at 48
// hours, so 26 hours stay 26h.
TEST(Durations, CompactFormTakesTheTwoLargestUnits)
{
  struct {
    long long seconds;
    const char* shown;
  } cases[] = {
    {0, "0s"},          {45, "45s"},         {59, "59s"},         {60, "1m"},           {12 * 60 + 59, "12m"},
    {3599, "59m"},      {3600, "1h"},        {3 * 3600 + 20 * 60 + 5, "3h 20m"},         {26 * 3600, "26h"},
    {47 * 3600 + 59 * 60 + 59, "47h 59m"},   {2 * 86400, "2d"},   {7 * 86400 + 2 * 3600 + 59 * 60, "7d 2h"},
    {400 * 86400, "400d"}, {-5, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_duration(std::chrono::seconds(c.seconds)), c.shown) << c.seconds;
  }
}
