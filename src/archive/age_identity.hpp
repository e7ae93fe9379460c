// The age identity that opens encrypted archives (the private keys), read as age reads it before a helper is given
// it, and the public keys it is for, derived by age's and OpenSSH's own tools with the identity on their standard
// input. Nothing here ever shows the identity's text.
#pragma once

#include "util/secret.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::archive {

// What an identity's text holds, or why age would not take it.
struct IdentityKeys {
  size_t age = 0;                   // native keys: "AGE-SECRET-KEY-1..." lines
  std::string ssh;                  // an ssh private key's type: "ssh-ed25519", "ssh-rsa", "ssh" (PKCS #8); else ""
  std::optional<std::string> fault; // why it is not an age identity ("line 2 is ..."), never quoting the text
  bool operator==(const IdentityKeys&) const = default;
};

// The keys of `text` as age's identity files hold them: age secret keys one a line (blank lines and lines starting
// with "#" left out, a line's final "\r" too), or one unencrypted ssh-ed25519 or ssh-rsa private key (PEM, from the
// first byte); anything else, a key protected by a passphrase (which a helper cannot type) and no key at all is a
// fault.
IdentityKeys read_identity(const std::string& text);

// The public keys an identity is for.
struct DerivedRecipients {
  std::vector<std::string> recipients; // "age1...", or "ssh-ed25519 AAAA..." (type and key, no comment)
  std::string missing_tool;            // "age-keygen" or "ssh-keygen" when it is not installed here
  std::optional<std::string> fault;    // why nothing was derived (read_identity()'s fault, or the tool refused it)
};

// The public keys of `identity`: `age-keygen -y` for age keys, `ssh-keygen -y -f /dev/stdin` for an ssh key, each
// reading the identity on its standard input (never in an argument, an environment or a file); the tool's messages
// are never shown (they may quote the key).
DerivedRecipients derive_recipients(const Secret& identity);

// A recipient as compared with another: an age one whole, an ssh one's type and key without its comment.
std::string recipient_key(const std::string& recipient);

// A recipient as a message names it: an age one whole, an ssh one by its type and the last characters of its key.
std::string shown_recipient(const std::string& recipient);

} // namespace ostrell::archive
