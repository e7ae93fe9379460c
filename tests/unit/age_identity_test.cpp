// The age identity as age reads it: its keys, or why it is not an age identity (never quoting it), and how its
// public keys are compared and named.
#include "archive/age_identity.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ostrell;

namespace {

// Keys made for these tests alone (age-keygen, ssh-keygen), never used elsewhere.
const std::string AGE_KEY = "AGE-SECRET-KEY-1E3WDJ3WUEUV0GG3YDZALVCX2WZQVTX3PNEPCZL9QP22FDDY745YQ80869M";
const std::string AGE_KEY_2 = "AGE-SECRET-KEY-15D7NR9F678WQHY7V6NCEHFE70GZ7A590PQ6FPKLS79DDYSXMYQ2QA9AMEX";
const std::string ED25519 = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                            "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                            "QyNTUxOQAAACB5eV77qWrezhIBvCQQxYTHSJ/fuv4yfhUvYg6f4NeFpgAAAIhMd0lpTHdJ\n"
                            "aQAAAAtzc2gtZWQyNTUxOQAAACB5eV77qWrezhIBvCQQxYTHSJ/fuv4yfhUvYg6f4NeFpg\n"
                            "AAAEDSRGth2VDoCLIEBcJk+5Ebcq76YbB+UGpPssI+WCRoUHl5Xvupat7OEgG8JBDFhMdI\n"
                            "n9+6/jJ+FS9iDp/g14WmAAAABW9wc0B4\n"
                            "-----END OPENSSH PRIVATE KEY-----\n";
const std::string ED25519_WITH_PASSPHRASE = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                            "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABD8BQR16Z\n"
                                            "JeenWETz2Vjar0AAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIFdzqlypHUEIAKAm\n"
                                            "jd17P6UbL59+0DLeh8/jQ6XlxGzVAAAAkHB0csSA8oCjUo1BZ+qYO4vYWMHfCyJliUO1fR\n"
                                            "pk1bBSyIAW0MLhuJa2mwk6TNPf7ysz328DmvdW2bjmb92boScbSEsRNChDQEypinPFG50J\n"
                                            "LepRvE7PRbPonuuCnkFN6WUf653kqjdTEzUgeW+st4l5jBtYKJkcg/jFrSwSqDFBDWsBwP\n"
                                            "67uZrG/NiiqRXJ3g==\n"
                                            "-----END OPENSSH PRIVATE KEY-----\n";
const std::string ECDSA = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                          "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAaAAAABNlY2RzYS\n"
                          "1zaGEyLW5pc3RwMjU2AAAACG5pc3RwMjU2AAAAQQRTbKXZAVyCOCYnld+gvKY6ZLoqYqoG\n"
                          "Al8DxvdZpMmh0Tm+CJfZ8GNC8hiHEXu2U/SMNkeI/Nypf71UcbhOSP1tAAAAoEMU3JZDFN\n"
                          "yWAAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFNspdkBXII4JieV\n"
                          "36C8pjpkuipiqgYCXwPG91mkyaHROb4Il9nwY0LyGIcRe7ZT9Iw2R4j83Kl/vVRxuE5I/W\n"
                          "0AAAAgHdybIFAjmljtBH3q46hxmSv4+cu2y27aqVuPb9YnVkQAAAAHcm9vdEB2bQE=\n"
                          "-----END OPENSSH PRIVATE KEY-----\n";

} // namespace

