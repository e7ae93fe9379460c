/*
 * Turns a setting's text into lines of age's recipients file, checking each key's form without
 * running age or ssh. parse_recipients() cuts the text into lines and items and hands each to
 * recipient() with its position for the error text. By its beginning a value is refused as a
 * private key, or checked through age_fault() and bech32_checksum_holds(), or through
 * ssh_body_holds() and from_base64(). The first bad one throws, so a caller gets the whole list or
 * nothing.
 */
#include "archive/recipients.hpp"

#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace ostrell::archive {

namespace {

// A character's position here is its 5-bit value: "q" is 0, "p" is 1, "l" is 31. The order must
// stay as it is.
constexpr std::string_view BECH32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view AGE_PREFIX = "age1";
// 32 bytes are 256 bits, which take 52 characters of 5 bits; the checksum adds 6, so 58.
constexpr size_t AGE_DATA = 58; // the characters after "age1": 32 bytes and the checksum
constexpr std::string_view BLANKS = " \t\r";

std::string trimmed(std::string_view text)
{
  const auto from = text.find_first_not_of(BLANKS);
  if (from == std::string_view::npos) {
    return {};
  }
  return std::string(text.substr(from, text.find_last_not_of(BLANKS) - from + 1));
}

// The first characters of a value that is wrong, enough to find it and too few to give away a key.
std::string beginning(const std::string& value, size_t shown = 8)
{
  return "'" + printable(value.substr(0, shown)) + (value.size() > shown ? "...'" : "'");
}

// What is wrong with an "age1..." recipient, or nothing.
std::optional<std::string> age_fault(const std::string& value)
{
  // The caller has already seen the prefix; on a shorter value substr() would throw
  // std::out_of_range.
  const std::string_view data = std::string_view(value).substr(AGE_PREFIX.size());
  if (data.size() != AGE_DATA) {
    return fmt::format("an age recipient is 'age1' and {} characters, this one has {}", AGE_DATA, data.size());
  }
  if (data.find_first_not_of(BECH32) != std::string_view::npos) {
    return fmt::format("an age recipient {} has a character that is not of bech32 (lower case, no b, i, o or 1)",
                       beginning(value));
  }
  if (!bech32_checksum_holds("age", data)) {
    return fmt::format("the age recipient {} has a wrong checksum (a character mistyped or missing)", beginning(value));
  }
  return std::nullopt;
}

// True when the ssh key's body decodes, names its own type (a 4-byte length, then the name) and, for an ed25519 key,
// then holds 32 bytes with their length.
bool ssh_body_holds(const std::string& type, const std::string& body)
{
  const auto bytes = from_base64(body);
  // This size makes the length read at 0 and the comparison of the name stay within the bytes.
  if (!bytes || bytes->size() < 4 + type.size()) {
    return false;
  }
  const auto length_at = [&](size_t at) {
    std::uint32_t length = 0;
    for (size_t i = at; i < at + 4; ++i) {
      // The length is big-endian: the bytes 0, 0, 0, 11 give 11, the size of "ssh-ed25519".
      length = (length << 8) | static_cast<unsigned char>((*bytes)[i]);
    }
    return length;
  };
  if (length_at(0) != type.size() || bytes->compare(4, type.size(), type) != 0) {
    return false;
  }
  const size_t key_at = 4 + type.size();
  // For ed25519 the key's length stands at 4 + 11 = 15, so the whole is 15 + 4 + 32 = 51 bytes.
  // The size is compared first, so that length_at() has its four bytes to read. An ssh-rsa body is
  // checked no further than its type.
  return type != "ssh-ed25519" || (bytes->size() == key_at + 4 + 32 && length_at(key_at) == 32);
}

// One recipient as a line of age's recipients file, or what is wrong with it.
std::string recipient(const std::string& value, const std::string& where)
{
  const auto fail = [&](const std::string& what) { return Error(where + ": " + what); };
  if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7f; })) {
    throw fail("a control character in a recipient");
  }
  // Comes before every message that quotes the value, so that no part of a private key recognised
  // here reaches the error text.
  if (value.starts_with("AGE-SECRET-KEY-") || value.starts_with("-----BEGIN")) {
    throw fail("a private key, not a recipient (give its public key: age-keygen -y, ssh-keygen -y)");
  }
  if (value.starts_with(AGE_PREFIX)) {
    if (const auto fault = age_fault(value)) {
      throw fail(*fault);
    }
    return value;
  }
  const auto type_end = value.find_first_of(BLANKS);
  const std::string type = value.substr(0, type_end);
  if (type != "ssh-ed25519" && type != "ssh-rsa") {
    if (type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-")) {
      throw fail(fmt::format("age takes no ssh keys of type {} (only ssh-ed25519 and ssh-rsa)", beginning(type, 24)));
    }
    throw fail(fmt::format("not an age or ssh recipient ({})", beginning(value)));
  }
  // A value of the type alone has no blank, and substr(npos) would throw std::out_of_range instead
  // of the error below.
  const std::string rest = type_end == std::string::npos ? std::string() : trimmed(value.substr(type_end));
  const auto body_end = rest.find_first_of(BLANKS);
  const std::string body = rest.substr(0, body_end);
  if (body.empty()) {
    throw fail(fmt::format("the {} key has no key after its type", type));
  }
  if (!ssh_body_holds(type, body)) {
    throw fail(fmt::format("the {} key {} does not read as one (its base64 is cut, mistyped or of another type)",
                           type, beginning(body)));
  }
  const std::string comment = body_end == std::string::npos ? std::string() : trimmed(rest.substr(body_end));
  // The parts are joined by single spaces, however many blanks or tabs stood between them.
  return type + " " + body + (comment.empty() ? "" : " " + comment);
}

} // namespace

