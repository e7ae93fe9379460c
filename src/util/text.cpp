/*
 * Turns raw bytes, sizes and durations into text fit to show. sanitize_utf8() is the base of the
 * text path: printable() escapes control characters in its result, and printable_lines() applies
 * that to each piece from split_lines(). The functions keep no changing state between calls.
 */
#include "util/text.hpp"

#include <random>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace ostrell {

std::string sanitize_utf8(const std::string& text)
{
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    // Stays 0 for a stray continuation byte or a lead byte of 0xF8 and up, which marks the
    // sequence invalid below.
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if (ok) {
      // Indexed by sequence length: C0 80 decodes to 0, below the 0x80 that two bytes require, so
      // it is refused.
      const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += replacement;
      // Skipping a single byte keeps valid text that follows: E2 82 41 becomes two replacements
      // and then "A".
      ++i;
    }
  }
  return out;
}

std::string printable(const std::string& text)
{
  std::string out;
  for (const char c : sanitize_utf8(text)) {
    // Where char is signed, the bytes of multi-byte characters would be negative and be escaped as
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string printable_lines(const std::string& text)
{
  std::string out;
  for (std::string line : split_lines(text)) {
    // Trimmed before printable(), which would otherwise show the end of a CRLF line as a visible
    // "\r".
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    if (!line.empty()) {
      out += (out.empty() ? "" : line.front() == ' ' ? "\n" : "\n  ") + printable(line);
    }
  }
  return out;
}

std::string human_size(std::uintmax_t bytes)
{
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 takes one step and gives "1.5 KiB";
  // below 1024 the exact integer is printed.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

std::string clock_form(std::chrono::seconds duration)
{
  const auto s = duration.count();
  // Hours are not wrapped into days: 3725 seconds give "1:02:05" and 90000 give "25:00:00".
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string compact_duration(std::chrono::seconds duration)
{
  // A negative duration, as from a clock set back, counts as "0s".
  const long long s = std::max<long long>(0, duration.count());
  const auto pair = [](long long big, const char* big_unit, long long small, const char* small_unit) {
    return small == 0 ? fmt::format("{}{}", big, big_unit) : fmt::format("{}{} {}{}", big, big_unit, small, small_unit);
  };
  if (s < 60) {
    return fmt::format("{}s", s);
  }
  if (s < 3600) {
    return fmt::format("{}m", s / 60);
  }
  if (s < 2 * 86400) {
    return pair(s / 3600, "h", s / 60 % 60, "m");
  }
  // 612000 seconds are 7 days and 2 hours, "7d 2h"; exactly 172800 give "2d", as pair() drops a
  // zero second part.
  return pair(s / 86400, "d", s / 3600 % 24, "h");
}

std::vector<std::string> split_lines(const std::string& text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    // Empty pieces are skipped, so "a\n\nb\n" gives just "a" and "b".
    if (end > start) {
      lines.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return lines;
}

std::string random_hex_id()
{
  std::random_device device;
  // Both bounds are inclusive, matching the 16 digits indexed below.
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += "0123456789abcdef"[digit(device)];
  }
  return id;
}

} // namespace ostrell
