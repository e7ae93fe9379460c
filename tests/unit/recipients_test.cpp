// Recipients of encrypted archives: age's and ssh's public keys, one a line or comma-separated.
#include "archive/recipients.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrell;

namespace {

const std::string AGE_A = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";
const std::string AGE_B = "age1lggyhqrw2nlhcxprm67z43rta597azn8gknawjehu9d9dl0jq3yqqvfafg";
const std::string ED25519 = "AAAAC3NzaC1lZDI1NTE5AAAAIGHW/R9v4lqUdIe/bE6ipwxOFrLMziIvHXlCaOL+Cdij";
const std::string RSA =
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCw8qoHVgY5m6cZIAIjLtTk/QP6YPBimqqA/96nzBjBf1EjXoerNr6qCD5HG3to"
    "Wm6Uo+L7AkPqNvQeFnZK3ZBYYWaOJArPJi5uBRctUi227ygvciZ8JGk4+Wrz1LqEPSxXCxDLI91eTuCFurtQSkSf9Xtm"
    "r8DCVMGrCvkxF+RHcC0X6e61EXbIeu5VRk4R2PqMe2SQYf/bizgypcNDTinSzrmPEhYprD8uKJXraKl4dcRkhZe7NrL+"
    "mT87HR5qIvcmtd9MWAEdhcvPflHkxeV3K/RCPJXriY0ophAnfGN48LTb44YF6wei3mlHpnbaenjOJ5e8eK3VYzvbB4nX"
    "NnXt";

} // namespace

TEST(Recipients, AgeAndSshKeysAreRead)
{
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    V recipients;
  } cases[] = {
      {AGE_A, {AGE_A}},
      {"  " + AGE_A + "  \r\n", {AGE_A}},
      {AGE_A + "," + AGE_B, {AGE_A, AGE_B}},
      {AGE_A + " , " + AGE_B + ",", {AGE_A, AGE_B}},
      {"# the operators\n\n" + AGE_A + "\r\n  # the vault\n" + AGE_B + "\n", {AGE_A, AGE_B}},
      {"ssh-ed25519 " + ED25519, {"ssh-ed25519 " + ED25519}},
      {"ssh-ed25519\t" + ED25519 + "   ops@backup host  ", {"ssh-ed25519 " + ED25519 + " ops@backup host"}},
      {"ssh-rsa " + RSA + " ops\n" + AGE_A, {"ssh-rsa " + RSA + " ops", AGE_A}},
      {AGE_A + ", ssh-ed25519 " + ED25519 + " ops", {AGE_A, "ssh-ed25519 " + ED25519 + " ops"}},
      {"", {}},
      {"\n \n# none yet\n,\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::parse_recipients(c.text), c.recipients) << c.text;
  }
}

TEST(Recipients, AMalformedOneIsNamedByItsLineAndNotShownWhole)
{
  std::string mistyped = AGE_A;
  mistyped[20] = mistyped[20] == 'q' ? 'p' : 'q';
  std::string upper = AGE_A;
  upper[30] = 'Q';
  const struct {
    std::string text;
    std::string message;
    std::string hidden; // a part of the value the message never shows
  } cases[] = {
      {"# keys\n\nnot-a-key-at-all", "line 3: not an age or ssh recipient ('not-a-ke...')", "at-all"},
      {AGE_A + "\n#\n\nage1 x", "line 4: an age recipient is 'age1' and 58 characters, this one has 2", ""},
      {AGE_A.substr(0, 61), "line 1: an age recipient is 'age1' and 58 characters, this one has 57", AGE_A.substr(8)},
      {mistyped, "line 1: the age recipient 'age1ql3z...' has a wrong checksum", mistyped.substr(8)},
      {upper, "line 1: an age recipient 'age1ql3z...' has a character that is not of bech32", upper.substr(8)},
      {"AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS",
       "line 1: a private key, not a recipient", "SECRET-KEY-1Q"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=", "line 1: a private key", "b3Bl"},
      {AGE_A + ", ssh-dss AAAAB3NzaC1kc3M=", "line 1, recipient 2: age takes no ssh keys of type 'ssh-dss'", ""},
      {"ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY=",
       "line 1: age takes no ssh keys of type 'ecdsa-sha2-nistp256'", "AAAAE2Vj"},
      {"ssh-ed25519", "line 1: the ssh-ed25519 key has no key after its type", ""},
      {"ssh-ed25519 " + RSA, "line 1: the ssh-ed25519 key 'AAAAB3Nz...' does not read as one", RSA.substr(8, 20)},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAH3h4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=",
       "line 1: the ssh-ed25519 key 'AAAAC3Nz...' does not read as one", "eHh4"},
      {"ssh-ed25519 " + ED25519.substr(1), "line 1: the ssh-ed25519 key 'AAAC3Nza...' does not read", "lZDI1"},
      {"ssh-rsa AAAA$$$$ ops", "line 1: the ssh-rsa key 'AAAA$$$$' does not read as one", ""},
      {AGE_A + "\x1b[31m", "line 1: a control character in a recipient", AGE_A.substr(8)},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(archive::parse_recipients(c.text)) << c.text;
      continue;
    }
    try {
      archive::parse_recipients(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      if (!c.hidden.empty()) {
        EXPECT_EQ(message.find(c.hidden), std::string::npos) << message;
      }
    }
  }
}
