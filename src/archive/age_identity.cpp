/*
 * Takes an age identity's text, decides what kind of key it holds or why it is refused, and
 * derives its public keys with an outside tool. A text that starts as PEM goes through ssh_key(),
 * which looks inside the OpenSSH form and judges the other forms by their label; other texts are
 * checked line by line as age secret keys. derive_recipients() runs a tool only when that reading
 * found no fault, and picks the tool by whether an ssh type was set. Fault messages give line
 * numbers, lengths and shortened type labels in place of key data.
 */
#include "archive/age_identity.hpp"

#include "archive/recipients.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace ostrell::archive {

namespace {

constexpr std::string_view AGE_KEY_PREFIX = "AGE-SECRET-KEY-1";
// In bech32 a character carries 5 bits: 32 bytes are 256 bits, so 52 characters, and the checksum
// adds 6, which makes 58.
constexpr size_t AGE_KEY_DATA = 58; // the characters after the prefix: 32 bytes and the checksum
constexpr std::string_view BECH32_UPPER = "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L";
// The length is given because the magic ends in a NUL byte: built from the literal alone, the view
// would stop at 14 characters.
constexpr std::string_view OPENSSH_MAGIC{"openssh-key-v1\0", 15};

const std::string PASSPHRASE = "an ssh private key protected by a passphrase, which no helper can type (keep a copy "
                               "without it for the restores: ssh-keygen -p -N '' -f COPY)";

// The lines of `text`, each without its final "\r" (as age's line reader gives them).
std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> lines;
  // A final newline adds no empty line, but one in the middle counts: "a\n\nb\n" gives "a", "" and
  // "b". This keeps line numbers true for the messages.
  for (size_t from = 0; from < text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size());
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    from = end + 1;
  }
  return lines;
}

// What is wrong with one line of an age identity file (number `number`), or nothing for a secret key.
std::optional<std::string> age_line_fault(const std::string& line, size_t number)
{
  const std::string where = fmt::format("line {}", number);
  // front() needs a line that is not empty, which read_identity() ensures. The particular mistakes
  // are tested before the general prefix test, which would otherwise catch them with a less
  // helpful message.
  if (line.front() == ' ' || line.front() == '\t') {
    return where + " begins with a blank, which age does not read";
  }
  if (line.starts_with("-----BEGIN")) {
    return where + " begins a private key in PEM form, which age reads only from the first byte, with nothing before "
                   "it";
  }
  if (line.starts_with("AGE-PLUGIN-")) {
    return where + " is an age plugin's identity, and the helper image has no age plugin";
  }
  if (line.starts_with("age1") || line.starts_with("ssh-")) {
    return where + " is a public key (a recipient), not the private key that opens the archives";
  }
  if (!line.starts_with(AGE_KEY_PREFIX)) {
    return where + " is neither a comment nor an age secret key (AGE-SECRET-KEY-1...)";
  }
  const std::string_view data = std::string_view(line).substr(AGE_KEY_PREFIX.size());
  if (data.size() != AGE_KEY_DATA) {
    return fmt::format("{}: an age secret key is AGE-SECRET-KEY-1 and {} characters, this one has {}", where,
                       AGE_KEY_DATA, data.size());
  }
  if (data.find_first_not_of(BECH32_UPPER) != std::string_view::npos) {
    return where + ": the age secret key has a character that is not of bech32 (upper case, no B, I, O or 1)";
  }
  // The checksum is computed over the lower case form. The case had to be checked first, since
  // lowering would hide a mixed-case key. The "1" that ends AGE_KEY_PREFIX is bech32's separator
  // and so is not part of the name passed here.
  std::string lower(data);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!bech32_checksum_holds("age-secret-key-", lower)) {
    return where + ": the age secret key has a wrong checksum (a character mistyped or missing)";
  }
  return std::nullopt;
}

