// The public keys an encrypted archive is made for: age's own ("age1...") and ssh's ("ssh-ed25519", "ssh-rsa"),
// read from a setting's text before anything runs, so that a malformed one stops nothing.
#pragma once

#include <string>
#include <vector>

namespace ostrell::archive {

// The recipients of `text`: one a line or several comma-separated, blank lines and lines starting with "#" left out,
// each as a line of age's recipients file ("age1" and 58 bech32 characters with a valid checksum, or "ssh-ed25519"
// or "ssh-rsa", a base64 key of that type and the comment, if any); empty when it names none. Throws Error naming
// the line and what is wrong, with no more of the value than a short beginning.
std::vector<std::string> parse_recipients(const std::string& text);

} // namespace ostrell::archive
