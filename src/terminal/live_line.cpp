#include "terminal/live_line.hpp"

#include "util/text.hpp"

#include <iostream>

namespace ostrell::terminal {

std::string status_text(const std::string& action, const std::string& item, std::chrono::seconds elapsed,
                        std::optional<std::uintmax_t> written)
{
  std::string text = action + " " + item + ": " + clock_form(elapsed);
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