// Reads the ssh-style string (a 4-byte big-endian length, then the bytes) at `at` of `bytes`; nothing past the end.
std::optional<std::string> ssh_string(const std::string& bytes, size_t& at)
{
  if (bytes.size() < at + 4) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  for (size_t i = at; i < at + 4; ++i) {
    length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  }
  at += 4;
  // Subtracting cannot wrap, as the test above ensures that `at` is within the bytes; a length
  // read from the file may be as large as 4294967295. For the bytes 0 0 0 4 "none" the value is
  // "none" and `at` moves on by 8.
  if (bytes.size() - at < length) {
    return std::nullopt;
  }
  std::string value = bytes.substr(at, length);
  at += length;
  return value;
}

// The key of an OpenSSH private key file's body (its base64 decoded): its type, or its fault.
IdentityKeys openssh_key(const std::string& body)
{
  IdentityKeys keys;
  const auto bytes = from_base64(body);
  if (!bytes || !bytes->starts_with(OPENSSH_MAGIC)) {
    keys.fault = "the ssh private key does not read as one (cut short or mistyped)";
    return keys;
  }
  size_t at = OPENSSH_MAGIC.size();
  const auto cipher = ssh_string(*bytes, at);
  const auto kdf = ssh_string(*bytes, at);
  const auto options = ssh_string(*bytes, at);
  // This may step past the end of a short file; the next ssh_string() then returns nothing, so no
  // check is needed here.
  at += 4; // the number of keys
  const auto blob = ssh_string(*bytes, at);
  size_t in_blob = 0;
  // The public key blob begins with its own type string and is not encrypted, so the type can be
  // read without touching the private part.
  const auto type = blob ? ssh_string(*blob, in_blob) : std::nullopt;
  // Reads go on after a failed one, so no value may be used before all of them are tested here.
  if (!cipher || !kdf || !options || !type) {
    keys.fault = "the ssh private key does not read as one (cut short or mistyped)";
  } else if (*cipher != "none") {
    keys.fault = PASSPHRASE;
  } else if (*type != "ssh-ed25519" && *type != "ssh-rsa") {
    keys.fault = fmt::format("an ssh private key of type {}, which age does not take (only ssh-ed25519 and ssh-rsa)",
                             printable(type->substr(0, 40)));
  } else {
    keys.ssh = *type;
  }
  return keys;
}

// The key of a PEM block that starts the text: OpenSSH's own form, PKCS #1 RSA or PKCS #8.
IdentityKeys ssh_key(const std::vector<std::string>& lines)
{
  IdentityKeys keys;
  const std::string& first = lines.front();
  // "-----BEGIN " is 11 characters and the closing dashes are 5, hence 16: a first line of 31
  // characters with "RSA PRIVATE KEY" leaves 15. The size test keeps the subtraction from
  // wrapping.
  const std::string label = first.size() > 15 && first.ends_with("-----") ? first.substr(11, first.size() - 16) : "";
  const auto end = std::find(lines.begin(), lines.end(), "-----END " + label + "-----");
  if (label.empty() || end == lines.end()) {
    keys.fault = "it begins as a PEM key (-----BEGIN) but does not read as one (cut short or mistyped)";
    return keys;
  }
  std::string body;
  bool encrypted = false;
  for (auto line = lines.begin() + 1; line != end; ++line) {
    encrypted = encrypted || (line->starts_with("Proc-Type:") && line->find("ENCRYPTED") != std::string::npos);
    // Base64 has no colon, so a line with one is a header such as Proc-Type and must stay out of
    // the body.
    if (line->find(':') == std::string::npos) {
      body += *line;
    }
  }
  if (label == "OPENSSH PRIVATE KEY") {
    return openssh_key(body);
  }
  // From here on the label and the Proc-Type header decide alone; the body is not decoded, and
  // damage in it shows only when the tool reads the key.
  if (label == "ENCRYPTED PRIVATE KEY" || encrypted) {
    keys.fault = PASSPHRASE;
  } else if (label == "RSA PRIVATE KEY") {
    keys.ssh = "ssh-rsa";
  } else if (label == "PRIVATE KEY") {
    // This label does not name the algorithm, so a general type is set; derive_recipients() needs
    // only that it is not empty.
    keys.ssh = "ssh";
  } else if (label.ends_with("PRIVATE KEY")) {
    keys.fault = fmt::format("a private key of the kind {}, which age does not take (only ssh-ed25519 and ssh-rsa)",
                             printable(label.substr(0, 40)));
  } else {
    keys.fault = fmt::format("a PEM block of the kind {}, not a private key", printable(label.substr(0, 40)));
  }
  return keys;
}

