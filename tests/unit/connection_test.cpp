// The engine connection: DOCKER_HOST forms, the docker command line, API versions.
#include "engine/connection.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrell;

TEST(Engine, DockerHostForms)
{
  auto unix_default = engine::parse_docker_host("", "", "");
  EXPECT_EQ(unix_default.http.unix_socket, "/var/run/docker.sock");
  EXPECT_EQ(unix_default.base_url, "http://localhost");
  EXPECT_EQ(engine::parse_docker_host("unix:///run/other.sock", "", "").http.unix_socket, "/run/other.sock");
  auto plain = engine::parse_docker_host("tcp://10.0.0.5", "", "");
  EXPECT_EQ(plain.base_url, "http://10.0.0.5:2375");
  EXPECT_TRUE(plain.http.unix_socket.empty());
  auto tls = engine::parse_docker_host("tcp://10.0.0.5:2376", "1", "/certs");
  EXPECT_EQ(tls.base_url, "https://10.0.0.5:2376");
  EXPECT_EQ(tls.http.ca_file, "/certs/ca.pem");
  EXPECT_EQ(tls.http.client_cert, "/certs/cert.pem");
  EXPECT_EQ(tls.http.client_key, "/certs/key.pem");
  EXPECT_TRUE(tls.http.verify);
  EXPECT_THROW(engine::parse_docker_host("ssh://host", "", ""), Error);
  EXPECT_THROW(engine::parse_docker_host("unix://", "", ""), Error);
}

TEST(Engine, TheCommandLineFollowsTheSameEngine)
{
  using V = std::vector<std::string>;
  EXPECT_EQ(engine::cli_flags(engine::parse_docker_host("", "", "")), (V{"--host", "unix:///var/run/docker.sock"}));
  EXPECT_EQ(engine::cli_flags(engine::parse_docker_host("tcp://10.0.0.5", "", "/certs")),
            (V{"--host", "tcp://10.0.0.5"}));
  EXPECT_EQ(engine::cli_flags(engine::parse_docker_host("tcp://10.0.0.5:2376", "1", "/certs")),
            (V{"--host", "tcp://10.0.0.5:2376", "--tlsverify", "--tlscacert", "/certs/ca.pem", "--tlscert",
               "/certs/cert.pem", "--tlskey", "/certs/key.pem"}));
  EXPECT_EQ(engine::docker_command(engine::parse_docker_host("unix:///run/d.sock", "", ""), {"stack", "ls"}),
            (V{"docker", "--host", "unix:///run/d.sock", "stack", "ls"}));
}

TEST(Engine, ApiVersionNegotiation)
{
  EXPECT_EQ(engine::negotiate_api_version("1.41", "1.12", ""), "1.41");     // engine 20.10
  EXPECT_EQ(engine::negotiate_api_version("1.52", "1.44", ""), engine::NEWEST_API_VERSION);
  EXPECT_EQ(engine::negotiate_api_version("1.52", "1.44", "1.50"), "1.50"); // DOCKER_API_VERSION fixes it
  EXPECT_THROW(engine::negotiate_api_version("1.60", "1.50", ""), Error);
  EXPECT_LT(engine::compare_versions("1.9", "1.10"), 0);
  EXPECT_EQ(engine::compare_versions("1.41", "1.41"), 0);
}
