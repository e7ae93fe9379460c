// One status line on standard output, rewritten in place while something runs.
#pragma once

#include "terminal/tty.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrell::terminal {

// How long a helper runs, and how much of its total it reads, before the live line estimates the time left.
inline constexpr std::chrono::seconds ESTIMATE_AFTER{5};
inline constexpr std::uintmax_t ESTIMATE_SHARE_PERCENT = 2;

// "{action} {item}: H:MM:SS", with `read` of `total` ", {P}% of {total} read" (", about H:MM:SS left" past both
// ESTIMATE_ limits), with `written` ", {size} written ({rate}/s)" (the rate after a second).
std::string status_text(const std::string& action, const std::string& item, std::chrono::seconds elapsed,
                        std::optional<std::uintmax_t> written, std::optional<std::uintmax_t> read = {},
                        std::optional<std::uintmax_t> total = {});

// Shows the latest text on one line of a live terminal (nothing elsewhere); clears it when dropped.
class LiveLine {
public:
  explicit LiveLine(Style style) : live_(style.live) {}
  ~LiveLine() { clear(); }
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;
  // True when the line is shown at all.
  bool live() const { return live_; }
  // Replaces the line's text.
  void show(const std::string& text);
  // Removes the line.
  void clear();

private:
  bool live_;
  bool shown_ = false;
};

} // namespace ostrell::terminal
