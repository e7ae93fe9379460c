// The public keys an encrypted archive is made for: age's own ("age1...") and ssh's ("ssh-ed25519", "ssh-rsa"),
// read from a setting's text before anything runs, so that a malformed one stops nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::archive {

// The recipients of `text`: one a line or several comma-separated, blank lines and lines starting with "#" left out,
// each as a line of age's recipients file ("age1" and 58 bech32 characters with a valid checksum, or "ssh-ed25519"
// or "ssh-rsa", a base64 key of that type and the comment, if any); empty when it names none. Throws Error naming
// the line and what is wrong, with no more of the value than a short beginning.
std::vector<std::string> parse_recipients(const std::string& text);

// True when `data` (bech32 characters after the "1", lower case) ends in the valid BIP 173 checksum of the
// human-readable part `hrp` ("age" for a recipient, "age-secret-key-" for an identity).
bool bech32_checksum_holds(std::string_view hrp, std::string_view data);

// The bytes of standard base64 with padding, or nothing when `text` is not that.
std::optional<std::string> from_base64(std::string_view text);

} // namespace ostrell::archive