// The lines of a tool's standard output that are recipients: type and key of each ssh one.
std::vector<std::string> recipients_in(const std::string& out)
{
  std::vector<std::string> found;
  for (const auto& line : lines_of(out)) {
    if (line.starts_with("age1") || line.starts_with("ssh-")) {
      found.push_back(recipient_key(line));
    }
  }
  return found;
}

} // namespace

IdentityKeys read_identity(const std::string& text)
{
  IdentityKeys keys;
  const auto lines = lines_of(text);
  if (text.starts_with("-----BEGIN")) {
    return ssh_key(lines);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    // The number counts blank and comment lines too, so it matches what an editor shows. The first
    // fault ends the reading and resets the count, so a result with a fault reports no keys.
    if (auto fault = age_line_fault(line, i + 1)) {
      keys.fault = std::move(fault);
      keys.age = 0;
      return keys;
    }
    ++keys.age;
  }
  if (keys.age == 0) {
    keys.fault = "it holds no key, only comments and blank lines";
  }
  return keys;
}

DerivedRecipients derive_recipients(const Secret& identity)
{
  DerivedRecipients derived;
  const IdentityKeys keys = read_identity(identity.reveal());
  if (keys.fault) {
    derived.fault = keys.fault;
    return derived;
  }
  const bool ssh = !keys.ssh.empty();
  const std::vector<std::string> argv = ssh ? std::vector<std::string>{"ssh-keygen", "-y", "-P", "", "-f", "/dev/stdin"}
                                            : std::vector<std::string>{"age-keygen", "-y"};
  ProcessOptions options;
  options.input = identity.reveal();
  ProcessResult result;
  try {
    result = run_process(argv, options);
  } catch (const CommandNotFound&) {
    // A missing tool is not a fault of the identity: `fault` stays empty, so callers have to look
    // at both fields.
    derived.missing_tool = argv.front();
    return derived;
  }
  derived.recipients = recipients_in(result.out);
  // A failed tool may already have printed some lines; they are dropped, so recipients and a fault
  // are not returned together.
  if (result.status != 0 || derived.recipients.empty()) {
    derived.recipients.clear();
    derived.fault = fmt::format("{} -y does not read it as a private key", argv.front());
  }
  return derived;
}

std::string recipient_key(const std::string& recipient)
{
  if (!recipient.starts_with("ssh-")) {
    return recipient;
  }
  const auto type_end = recipient.find(' ');
  // Without a second space key_end is npos and the whole text is kept; "ssh-rsa AAAA laptop"
  // becomes "ssh-rsa AAAA".
  const auto key_end = type_end == std::string::npos ? std::string::npos : recipient.find(' ', type_end + 1);
  return recipient.substr(0, key_end);
}

std::string shown_recipient(const std::string& recipient)
{
  const std::string key = recipient_key(recipient);
  const auto type_end = key.find(' ');
  // The short form puts 16 characters after the type (" ..." and 12 of the key), so anything
  // shorter than that is shown whole.
  if (!key.starts_with("ssh-") || type_end == std::string::npos || key.size() - type_end < 16) {
    return key;
  }
  return key.substr(0, type_end) + " ..." + key.substr(key.size() - 12);
}

} // namespace ostrell::archive
