/*
 * Weighs the evidence about an archive as plain values, reading no file itself. judge_checksum()
 * takes it in a fixed order and returns at the first refusal, so each step may rely on those
 * before it. The checksum file's text goes through parse_checksum_line(), and hashes are compared
 * in lower case since is_sha256() takes either case.
 */
#include "archive/checksum.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace ostrell::archive {

namespace {

std::string lower(std::string text)
{
  // The lambda takes unsigned char because std::tolower is undefined for a negative char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

} // namespace

bool is_sha256(const std::string& text)
{
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::optional<ChecksumLine> parse_checksum_line(const std::string& text)
{
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  // "HASH  NAME" (text mode) or "HASH *NAME" (binary mode), on one line; blanks before the name as a hand-made
  // line may have them.
  if (line.size() < 66 || line.find('\n') != std::string::npos || (line[64] != ' ' && line[64] != '\t')) {
    // 66 is the shortest line that can hold 64 digits, one blank and a name of one character.
    return std::nullopt;
  }
  size_t from = line.find_first_not_of(" \t", 64);
  if (from != std::string::npos && line[from] == '*') {
    ++from;
  }
  // Tabs are not trimmed from the end above, so a hash and two tabs get here with no name: npos
  // becomes an empty name, refused below.
  ChecksumLine parsed{line.substr(0, 64), from == std::string::npos ? "" : line.substr(from)};
  if (!is_sha256(parsed.hash) || parsed.name.empty()) {
    return std::nullopt;
  }
  parsed.hash = lower(parsed.hash);
  return parsed;
}

ChecksumVerdict judge_checksum(const ChecksumEvidence& evidence)
{
  const std::string actual = lower(evidence.actual);
  if (!is_sha256(actual)) {
    return {false, false, false, "its check gave no checksum of its bytes"};
  }
  // An empty checksum in the manifest counts as none given, not as one that does not read.
  const bool listed = evidence.manifest && !evidence.manifest->empty();
  if (listed && !is_sha256(*evidence.manifest)) {
    return {false, false, false, "the backup run's manifest gives it a checksum that does not read"};
  }
  if (evidence.file) {
    const auto line = parse_checksum_line(*evidence.file);
    if (!line) {
      return {false, false, false, "its checksum file does not read as a line of sha256sum"};
    }
    if (line->name != evidence.archive) {
      return {false, false, false,
              fmt::format("its checksum file is of another archive ({}): the archive and its checksum file were "
                          "swapped for another's",
                          printable(line->name))};
    }
    // The name has matched by now, so a differing hash means damage; only this refusal sets
    // `damaged`.
    if (line->hash != actual) {
      return {false, true, false, "its bytes do not match its checksum file"};
    }
  }
  // A matching checksum file does not settle it: the manifest must agree too.
  if (listed && lower(*evidence.manifest) != actual) {
    return {false, false, false,
            "it does not match the checksum its backup run's manifest gives it: it is not the archive that run wrote"};
  }
  if (evidence.file) {
    return {true, false, false, "checksum matched"};
  }
  if (listed) {
    return {true, false, false, "checksum of its run's manifest matched"};
  }
  if (!evidence.copied) {
    return {true, false, true, ""};
  }
  return {false, false, false,
          "it has no checksum (no checksum file beside it, and no backup run's manifest names it), so it cannot be told "
          "from another archive"};
}

} // namespace ostrell::archive
