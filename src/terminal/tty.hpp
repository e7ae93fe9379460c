// Terminal facts and the RAII owner of a changed terminal mode.
#pragma once

#include <string>

#include <termios.h>

namespace ostrell::terminal {

// What the settings say about the operator's terminal.
struct TerminalSettings {
  std::string term;      // TERM
  bool no_color = false; // NO_COLOR set to anything but ""
};

// What standard output can show, decided once at start-up.
struct Style {
  bool live = false;   // a terminal that takes redraws in place (not TERM=dumb)
  bool colour = false; // live, and NO_COLOR unset
};

// The style for standard output as it is now, under `settings`.
Style detect_style(const TerminalSettings& settings);

// True when standard input is a terminal (prompts then use it).
bool stdin_is_terminal();

// Decides once, at start-up, whether dialogs may take the whole screen: not for TERM=dumb or no TERM (plain form).
void set_full_screen(const TerminalSettings& settings);

// True when standard input is a terminal that the dialogs may take over.
bool full_screen_dialogs();

// The terminal's width in columns (80 when unknown).
int terminal_width();

// Prints one line for the operator on standard output and flushes it (stamped after stamp_lines()).
void say(const std::string& line);

// Prints the lines of `text` (an error and what goes with it) on standard error and flushes it, each stamped as say()
// stamps its lines.
void say_error(const std::string& text);

// From now on every line say() and say_error() print begins with time_now() and " - ".
void stamp_lines();

// "YYYY-MM-DD HH:MM:SS,mmm", the local time now as the log writes it.
std::string time_now();

// Puts standard input's terminal into non-canonical mode without echo (signals still work); restores the saved
// mode when dropped or when the program ends on an interrupt.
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
