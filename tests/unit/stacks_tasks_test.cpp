// Stacks and tasks: stack listings and task counts.
#include "engine/services.hpp"
#include "engine/stacks.hpp"
#include "engine/tasks.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

using namespace ostrell;

// Hands fixed text and JSON to the engine's listing, task and time helpers and compares the
// returned values. Unusable input has two outcomes here: a listing line that is not JSON throws,
// while incomplete entries and unreadable times are passed over or give an empty result.
TEST(Engine, StackListingAndTaskCounts)
{
  // Blank and whitespace-only lines are skipped, and the records keep the order of their lines: b
  // stays ahead of a.
  const auto records = engine::parse_stack_listing(
      "\n{\"Name\":\"b\",\"Services\":\"2\"}\n  \n{\"Name\":\"a\",\"Services\":\"1\"}\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["Name"], "b");
  EXPECT_EQ(records[1]["Name"], "a");
  EXPECT_TRUE(engine::parse_stack_listing("  \n").empty());
  EXPECT_THROW(engine::parse_stack_listing("not json\n"), Error);

  // The entries with an empty Status or none at all match no state and must not throw, so the
  // counts are 2 and 2 + 1 = 3.
  const auto tasks = engine::Json::parse(R"([
    {"Status":{"State":"running"}}, {"Status":{"State":"starting"}}, {"Status":{"State":"shutdown"}},
    {"Status":{}}, {}, {"Status":{"State":"running"}}])");
  EXPECT_EQ(engine::count_tasks(tasks, {"running"}), 2);
  EXPECT_EQ(engine::count_tasks(tasks, {"running", "starting"}), 3);
}

TEST(Engine, RunningTasksAreThoseThatRunAndAreMeantToWithAContainer)
{
  // n2, n3 and n4 each miss one condition: the desired state, the actual state, the container id.
  const auto tasks = engine::Json::parse(R"([
    {"NodeID":"n1","DesiredState":"running","Status":{"State":"running","ContainerStatus":{"ContainerID":"c1"}}},
    {"NodeID":"n2","DesiredState":"shutdown","Status":{"State":"running","ContainerStatus":{"ContainerID":"c2"}}},
    {"NodeID":"n3","DesiredState":"running","Status":{"State":"starting","ContainerStatus":{"ContainerID":"c3"}}},
    {"NodeID":"n4","DesiredState":"running","Status":{"State":"running","ContainerStatus":{}}},
    {"NodeID":"n5","DesiredState":"running","Status":{"State":"running","ContainerStatus":{"ContainerID":"c5"}}},
    {}])");
  const std::vector<engine::RunningTask> expected{{"c1", "n1"}, {"c5", "n5"}};
  EXPECT_EQ(engine::running_tasks(tasks), expected);
  EXPECT_TRUE(engine::running_tasks(engine::Json::object()).empty());
}

TEST(Engine, AStacksAgeIsItsOldestServicesCreation)
{
  const auto at = [](const char* text) { return engine::engine_time(text); };
  // The fraction is cut off, leaving whole seconds.
  EXPECT_EQ(at("2026-12-16T18:00:05.341736056Z"), std::chrono::system_clock::from_time_t(1797444005));
  EXPECT_EQ(at("yesterday"), std::nullopt);
  const auto services = engine::Json::parse(R"([{"CreatedAt": "2026-12-16T18:00:05.1Z"}, {"CreatedAt": "2026-12-15T09:30:00Z"},
                                        {"ID": "no time"}, {"CreatedAt": "soon"}])");
  EXPECT_EQ(engine::oldest_created(services), at("2026-12-15T09:30:00Z"));
  EXPECT_EQ(engine::oldest_created(engine::Json::array()), std::nullopt);
}
