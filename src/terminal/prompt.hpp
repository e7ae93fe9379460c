// Line prompts: on the terminal, or in plain lines on standard output and standard input.
#pragma once

#include <optional>
#include <string>

namespace ostrell::terminal {

// Shows `prompt` and reads one line with every typed character masked; nullopt at end of input.
std::optional<std::string> read_masked(const std::string& prompt);

// Shows `prompt` and reads one line as typed; nullopt at end of input.
std::optional<std::string> read_line(const std::string& prompt);

// Reads one line of standard input (without its line feed); nullopt at end of input.
std::optional<std::string> next_input_line();

} // namespace ostrell::terminal
