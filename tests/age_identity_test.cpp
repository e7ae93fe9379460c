// The public keys of an age identity, derived by age-keygen and ssh-keygen themselves: of keys made here, of text
// they refuse, and where the tool is not installed; the identity never stands in an argument list.
#include "archive/age_identity.hpp"
#include "support/support.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace ostrell;
using testing_support::must_run;
using testing_support::TempDir;

namespace {

std::string read_text(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string first_line(const std::string& text)
{
  return text.substr(0, text.find('\n'));
}

} // namespace

TEST(DeriveRecipients, EachKindOfKeyGivesItsPublicKey)
{
  const TempDir dir;
  const std::string age = (dir.path() / "age.txt").string();
  const std::string age2 = (dir.path() / "age2.txt").string();
  must_run({"age-keygen", "-o", age});
  must_run({"age-keygen", "-o", age2});
  const std::string ed = (dir.path() / "ed").string();
  const std::string rsa = (dir.path() / "rsa").string();
  const std::string pem = (dir.path() / "pem").string();
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ops@here", "-f", ed});
  must_run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa});
  must_run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", pem});
  const auto public_of = [](const std::string& file) {
    return archive::recipient_key(first_line(read_text(file + ".pub")));
  };
  const std::string age_public = first_line(must_run({"age-keygen", "-y", age}).out);
  const std::string age2_public = first_line(must_run({"age-keygen", "-y", age2}).out);
  const struct {
    std::string name, identity;
    std::vector<std::string> recipients;
  } cases[] = {
      {"an age key", read_text(age), {age_public}},
      {"two age keys", read_text(age) + read_text(age2), {age_public, age2_public}},
      {"ssh-ed25519", read_text(ed), {public_of(ed)}},
      {"ssh-rsa", read_text(rsa), {public_of(rsa)}},
      {"ssh-rsa in PEM", read_text(pem), {public_of(pem)}},
  };
  for (const auto& c : cases) {
    const auto derived = archive::derive_recipients(Secret(c.identity));
    EXPECT_EQ(derived.recipients, c.recipients) << c.name;
    EXPECT_FALSE(derived.fault) << c.name << ": " << *derived.fault;
    EXPECT_EQ(derived.missing_tool, "") << c.name;
  }
}

TEST(DeriveRecipients, WhatTheToolsRefuseOrLackIsSaidWithoutTheKey)
{
  const TempDir dir;
  const std::string age = (dir.path() / "age.txt").string();
  must_run({"age-keygen", "-o", age});
  const std::string key = read_text(age);
  // A PKCS #8 block that reads as one to the eye but holds no key.
  const std::string hollow = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  const auto derived = archive::derive_recipients(Secret(hollow));
  EXPECT_TRUE(derived.recipients.empty());
  EXPECT_EQ(derived.fault.value_or(""), "ssh-keygen -y does not read it as a private key");
  const auto junk = archive::derive_recipients(Secret("not a key"));
  EXPECT_EQ(junk.fault.value_or(""), "line 1 is neither a comment nor an age secret key (AGE-SECRET-KEY-1...)");
  // Without age-keygen on the search path: the tool is named, nothing derived.
  const testing_support::EnvOverride path({{"PATH", dir.path().string()}});
  const auto missing = archive::derive_recipients(Secret(key));
  EXPECT_EQ(missing.missing_tool, "age-keygen");
  EXPECT_TRUE(missing.recipients.empty());
  EXPECT_FALSE(missing.fault);
}
