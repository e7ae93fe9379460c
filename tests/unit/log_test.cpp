// The log's level names.
#include "util/log.hpp"

#include <gtest/gtest.h>

using namespace ostrell;

TEST(Log, LevelNames)
{
  EXPECT_EQ(log::level_name(spdlog::level::debug), "DEBUG");
  EXPECT_EQ(log::level_name(spdlog::level::info), "INFO");
  EXPECT_EQ(log::level_name(spdlog::level::warn), "WARNING");
  EXPECT_EQ(log::level_name(spdlog::level::err), "ERROR");
}
