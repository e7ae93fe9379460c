// Plain answers to the dialogs.
#include "terminal/dialog.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace ostrell;

TEST(Dialog, PlainAnswers)
{
  using Idx = std::vector<size_t>;
  EXPECT_EQ(terminal::parse_single_answer("2", 4), 1u);
  EXPECT_EQ(terminal::parse_single_answer(" 4 ", 4), 3u);
  for (const char* bad : {"", "0", "5", "1 2", "x", "-1", "1.0", "99999999999"}) {
    EXPECT_FALSE(terminal::parse_single_answer(bad, 4)) << bad;
  }
  EXPECT_EQ(terminal::parse_multi_answer("", 3), Idx{});
  EXPECT_EQ(terminal::parse_multi_answer("3 1", 3), (Idx{0, 2}));
  EXPECT_EQ(terminal::parse_multi_answer("1,2, 3,,2", 3), (Idx{0, 1, 2}));
  for (const char* bad : {"4", "0", "a", "1;2", "1 x"}) {
    EXPECT_FALSE(terminal::parse_multi_answer(bad, 3)) << bad;
  }
}
