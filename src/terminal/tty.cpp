#include "terminal/tty.hpp"

#include "util/interrupt.hpp"

#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

namespace ostrell::terminal {

namespace {

termios g_saved;

void restore_saved()
{
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

} // namespace

void say(const std::string& line)
{
  std::cout << line << std::endl;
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
  g_saved = saved_;
  interrupt::set_terminal_restorer(restore_saved);
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawInput::~RawInput()
{
  if (active_) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    interrupt::set_terminal_restorer(nullptr);
  }
}

} // namespace ostrell::terminal
