/*
 * Writes the operator's lines, reports what the terminal can do and switches its input mode. say()
 * and say_error() share one stamping step, governed by a flag that stamp_lines() sets and nothing
 * here clears. RawInput pairs its mode change with a restorer registered for interrupts, so the
 * old mode also returns when no destructor runs.
 */
#include "terminal/tty.hpp"

#include "util/interrupt.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

namespace ostrell::terminal {

namespace {

// A copy outside RawInput, because the restorer is a plain function without arguments and cannot
// reach the object.
termios g_saved;

void restore_saved()
{
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

} // namespace

namespace {
bool g_stamped = false;
}

std::string time_now()
{
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03}", text, millis);
}

void stamp_lines()
{
  g_stamped = true;
}

namespace {

// `line`'s lines each after the stamp once stamp_lines() was called, ending in a line feed.
std::string stamped(const std::string& line)
{
  if (!g_stamped) {
    return line + "\n";
  }
  // Taken once, so all lines of one message carry the same time: "a\nb" becomes two lines with
  // equal stamps.
  const std::string stamp = time_now() + " - ";
  std::string text;
  size_t start = 0;
  for (size_t end; (end = line.find('\n', start)) != std::string::npos; start = end + 1) {
    text += stamp + line.substr(start, end - start) + "\n";
  }
  return text + stamp + line.substr(start) + "\n";
}

} // namespace

void say(const std::string& line)
{
  std::cout << stamped(line) << std::flush;
}

void say_error(const std::string& text)
{
  // Pushes out pending standard output first, so the error appears after what was printed before
  // it.
  std::cout.flush();
  std::cerr << stamped(text) << std::flush;
}

bool stdin_is_terminal()
{
  return ::isatty(STDIN_FILENO) == 1;
}

namespace {
bool g_full_screen = true;
}

void set_full_screen(const TerminalSettings& settings)
{
  g_full_screen = !settings.term.empty() && settings.term != "dumb";
}

bool full_screen_dialogs()
{
  return g_full_screen && stdin_is_terminal();
}

Style detect_style(const TerminalSettings& settings)
{
  Style style;
  style.live = ::isatty(STDOUT_FILENO) == 1 && settings.term != "dumb";
  style.colour = style.live && !settings.no_color;
  return style;
}

int terminal_width()
{
  winsize size{};
  // A terminal may report 0 columns when its size is not set; that counts as unknown too.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

RawInput::RawInput()
{
  if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
    return;
  }
  // Saved copy first, then the restorer, then the mode change: an interrupt at any point finds
  // valid settings to put back.
  g_saved = saved_;
  interrupt::set_terminal_restorer(restore_saved);
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // With these two values a read waits for at least one byte and has no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawInput::~RawInput()
{
  if (active_) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    // Dropped only once the mode is back, so an interrupt before that still restores it.
    interrupt::set_terminal_restorer(nullptr);
  }
}

} // namespace ostrell::terminal