std::vector<std::string> parse_recipients(const std::string& text)
{
  std::vector<std::string> recipients;
  size_t number = 0;
  // `from` may equal the size, which gives a last, empty line after a final line feed; the clamped
  // `end` then puts `from` past the size and ends the loop.
  for (size_t from = 0; from <= text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string line = trimmed(std::string_view(text).substr(from, end - from));
    from = end + 1;
    ++number;
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    const bool several = line.find(',') != std::string::npos;
    size_t item = 0;
    for (size_t at = 0; at <= line.size();) {
      const size_t comma = std::min(line.find(',', at), line.size());
      const std::string value = trimmed(std::string_view(line).substr(at, comma - at));
      at = comma + 1;
      // Empty items are counted too: in "a,,b" the last is recipient 3, as someone counting commas
      // would find it.
      ++item;
      if (!value.empty()) {
        const std::string where = fmt::format("line {}", number) + (several ? fmt::format(", recipient {}", item) : "");
        recipients.push_back(recipient(value, where));
      }
    }
  }
  return recipients;
}

bool bech32_checksum_holds(std::string_view hrp, std::string_view data)
{
  constexpr std::array<std::uint32_t, 5> generator{0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t check = 1;
  const auto step = [&](std::uint32_t value) {
    // The top 5 of the 30 bits are taken out before the shift drops them; each one set mixes in
    // its generator.
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ value;
    for (size_t i = 0; i < generator.size(); ++i) {
      check ^= ((top >> i) & 1) ? generator[i] : 0;
    }
  };
  // The prefix goes in as the high bits of each character, a zero, then the low five bits: "age"
  // gives 3, 3, 3, 0, 1, 7, 5.
  for (const char c : hrp) {
    step(static_cast<unsigned char>(c) >> 5);
  }
  step(0);
  for (const char c : hrp) {
    step(static_cast<unsigned char>(c) & 31);
  }
  for (const char c : data) {
    const auto value = BECH32.find(c);
    if (value == std::string_view::npos) {
      return false;
    }
    step(static_cast<std::uint32_t>(value));
  }
  // `data` includes its own six checksum characters, and a valid checksum brings the remainder to
  // 1.
  return check == 1;
}

std::optional<std::string> from_base64(std::string_view text)
{
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // With nothing but "=" find_last_not_of() gives npos, and npos + 1 wraps to 0: "====" counts as
  // padding of 4 and is refused.
  const size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  if (text.empty() || text.size() % 4 != 0 || padding > 2) {
    return std::nullopt;
  }
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text.substr(0, text.size() - padding)) {
    const auto value = alphabet.find(c);
    if (value == std::string_view::npos) {
      return std::nullopt;
    }
    // Only the low `count` bits are still to be written; older ones may shift off the top. "TWE="
    // brings in 18 bits, writes "Ma" and leaves 2 bits, which are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

} // namespace ostrell::archive
