// Progress rows and the helpers' status line.
#include "terminal/live_line.hpp"
#include "terminal/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

using namespace ostrell;

TEST(Progress, RowText)
{
  using terminal::Colour;
  using terminal::ProgressRow;
  const ProgressRow waiting{"shop_web", Colour::yellow, 100, 0};
  EXPECT_EQ(terminal::render_row(waiting, std::chrono::seconds(1), 10, 10, false), "shop_web   ----------   0% -:--:--");
  const ProgressRow stopping{"shop_web", Colour::yellow, 100, 20};
  EXPECT_EQ(terminal::render_row(stopping, std::chrono::seconds(10), 8, 10, false), "shop_web ━━--------  20% 0:00:40");
  const ProgressRow stopped{"shop_web stopped", Colour::green, 100, 100};
  EXPECT_EQ(terminal::render_row(stopped, std::chrono::seconds(3), 16, 4, false), "shop_web stopped ━━━━ 100% 0:00:00");
  const auto coloured = terminal::render_row(stopped, std::chrono::seconds(3), 16, 4, true);
  EXPECT_EQ(coloured.rfind("\x1b[32mshop_web stopped", 0), 0u) << "green description";

  EXPECT_EQ(terminal::state_line(waiting, stopping), "shop_web: stopping");
  EXPECT_EQ(terminal::state_line(stopping, ProgressRow{"shop_web", Colour::yellow, 100, 21}), std::nullopt);
  EXPECT_EQ(terminal::state_line(stopping, stopped), "shop_web stopped");
  // A global service is left running: its row says so instead of a bar that would never move.
  const ProgressRow left{"shop_agent", Colour::yellow, 100, 0, STAYS_RUNNING};
  EXPECT_EQ(terminal::render_row(left, std::chrono::seconds(9), 10, 10, false),
            "shop_agent stays running (global service)");
  const auto coloured_left = terminal::render_row(left, std::chrono::seconds(9), 10, 10, true);
  EXPECT_EQ(coloured_left.find('%'), std::string::npos) << coloured_left;
  EXPECT_EQ(coloured_left.find("-:--:--"), std::string::npos) << coloured_left;
  EXPECT_NE(coloured_left.find("stays running (global service)"), std::string::npos) << coloured_left;
  EXPECT_EQ(terminal::state_line(waiting, left), "shop_agent: stays running (global service)");
  EXPECT_EQ(terminal::state_line(left, left), std::nullopt);
}

TEST(Progress, HelperStatusText)
{
  struct {
    std::chrono::seconds elapsed;
    std::optional<std::uintmax_t> written;
    const char* text;
  } cases[] = {
    {std::chrono::seconds(0), std::nullopt, "Volume Restore shop_db: 0:00:00"},
    {std::chrono::seconds(3725), 0, "Volume Restore shop_db: 1:02:05, 0 B written (0 B/s)"},
    {std::chrono::seconds(0), 4096, "Volume Restore shop_db: 0:00:00, 4.0 KiB written"},
    {std::chrono::seconds(2), 5 * 1024 * 1024, "Volume Restore shop_db: 0:00:02, 5.0 MiB written (2.5 MiB/s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal::status_text("Volume Restore", "shop_db", c.elapsed, c.written), c.text);
  }
  // With how much of the volume was read: its share and the time left at the pace so far.
  EXPECT_EQ(terminal::status_text("Volume Backup", "shop_db", std::chrono::seconds(10), 1048576, 256u << 20, 1024u << 20),
            "Volume Backup shop_db: 0:00:10, 25% of 1.0 GiB read, about 0:00:30 left, 1.0 MiB written (102.4 KiB/s)");
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(0), std::nullopt, 0, 1000),
            "Volume Backup v: 0:00:00, 0% of 1000 B read");
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(5), std::nullopt, 5000, 1000),
            "Volume Backup v: 0:00:05, 100% of 1000 B read, about 0:00:00 left")
      << "more read than the folder holds (sparse files, metadata) stays at 100%";
  // No guess from the first seconds' pace, nor from a sliver of the whole.
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(4), std::nullopt, 500, 1000),
            "Volume Backup v: 0:00:04, 50% of 1000 B read");
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(30), std::nullopt, 19, 1000),
            "Volume Backup v: 0:00:30, 1% of 1000 B read");
  EXPECT_EQ(terminal::status_text("Volume Backup", "v", std::chrono::seconds(30), std::nullopt, 20, 1000),
            "Volume Backup v: 0:00:30, 2% of 1000 B read, about 0:24:30 left");
}
