/*
 * Asks the operator for one line at a time. Masked prompts on a terminal read single bytes through
 * read(2) while RawInput holds the mode; piped input and plain prompts go through std::cin
 * instead.
 */
#include "terminal/prompt.hpp"

#include "terminal/tty.hpp"

#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace ostrell::terminal {

std::optional<std::string> next_input_line()
{
  std::string line;
  if (!std::getline(std::cin, line)) {
    return std::nullopt;
  }
  // Input with CRLF line ends keeps its '\r' after getline, so "yes\r" becomes "yes".
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

std::optional<std::string> read_line(const std::string& prompt)
{
  std::cout << prompt << std::flush;
  return next_input_line();
}

std::optional<std::string> read_masked(const std::string& prompt)
{
  if (!stdin_is_terminal()) {
    return read_line(prompt);
  }
  std::cout << prompt << std::flush;
  // Created after the prompt and destroyed on each return below, which puts echo and line editing
  // back.
  RawInput raw;
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) {
      std::cout << '\n' << std::flush;
      return std::nullopt;
    }
    if (c == '\n' || c == '\r') {
      std::cout << '\n' << std::flush;
      return line;
    }
    // Without canonical mode Ctrl+D arrives as byte 4; after typed text the control-byte filter
    // below drops it.
    if (c == 4 && line.empty()) { // Ctrl+D on an empty line ends the input
      std::cout << '\n' << std::flush;
      return std::nullopt;
    }
    if (c == 127 || c == 8) {
      if (!line.empty()) {
        // Drop one UTF-8 character and its mask star.
        do {
          line.pop_back();
        } while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80);
        std::cout << "\b \b" << std::flush;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      continue;
    }
    line.push_back(c);
    // UTF-8 continuation bytes print no star: "é" arrives as C3 A9 and shows one, for C3.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      std::cout << '*' << std::flush;
    }
  }
}

} // namespace ostrell::terminal
