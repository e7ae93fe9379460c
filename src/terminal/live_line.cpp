#include "terminal/live_line.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <iostream>

namespace ostrell::terminal {

std::string status_text(const std::string& action, const std::string& item, std::chrono::seconds elapsed,
                        std::optional<std::uintmax_t> written, std::optional<std::uintmax_t> read,
                        std::optional<std::uintmax_t> total)
{
  std::string text = action + " " + item + ": " + clock_form(elapsed);
  if (read && total && *total > 0) {
    const std::uintmax_t done = std::min(*read, *total);
    text += ", " + std::to_string(done * 100 / *total) + "% of " + human_size(*total) + " read";
    // The first seconds' pace (a helper starting, the first reads) says little of the rest: no
    // estimate until a few seconds have passed and a share has been read.
    if (elapsed >= ESTIMATE_AFTER && done * 100 >= *total * ESTIMATE_SHARE_PERCENT) {
      const auto left = std::chrono::seconds(
          static_cast<long long>(static_cast<double>(elapsed.count()) * static_cast<double>(*total - done) / done));
      text += ", about " + clock_form(left) + " left";
    }
  }
  if (written) {
    text += ", " + human_size(*written) + " written";
    if (elapsed.count() > 0) {
      text += " (" + human_size(*written / static_cast<std::uintmax_t>(elapsed.count())) + "/s)";
    }
  }
  return text;
}

void LiveLine::show(const std::string& text)
{
  if (!live_) {
    return;
  }
  std::cout << "\r\x1b[2K" << text << std::flush;
  shown_ = true;
}

void LiveLine::clear()
{
  if (shown_) {
    std::cout << "\r\x1b[2K" << std::flush;
    shown_ = false;
  }
}

} // namespace ostrell::terminal
