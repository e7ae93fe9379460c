// The Vault client against the project's Vault test server, over HTTP and HTTPS.
#include "util/errors.hpp"
#include "support/support.hpp"
#include "settings.hpp"
#include "vault.hpp"

#include <gtest/gtest.h>

using namespace ostrell;
using testing_support::EnvOverride;
using testing_support::VaultServer;

namespace {

// Each list under "secrets" holds the versions of one secret, oldest first, so the last entry is
// the latest: "docker/backup" must yield "p@ss word", not "old-secret". The token "no-read" is
// known to the server but may not read secrets, while "bad", used below, is absent here and so is
// refused.
const char* const state = R"({
  "tokens": {"good": {}, "no-read": {"read": false}},
  "secrets": {
    "docker/backup": [{"data": {"password": "old-secret"}}, {"data": {"password": "p@ss word", "value": "v2"}}],
    "app/deleted": [{"data": {"password": "older"}}, {"data": {"password": "newest"}, "deleted": true}],
    "app/destroyed": [{"data": {"password": "gone"}, "destroyed": true}],
    "app/nofield": [{"data": {"user": "x"}}]
  }})";

// Turns an expected Error into its message so that tests can search the text. An exception of
// another type passes through and fails the test. If nothing is thrown, the result "no failure"
// lacks the text searched for, so the check fails and prints it.
std::string failure_of(const std::function<void()>& action)
{
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

// Baseline that keeps Vault variables set on the developer's machine from changing the results.
// Tests copy it and fill in just the entries they need.
const std::map<std::string, std::optional<std::string>> no_tls_env{
    {"VAULT_CACERT", std::nullopt}, {"VAULT_CAPATH", std::nullopt},     {"VAULT_SKIP_VERIFY", std::nullopt},
    {"VAULT_NAMESPACE", std::nullopt}, {"VAULT_CLIENT_CERT", std::nullopt}, {"VAULT_CLIENT_KEY", std::nullopt}};

// A client with the TLS settings that start-up reads from the present environment.
vault::Client client_for(const std::string& address, const std::string& token)
{
  return vault::make_client(address, token, settings_from_environment().vault);
}

} // namespace

TEST(Vault, TokenCheckTellsAcceptedFromRefused)
{
  // Must be in place before client_for runs, since the settings are read from the environment at
  // that call.
  EnvOverride env(no_tls_env);
  VaultServer server(state);
  EXPECT_TRUE(vault::token_accepted(client_for(server.address(), "good")));
  EXPECT_FALSE(vault::token_accepted(client_for(server.address(), "bad")));
  EXPECT_FALSE(vault::token_accepted(client_for(server.address(), "")));

  VaultServer old_server(state, {"--old-empty-token"});
  EXPECT_FALSE(vault::token_accepted(client_for(old_server.address(), "")));

  // A refused token gives false, but a server that cannot answer the question must raise an Error
  // carrying the status and the server's reason.
  VaultServer sealed(state, {"--sealed"});
  const auto sealed_failure = failure_of([&] { vault::token_accepted(client_for(sealed.address(), "good")); });
  EXPECT_NE(sealed_failure.find("503"), std::string::npos) << sealed_failure;
  EXPECT_NE(sealed_failure.find("Vault is sealed"), std::string::npos) << sealed_failure;
}

TEST(Vault, UnreachableServerNamesAddressAndCause)
{
  EnvOverride env(no_tls_env);
  // Relies on nothing listening on this loopback port, so the connection itself fails.
  const auto failure = failure_of([] { vault::token_accepted(client_for("http://127.0.0.1:9", "good")); });
  EXPECT_NE(failure.find("http://127.0.0.1:9"), std::string::npos) << failure;
  EXPECT_NE(failure.find("unreachable"), std::string::npos) << failure;
}

TEST(Vault, SecretReadsLatestVersionAndSaysWhyItFailed)
{
  EnvOverride env(no_tls_env);
  VaultServer server(state);
  // The extra slash checks that an address ending in one still leads to the right request path.
  const auto client = client_for(server.address() + "/", "good");
  EXPECT_EQ(vault::get_secret(client, "docker/backup", "password"), "p@ss word");
  EXPECT_EQ(vault::get_secret(client, "docker/backup"), "v2") << "the field defaults to \"value\"";

  // Each expected text is a part of the message, not all of it. For "app/deleted" the older
  // version is still intact, yet the read must fail instead of falling back to "older".
  struct Case {
    std::string path, field, token, expected;
  } cases[] = {
    {"app/deleted", "password", "good", "latest version of the Vault secret secret/app/deleted is deleted"},
    {"app/destroyed", "password", "good", "is destroyed"},
    {"app/nofield", "password", "good", "has no field \"password\""},
    {"app/missing", "password", "good", "there is no Vault secret secret/app/missing"},
    {"docker/backup", "password", "no-read", "access to the Vault secret secret/docker/backup is denied"},
  };
  for (const auto& c : cases) {
    const auto failure =
        failure_of([&] { vault::get_secret(client_for(server.address(), c.token), c.path, c.field); });
    EXPECT_NE(failure.find(c.expected), std::string::npos) << c.path << ": " << failure;
    // This is a plain substring search, so a path or field name containing "good" would fail here
    // even without a leak.
    EXPECT_EQ(failure.find(c.token), std::string::npos) << "the token must not appear: " << failure;
  }
}

