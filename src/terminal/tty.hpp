// Terminal facts and the RAII owner of a changed terminal mode.
#pragma once

#include <string>

#include <termios.h>

namespace ostrell::terminal {

// True when standard input is a terminal (dialogs and prompts then use it).
bool stdin_is_terminal();

// True when standard output is a terminal and live displays may redraw it.
bool stdout_is_terminal();

// True when colours may be used: a terminal, NO_COLOR unset, TERM not "dumb".
bool colours_enabled();

// The terminal's width in columns (80 when unknown).
int terminal_width();

// Prints one line for the operator on standard output and flushes it.
void say(const std::string& line);

// Puts standard input's terminal into non-canonical mode without echo (signals still work)
// and restores the saved mode when dropped, or when the program ends on an interrupt.
class RawInput {
public:
  RawInput();
  ~RawInput();
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

private:
  termios saved_{};
  bool active_ = false;
};

} // namespace ostrell::terminal
