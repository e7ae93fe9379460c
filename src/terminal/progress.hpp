// The progress display of a stop phase, one row per service: redrawn in place on a terminal and left on screen
// when it stops; elsewhere each row prints a plain line whenever its state changes.
#pragma once

#include "terminal/tty.hpp"
#include "util/report.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::terminal {

using ostrell::Colour;
using ostrell::ProgressRow;

// One live row: description padded to `name_width`, a bar of `bar_width`, "N%", time left ("-:--:--" at first); a
// row with `standing` shows that text in their place.
std::string render_row(const ProgressRow& row, std::chrono::milliseconds elapsed, size_t name_width,
                       size_t bar_width, bool colour);

// The plain line a row prints when it enters a new state, or nothing when its state is unchanged.
std::optional<std::string> state_line(const ProgressRow& before, const ProgressRow& after);

// The rows of one stop phase on standard output, live or in plain lines as `style` says.
class ProgressDisplay : public ProgressRows {
public:
  explicit ProgressDisplay(Style style);
  ~ProgressDisplay() override;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Adds a yellow row at 0 and returns its identifier.
  size_t add_row(const std::string& description) override;
  // Changes a row; plain mode prints its line when the state changed.
  void update(size_t id, const ProgressRow& row) override;
  const ProgressRow& row(size_t id) const override { return rows_.at(id); }
  // Starts showing the rows.
  void start() override;
  // Redraws the rows when live and a redraw is due (a few times a second).
  void refresh(bool force = false) override;
  // Draws the final state and leaves the rows on screen.
  void stop() override;

private:
  void draw();
  bool live_;
  bool colour_;
  bool running_ = false;
  size_t drawn_ = 0;
  std::vector<ProgressRow> rows_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_;
};

} // namespace ostrell::terminal