TEST(Vault, HttpsVerifiesAgainstTheGivenCa)
{
  testing_support::TempDir dir;
  const auto ca = testing_support::make_test_ca(dir.path());
  const VaultServer::Tls tls{ca.server_cert, ca.server_key};
  VaultServer server(state, {}, &tls);
  // Stops the test at once if the server is not on HTTPS, because the certificate checks below
  // would then prove nothing.
  ASSERT_EQ(server.address().rfind("https://", 0), 0u);
  {
    // Each block changes its own copy of the baseline, and its override ends with the block, so no
    // CA setting carries over to the next.
    auto env_map = no_tls_env;
    env_map["VAULT_CACERT"] = ca.ca_cert;
    EnvOverride env(env_map);
    EXPECT_EQ(vault::get_secret(client_for(server.address(), "good"), "docker/backup", "password"), "p@ss word");
  }
  {
    auto env_map = no_tls_env;
    env_map["VAULT_CAPATH"] = dir.path().string() + "/capath";
    std::filesystem::create_directories(dir.path() / "capath");
    // A CA folder needs OpenSSL's hash names.
    const auto hash = testing_support::must_run({"openssl", "x509", "-hash", "-noout", "-in", ca.ca_cert}).out;
    // The command's output ends in a newline, which is cut off before the suffix is added:
    // "1a2b3c4d\n" becomes "1a2b3c4d.0". OpenSSL looks for this name, where 0 marks the first
    // certificate with that hash.
    std::filesystem::copy_file(ca.ca_cert, dir.path() / "capath" / (hash.substr(0, hash.find('\n')) + ".0"));
    EnvOverride env(env_map);
    EXPECT_TRUE(vault::token_accepted(client_for(server.address(), "good")));
  }
  {
    EnvOverride env(no_tls_env);
    // The test CA is unknown without a setting, so the connection fails before the token counts,
    // giving an Error and not false.
    const auto failure = failure_of([&] { vault::token_accepted(client_for(server.address(), "good")); });
    EXPECT_NE(failure.find("unreachable"), std::string::npos) << failure;
    EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
  }
  {
    auto env_map = no_tls_env;
    env_map["VAULT_SKIP_VERIFY"] = "true";
    EnvOverride env(env_map);
    EXPECT_TRUE(vault::token_accepted(client_for(server.address(), "good")));
  }
}

TEST(Vault, ClientCertificateAndNamespace)
{
  testing_support::TempDir dir;
  const auto ca = testing_support::make_test_ca(dir.path());
  const VaultServer::Tls tls{ca.server_cert, ca.server_key};
  VaultServer server(state, {"--client-ca", ca.ca_cert, "--namespace", "team-a"}, &tls);
  auto env_map = no_tls_env;
  env_map["VAULT_CACERT"] = ca.ca_cert;
  env_map["VAULT_NAMESPACE"] = "team-a";
  {
    // The CA and namespace are already right here, which leaves the lacking client certificate as
    // the cause of the failure.
    EnvOverride env(env_map);
    const auto failure = failure_of([&] { vault::token_accepted(client_for(server.address(), "good")); });
    EXPECT_NE(failure.find("unreachable"), std::string::npos) << "no client certificate: " << failure;
  }
  env_map["VAULT_CLIENT_CERT"] = ca.client_cert;
  env_map["VAULT_CLIENT_KEY"] = ca.client_key;
  {
    EnvOverride env(env_map);
    EXPECT_EQ(vault::get_secret(client_for(server.address(), "good"), "docker/backup", "password"), "p@ss word");
  }
  // The certificate pair stays set, so the connection succeeds and the wrong namespace shows up as
  // a refused token, not as an Error.
  env_map["VAULT_NAMESPACE"] = "team-b";
  {
    EnvOverride env(env_map);
    EXPECT_FALSE(vault::token_accepted(client_for(server.address(), "good")));
  }
  env_map["VAULT_CLIENT_KEY"] = std::nullopt;
  {
    EnvOverride env(env_map);
    // Building the client must already throw; no token check or secret read is needed to reveal
    // the incomplete pair.
    EXPECT_THROW(client_for(server.address(), "good"), Error) << "certificate without key";
  }
}