TEST(AgeIdentity, TheKeysAgeReads)
{
  using archive::IdentityKeys;
  const struct {
    std::string name, text;
    IdentityKeys keys;
  } cases[] = {
      {"one key", AGE_KEY, {1, "", std::nullopt}},
      {"age-keygen's file", "# created: 2027-01-05T02:52:54Z\n# public key: age1u2fy4gux8xzk\n" + AGE_KEY + "\n",
       {1, "", std::nullopt}},
      {"two keys, CRLF and blank lines", "\n" + AGE_KEY + "\r\n\r\n# old\n" + AGE_KEY_2 + "\n", {2, "", std::nullopt}},
      {"an ssh-ed25519 key", ED25519, {0, "ssh-ed25519", std::nullopt}},
      {"an RSA key in PEM", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAp6Z1\n-----END RSA PRIVATE KEY-----\n",
       {0, "ssh-rsa", std::nullopt}},
      {"a PKCS #8 key", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n-----END PRIVATE KEY-----\n",
       {0, "ssh", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::read_identity(c.text), c.keys) << c.name;
  }
}

TEST(AgeIdentity, AnythingElseIsNotAnAgeIdentityAndIsNotQuoted)
{
  std::string mistyped = AGE_KEY;
  mistyped[30] = mistyped[30] == 'Q' ? 'P' : 'Q';
  std::string cut_ssh = ED25519;
  cut_ssh.erase(cut_ssh.find("-----END"));
  const struct {
    std::string name, text, fault;
  } cases[] = {
      {"plain text", "not a key", "line 1 is neither a comment nor an age secret key (AGE-SECRET-KEY-1...)"},
      {"nothing but comments", "# public key: age1u2fy\n\n", "it holds no key, only comments and blank lines"},
      {"empty", "", "it holds no key, only comments and blank lines"},
      {"a recipient", "age1u2fy4gux8xzkq484j8qylscp6kmy292vavp5uuwrjqsyehzaweys8aruk8\n",
       "line 1 is a public key (a recipient), not the private key that opens the archives"},
      {"an ssh public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHl5 ops@x\n",
       "line 1 is a public key (a recipient), not the private key that opens the archives"},
      {"a good key after a bad line", "# mine\nnot a key\n" + AGE_KEY,
       "line 2 is neither a comment nor an age secret key (AGE-SECRET-KEY-1...)"},
      {"a blank before the key", "  " + AGE_KEY, "line 1 begins with a blank, which age does not read"},
      {"lower case", "age-secret-key-1e3wdj3wueuv0gg3ydzalvcx2wzqvtx3pnepczl9qp22fddy745yq80869m",
       "line 1 is neither a comment nor an age secret key (AGE-SECRET-KEY-1...)"},
      {"cut short", AGE_KEY.substr(0, 60),
       "line 1: an age secret key is AGE-SECRET-KEY-1 and 58 characters, this one has 44"},
      {"a character mistyped", mistyped,
       "line 1: the age secret key has a wrong checksum (a character mistyped or missing)"},
      {"not bech32", AGE_KEY.substr(0, 20) + "B" + AGE_KEY.substr(21),
       "line 1: the age secret key has a character that is not of bech32 (upper case, no B, I, O or 1)"},
      {"a plugin", "AGE-PLUGIN-YUBIKEY-1QQQQ", "line 1 is an age plugin's identity, and the helper image has no age plugin"},
      {"an ssh key after a blank line", "\n" + ED25519,
       "line 2 begins a private key in PEM form, which age reads only from the first byte, with nothing before it"},
      {"an ssh key under a passphrase", ED25519_WITH_PASSPHRASE,
       "an ssh private key protected by a passphrase, which no helper can type (keep a copy without it for the "
       "restores: ssh-keygen -p -N '' -f COPY)"},
      {"an RSA key under a passphrase",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nMIIE\n"
       "-----END RSA PRIVATE KEY-----\n",
       "an ssh private key protected by a passphrase, which no helper can type (keep a copy without it for the "
       "restores: ssh-keygen -p -N '' -f COPY)"},
      {"an ecdsa key", ECDSA,
       "an ssh private key of type ecdsa-sha2-nistp256, which age does not take (only ssh-ed25519 and ssh-rsa)"},
      {"an EC key in PEM", "-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n",
       "a private key of the kind EC PRIVATE KEY, which age does not take (only ssh-ed25519 and ssh-rsa)"},
      {"a certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       "a PEM block of the kind CERTIFICATE, not a private key"},
      {"an ssh key cut short", cut_ssh,
       "it begins as a PEM key (-----BEGIN) but does not read as one (cut short or mistyped)"},
      {"an ssh key mistyped", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNz!\n-----END OPENSSH PRIVATE KEY-----\n",
       "the ssh private key does not read as one (cut short or mistyped)"},
  };
  for (const auto& c : cases) {
    const auto keys = archive::read_identity(c.text);
    EXPECT_EQ(keys.fault.value_or("(no fault)"), c.fault) << c.name;
    EXPECT_EQ(keys.age, 0u) << c.name;
    EXPECT_EQ(keys.ssh, "") << c.name;
    for (const auto& key : {AGE_KEY.substr(16, 20), std::string("b3BlbnNzaC1rZXkt"), std::string("not a key")}) {
      EXPECT_EQ(c.fault.find(key), std::string::npos) << c.name << ": the fault quotes the identity";
    }
  }
}

TEST(AgeIdentity, RecipientsAreComparedWithoutTheirCommentAndNamedShort)
{
  const std::string age = "age1u2fy4gux8xzkq484j8qylscp6kmy292vavp5uuwrjqsyehzaweys8aruk8";
  const std::string ssh = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHl5Xvupat7OEgG8JBDFhMdIn9+6/jJ+FS9iDp/g14Wm";
  EXPECT_EQ(archive::recipient_key(age), age);
  EXPECT_EQ(archive::recipient_key(ssh + " ops@x"), ssh);
  EXPECT_EQ(archive::recipient_key(ssh), ssh);
  EXPECT_EQ(archive::shown_recipient(age), age);
  EXPECT_EQ(archive::shown_recipient(ssh + " ops@x"), "ssh-ed25519 ...FS9iDp/g14Wm");
}
