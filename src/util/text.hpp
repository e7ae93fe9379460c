// Text helpers shared by every layer: safe log text, sizes, durations, lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrell {

// Text safe for one log or diagnostic line: invalid UTF-8 becomes U+FFFD.
std::string sanitize_utf8(const std::string& text);

// A name or path safe to show or log on one line: control characters escaped ("\n", "\x1b"), invalid UTF-8 as U+FFFD.
std::string printable(const std::string& text);

// A text of several lines (a helper's error output, the engine's message) safe to show as its lines: each
// non-empty line printable(), the first where the text stands and each further one on a line of its own, indented
// by two spaces as every continued line the program prints (a line indented already keeps its own indent, so a
// text shaped once comes back the same).
std::string printable_lines(const std::string& text);

// "512 B", "12.3 MiB" and the like (binary units, one decimal).
std::string human_size(std::uintmax_t bytes);

// "H:MM:SS".
std::string clock_form(std::chrono::seconds duration);

// An age or a period the way an operator writes one: seconds under a minute ("45s"), minutes under an hour
// ("12m"), hours and minutes under two days ("3h 20m", "26h"), then days and hours ("7d 2h", "7d"); what is
// smaller than the last unit shown is dropped.
std::string compact_duration(std::chrono::seconds duration);

// 16 random hexadecimal digits, for names no other run or helper can guess or share.
std::string random_hex_id();

// What follows the last "/" of a path (the whole path when it has none).
inline std::string file_name_of(const std::string& path)
{
  return path.substr(path.rfind('/') + 1);
}

// The non-empty lines of a text, split at line feeds, in order.
std::vector<std::string> split_lines(const std::string& text);

} // namespace ostrell
