// Off-site copies through rclone, on real servers on loopback: WebDAV and SFTP by `rclone serve`, S3 by s3rver.
#include "remote/remote.hpp"
#include "support/remote_servers.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace ostrell;
using remote::Remote;
using remote::RemoteError;
using remote::Verify;
using testing_support::EnvOverride;
using testing_support::RemoteServer;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace testing_support {

// A backend by its name, in the tests' names.
void PrintTo(RemoteServer::Kind kind, std::ostream* out)
{
  *out << RemoteServer::name_of(kind);
}

} // namespace testing_support

namespace {

constexpr long long MULTIPART_SIZE = 12 << 20; // three parts of S3's least, 5 MiB
const std::string ARCHIVE = "app/app_db/app_db_backup_20270101_120000.tar.gz.age";

void write_random(const fs::path& path, long long size, unsigned seed)
{
  std::mt19937_64 random(seed);
  std::string bytes(static_cast<size_t>(size), '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(random());
  }
  testing_support::write_file(path, bytes);
}

std::string read_all(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::pair<std::string, long long>> names_and_sizes(std::vector<remote::RemoteFile> files)
{
  std::vector<std::pair<std::string, long long>> listed;
  for (const auto& file : files) {
    EXPECT_FALSE(file.mod_time.empty()) << file.relative;
    listed.emplace_back(file.relative, file.size);
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

// The argument list of a child of this process running `rclone copyto`, once there is one (0 and "" after a minute).
std::pair<pid_t, std::string> copying_child()
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = read_all(entry.path() / "stat");
      const auto after_name = stat.rfind(')');
      if (after_name == std::string::npos) {
        continue;
      }
      std::istringstream fields(stat.substr(after_name + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      std::string argv = read_all(entry.path() / "cmdline");
      std::replace(argv.begin(), argv.end(), '\0', ' ');
      if (parent == ::getpid() && argv.find(" copyto ") != std::string::npos) {
        return {static_cast<pid_t>(std::stol(entry.path().filename().string())), argv};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {0, ""};
}

// Waits until `arrived` says bytes of an upload reached the server; false after a minute.
template <typename Arrived> bool wait_until(Arrived arrived)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!arrived()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RemoteTransfer : public testing::TestWithParam<RemoteServer::Kind> {
protected:
  // Whether the backend keeps a hash of each object (SFTP runs md5sum on the server, S3 keeps the MD5).
  bool keeps_hash() const { return GetParam() != RemoteServer::Kind::webdav; }
};

} // namespace

TEST_P(RemoteTransfer, PushedFilesAreListedHeldAndFetchedWhole)
{
  RemoteServer server(GetParam());
  const Remote& to = server.remote();
  const TempDir local;
  const auto archive = local.path() / "a.tar.gz.age";
  write_random(archive, MULTIPART_SIZE, 1);
  const auto checksum = local.path() / "a.tar.gz.age.sha256";
  const std::string line = std::string(64, 'e') + "  app_db_backup_20270101_120000.tar.gz.age\n";
  testing_support::write_file(checksum, line);
  const auto line_size = static_cast<long long>(line.size());

  EXPECT_EQ(remote::push(to, archive, ARCHIVE, Verify::size_and_hash), MULTIPART_SIZE);
  EXPECT_EQ(remote::push(to, checksum, ARCHIVE + ".sha256", Verify::read), line_size);
  if (GetParam() == RemoteServer::Kind::s3) {
    EXPECT_NE(server.log().find("Stored part 3 of"), std::string::npos) << server.log();
  }

  const std::vector<std::pair<std::string, long long>> both{{ARCHIVE, MULTIPART_SIZE},
                                                            {ARCHIVE + ".sha256", line_size}};
  EXPECT_EQ(names_and_sizes(remote::list(to, "app")), both);
  EXPECT_EQ(names_and_sizes(remote::list(to, "app/app_db/")), both);
  EXPECT_EQ(names_and_sizes(remote::list(to, "")), both);
  EXPECT_TRUE(remote::list(to, "other").empty());
  EXPECT_EQ(remote::push(to, archive, ARCHIVE, Verify::size_and_hash), MULTIPART_SIZE); // over the same copy
  EXPECT_EQ(names_and_sizes(remote::list(to, "app")), both);

  EXPECT_TRUE(remote::holds(to, archive, ARCHIVE));
  EXPECT_TRUE(remote::holds(to, checksum, ARCHIVE + ".sha256"));
  EXPECT_FALSE(remote::holds(to, checksum, ARCHIVE));
  EXPECT_FALSE(remote::holds(to, archive, "app/app_db/none.tar.gz.age"));
  const auto same_size = local.path() / "b.tar.gz.age";
  write_random(same_size, MULTIPART_SIZE, 2);
  EXPECT_EQ(remote::holds(to, same_size, ARCHIVE), !keeps_hash());

  const auto back = local.path() / "back.tar.gz.age";
  remote::fetch(to, ARCHIVE, back);
  EXPECT_TRUE(read_all(back) == read_all(archive));
  struct stat st;
  ASSERT_EQ(::stat(back.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THROW(remote::fetch(to, ARCHIVE + ".sha256", back), Error);
  EXPECT_TRUE(read_all(back) == read_all(archive));
  EXPECT_THROW(remote::fetch(to, "app/app_db/none", local.path() / "none"), RemoteError);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(local.path())) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.tar.gz.age", "a.tar.gz.age.sha256", "b.tar.gz.age", "back.tar.gz.age"}));
}

TEST_P(RemoteTransfer, AKilledUploadLeavesNothingUnderTheFinalNameAndTheNextPushCompletesIt)
{
  RemoteServer server(GetParam());
  const Remote& to = server.remote();
  const TempDir local;
  const auto archive = local.path() / "a.tar.gz.age";
  write_random(archive, MULTIPART_SIZE, 3);
  {
    // Slow enough that the upload is under way when it is killed.
    const EnvOverride slow(EnvOverride::Values{{"RCLONE_BWLIMIT", "2M"}});
    std::exception_ptr failure;
    std::thread pusher([&] {
      try {
        remote::push(to, archive, ARCHIVE, Verify::size_and_hash);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const auto [child, argv] = copying_child();
    const bool arrived = child && wait_until([&] {
      if (GetParam() == RemoteServer::Kind::s3) {
        return server.log().find("Stored part") != std::string::npos;
      }
      std::error_code error;
      return fs::file_size(server.files() / (ARCHIVE + ".partial"), error) > 0 && !error;
    });
    if (child) {
      ::kill(child, SIGKILL);
    }
    pusher.join();
    ASSERT_TRUE(arrived) << argv;
    EXPECT_EQ(argv.find(server.password()), std::string::npos);
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const RemoteError& e) {
      EXPECT_EQ(std::string(e.what()),
                "remote " + to.text() + ": cannot copy " + ARCHIVE + ": rclone ended on signal 9");
    }
  }
  EXPECT_FALSE(remote::holds(to, archive, ARCHIVE));
  EXPECT_TRUE(remote::list(to, "app").empty());
  if (GetParam() != RemoteServer::Kind::s3) {
    EXPECT_FALSE(fs::exists(server.files() / ARCHIVE));
    EXPECT_TRUE(fs::exists(server.files() / (ARCHIVE + ".partial")));
  }

  EXPECT_EQ(remote::push(to, archive, ARCHIVE, Verify::size_and_hash), MULTIPART_SIZE);
  EXPECT_TRUE(remote::holds(to, archive, ARCHIVE));
  const std::vector<std::pair<std::string, long long>> one{{ARCHIVE, MULTIPART_SIZE}};
  EXPECT_EQ(names_and_sizes(remote::list(to, "app")), one);
  if (GetParam() != RemoteServer::Kind::s3) {
    EXPECT_TRUE(read_all(server.files() / ARCHIVE) == read_all(archive));
    EXPECT_FALSE(fs::exists(server.files() / (ARCHIVE + ".partial")));
  }
}

TEST_P(RemoteTransfer, AServerThatIsDownIsARemoteErrorNamingTheRemoteAndNoPassword)
{
  RemoteServer server(GetParam());
  const Remote& to = server.remote();
  const TempDir local;
  const auto archive = local.path() / "a.tar.gz.age";
  write_random(archive, 4096, 4);
  server.stop();
  // One try each: rclone's own retries would only make the test slow.
  const EnvOverride quick(EnvOverride::Values{{"RCLONE_RETRIES", "1"}, {"RCLONE_LOW_LEVEL_RETRIES", "1"}});
  const auto without_password = [&](const std::string& message) {
    EXPECT_EQ(message.find(server.password()), std::string::npos) << message;
    if (!server.obscured().empty()) {
      EXPECT_EQ(message.find(server.obscured()), std::string::npos) << message;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  };
  const struct {
    std::string doing;
    std::function<void()> run;
  } operations[] = {
      {"cannot copy " + ARCHIVE, [&] { remote::push(to, archive, ARCHIVE, Verify::size_and_hash); }},
      {"cannot look at " + ARCHIVE, [&] { remote::holds(to, archive, ARCHIVE); }},
      {"cannot list app", [&] { remote::list(to, "app"); }},
      {"cannot fetch " + ARCHIVE, [&] { remote::fetch(to, ARCHIVE, local.path() / "back"); }},
  };
  for (const auto& operation : operations) {
    try {
      operation.run();
      ADD_FAILURE() << "no error: " << operation.doing;
    } catch (const RemoteError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("remote " + to.text() + ": " + operation.doing + ": ", 0), 0u) << message;
      EXPECT_NE(message.find("connection refused"), std::string::npos) << message;
      without_password(message);
    }
  }
  EXPECT_FALSE(fs::exists(local.path() / "back"));
  std::string message;
  EXPECT_FALSE(remote::remove(to, ARCHIVE, message));
  EXPECT_FALSE(message.empty());
  without_password(message);
}

TEST_P(RemoteTransfer, RemoveDeletesAndARemoteThatRefusesSaysWhy)
{
  RemoteServer server(GetParam());
  const Remote& to = server.remote();
  const TempDir local;
  const auto archive = local.path() / "a.tar.gz.age";
  write_random(archive, 4096, 5);
  remote::push(to, archive, ARCHIVE, Verify::read);
  std::string message;
  if (server.read_only()) {
    EXPECT_EQ(names_and_sizes(remote::list(*server.read_only(), "app")),
              (std::vector<std::pair<std::string, long long>>{{ARCHIVE, 4096}}));
    EXPECT_FALSE(remote::remove(*server.read_only(), ARCHIVE, message));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_TRUE(remote::holds(to, archive, ARCHIVE)) << message;
    EXPECT_THROW(remote::push(*server.read_only(), archive, "app/other", Verify::size_and_hash), RemoteError);
  }
  message.clear();
  EXPECT_TRUE(remote::remove(to, ARCHIVE, message)) << message;
  EXPECT_TRUE(remote::list(to, "app").empty());
  EXPECT_FALSE(remote::holds(to, archive, ARCHIVE));
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteTransfer,
                         testing::Values(RemoteServer::Kind::webdav, RemoteServer::Kind::sftp, RemoteServer::Kind::s3),
                         [](const auto& info) { return RemoteServer::name_of(info.param); });
