// Off-site copies through rclone, on real servers on loopback: WebDAV and SFTP by `rclone serve`, S3 by s3rver.
#include "remote/remote.hpp"
#include "support/remote_servers.hpp"
#include "support/support.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
using remote::PushOptions;
using remote::Upload;
using remote::Verify;
using testing_support::DeadRemote;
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

// The 12 MiB (12,582,912 bytes) split as 5 + 5 + 2 MiB, so an S3 upload with 5 MiB parts ends on a
// short third part. At 10 MiB or less there would be no part 3 for the S3 test to find in the
// server's log.
constexpr long long MULTIPART_SIZE = 12 << 20; // three parts of S3's least, 5 MiB
// Relative to the remote's path and two folders deep, so that the tests can list it from the root,
// from "app" and from "app/app_db/". The append-only test cuts "app/" off the front and needs that
// prefix to stay.
const std::string ARCHIVE = "app/app_db/app_db_backup_20270101_120000.tar.gz.age";

// The bytes depend on the size and seed alone: two files of one size but different seeds differ in
// content, which the tests of hashes rely on.
void write_random(const fs::path& path, long long size, unsigned seed)
{
  std::mt19937_64 random(seed);
  std::string bytes(static_cast<size_t>(size), '\0');
  for (auto& byte : bytes) {
    // Keeps the low eight bits of each 64-bit draw.
    byte = static_cast<char>(random());
  }
  testing_support::write_file(path, bytes);
}

// A file that cannot be opened or has gone gives an empty string, not an error. The scan of /proc
// relies on this, as a process may end between being listed and being read.
std::string read_all(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorts its result, so that a comparison does not depend on the order in which a backend lists.
// The modification time is checked here for being present and then dropped, since its value
// differs from run to run.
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
      // The process name stands in parentheses and may itself hold spaces or a ')', so the fields
      // are counted from the last one. From "812 (rclone) S 640 ..." the text two characters after
      // it is "S 640 ...", giving state S and parent 640. Entries of /proc that are no process
      // have no such line and are skipped.
      const auto after_name = stat.rfind(')');
      if (after_name == std::string::npos) {
        continue;
      }
      std::istringstream fields(stat.substr(after_name + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      std::string argv = read_all(entry.path() / "cmdline");
      // The kernel separates the arguments by NUL bytes. As spaces they let " copyto " match a
      // whole argument, and the list can be printed in a failure message.
      std::replace(argv.begin(), argv.end(), '\0', ' ');
      // Between fork and exec a child still shows this process's own arguments, so the parent
      // alone is not enough: the match on the command waits until rclone itself is running.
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
  // The condition is tried before the deadline is looked at, so it is asked at least once and once
  // more after the last sleep.
  while (!arrived()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The options of a push as the program gives them: the way rclone's account of the backend says.
PushOptions way_of(const Remote& to, Verify verify = Verify::hash_or_read)
{
  // The deadline is left at its default. Tests that need a deadline, or a way other than the
  // backend's own, build the options themselves.
  return {verify, remote::upload_of(to), {}};
}

// The names rclone lists below the remote's path, partial copies included.
std::vector<std::string> every_name(const Remote& to)
{
  // Asks rclone directly instead of remote::list, which leaves partial copies out. The names come
  // back relative to the path listed, and "--" keeps a remote's text from being read as an option.
  const auto result = ostrell::run_process({"rclone", "lsf", "-R", "--files-only", "--", to.text()});
  EXPECT_EQ(result.status, 0) << result.err;
  auto names = ostrell::split_lines(result.out);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs each test once for each backend. The fixture holds no server: a test starts its own, so
// nothing stored by one is seen by another.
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
  // Shaped like a line of sha256sum, but the digest is a filler and not the archive's: push and
  // holds are expected to treat the file as plain bytes.
  const std::string line = std::string(64, 'e') + "  app_db_backup_20270101_120000.tar.gz.age\n";
  testing_support::write_file(checksum, line);
  const auto line_size = static_cast<long long>(line.size());

  // An object store takes each copy under its name, since an object shows only whole; the others a partial copy.
  EXPECT_EQ(remote::upload_of(to), GetParam() == RemoteServer::Kind::s3 ? Upload::direct : Upload::partial_then_move);
  EXPECT_EQ(remote::push(to, archive, ARCHIVE, way_of(to)).bytes, MULTIPART_SIZE);
  EXPECT_EQ(remote::push(to, checksum, ARCHIVE + ".sha256", way_of(to, Verify::read)).bytes, line_size);
  if (GetParam() == RemoteServer::Kind::s3) {
    // The log is the proof that the upload really went in parts; the size returned by push would
    // be the same for an upload in one piece.
    EXPECT_NE(server.log().find("Stored part 3 of"), std::string::npos) << server.log();
  }

  const std::vector<std::pair<std::string, long long>> both{{ARCHIVE, MULTIPART_SIZE},
                                                            {ARCHIVE + ".sha256", line_size}};
  EXPECT_EQ(names_and_sizes(remote::list(to, "app")), both);
  EXPECT_EQ(names_and_sizes(remote::list(to, "app/app_db/")), both);
  EXPECT_EQ(names_and_sizes(remote::list(to, "")), both);
  // A folder that does not exist is an empty list, not an error.
  EXPECT_TRUE(remote::list(to, "other").empty());
  EXPECT_EQ(remote::push(to, archive, ARCHIVE, way_of(to)).bytes, MULTIPART_SIZE); // over the same copy
  EXPECT_EQ(names_and_sizes(remote::list(to, "app")), both);

  EXPECT_TRUE(remote::holds(to, archive, ARCHIVE));
  EXPECT_TRUE(remote::holds(to, checksum, ARCHIVE + ".sha256"));
  // The name exists but the sizes differ, which is enough for a no on every backend here.
  EXPECT_FALSE(remote::holds(to, checksum, ARCHIVE));
  EXPECT_FALSE(remote::holds(to, archive, "app/app_db/none.tar.gz.age"));
  const auto same_size = local.path() / "b.tar.gz.age";
  write_random(same_size, MULTIPART_SIZE, 2);
  // Same size, other content: SFTP and S3 tell the two apart by hash and answer false. WebDAV
  // keeps no hash, so the size is what is left to compare and the answer is true.
  EXPECT_EQ(remote::holds(to, same_size, ARCHIVE), !keeps_hash());

  const auto back = local.path() / "back.tar.gz.age";
  remote::fetch(to, ARCHIVE, back);
  EXPECT_TRUE(read_all(back) == read_all(archive));
  struct stat st;
  ASSERT_EQ(::stat(back.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
  // fetched file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The target already exists, so the fetch must refuse, and the next check shows that the earlier
  // file was not overwritten.
  EXPECT_THROW(remote::fetch(to, ARCHIVE + ".sha256", back), Error);
  EXPECT_TRUE(read_all(back) == read_all(archive));
  EXPECT_THROW(remote::fetch(to, "app/app_db/none", local.path() / "none"), RemoteError);
  // The exact listing shows that neither the refused fetch nor the one of a missing name left a
  // temporary or empty file behind.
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
    // An exception that left the thread's function would end the whole test program, so it is
    // carried over here and looked at after the join.
    std::exception_ptr failure;
    std::thread pusher([&] {
      try {
        remote::push(to, archive, ARCHIVE, way_of(to));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const auto [child, argv] = copying_child();
    // Without a child there is nothing to wait for, so the wait is skipped. S3 shows no object
    // before the upload is complete, hence the look into its log; the other backends grow a
    // partial file in the server's folder.
    const bool arrived = child && wait_until([&] {
      if (GetParam() == RemoteServer::Kind::s3) {
        return server.log().find("Stored part") != std::string::npos;
      }
      std::error_code error;
      // On an error file_size returns the largest value of its type, which is also above 0;
      // without the test of the error a missing file would count as arrived.
      return fs::file_size(server.files() / (ARCHIVE + ".partial"), error) > 0 && !error;
    });
    // The check matters: kill with pid 0 would signal the whole process group, this test included.
    // A child is killed even if no bytes arrived, so that the join does not wait for the slow
    // upload, about 6 seconds for 12 MiB at 2 MiB/s.
    if (child) {
      ::kill(child, SIGKILL);
    }
    // Must come before the assertions below: they return from the test on failure, and destroying
    // a thread that was not joined ends the program.
    pusher.join();
    ASSERT_TRUE(arrived) << argv;
    // Other users of the machine can usually read a process's arguments, so the password must not
    // be among them.
    EXPECT_EQ(argv.find(server.password()), std::string::npos);
    // Rethrowing an empty exception pointer is undefined, so the test stops here if the push did
    // not fail.
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const RemoteError& e) {
      EXPECT_EQ(std::string(e.what()),
                "remote " + to.text() + ": cannot copy " + ARCHIVE + ": rclone ended on signal 9");
    }
  }
  EXPECT_FALSE(remote::holds(to, archive, ARCHIVE));
  // The listing is empty although, on WebDAV and SFTP, the partial copy is still on the server's
  // disk, as the checks below show: remote::list leaves it out.
  EXPECT_TRUE(remote::list(to, "app").empty());
  if (GetParam() != RemoteServer::Kind::s3) {
    EXPECT_FALSE(fs::exists(server.files() / ARCHIVE));
    EXPECT_TRUE(fs::exists(server.files() / (ARCHIVE + ".partial")));
  }

  EXPECT_EQ(remote::push(to, archive, ARCHIVE, way_of(to)).bytes, MULTIPART_SIZE);
  EXPECT_TRUE(remote::holds(to, archive, ARCHIVE));
  const std::vector<std::pair<std::string, long long>> one{{ARCHIVE, MULTIPART_SIZE}};
  EXPECT_EQ(names_and_sizes(remote::list(to, "app")), one);
  if (GetParam() != RemoteServer::Kind::s3) {
    EXPECT_TRUE(read_all(server.files() / ARCHIVE) == read_all(archive));
    // The second push has to use up the leftover: it ends under the final name and no partial copy
    // stays beside it.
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
  // Applied to each error text: neither the password nor its obscured form may appear, and the
  // text must be one line. The obscured form is searched for only when there is one, since an
  // empty string is found in every text.
  const auto without_password = [&](const std::string& message) {
    EXPECT_EQ(message.find(server.password()), std::string::npos) << message;
    if (!server.obscured().empty()) {
      EXPECT_EQ(message.find(server.obscured()), std::string::npos) << message;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  };
  // Each phrase is what the error must say right after the remote's text, so one loop can check
  // the four operations alike.
  const struct {
    std::string doing;
    std::function<void()> run;
  } operations[] = {
      {"cannot copy " + ARCHIVE, [&] { remote::push(to, archive, ARCHIVE); }},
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
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(message.rfind("remote " + to.text() + ": " + operation.doing + ": ", 0), 0u) << message;
      EXPECT_NE(message.find("connection refused"), std::string::npos) << message;
      without_password(message);
    }
  }
  EXPECT_FALSE(fs::exists(local.path() / "back"));
  std::string message;
  // Unlike the operations above, remove does not throw: it returns false and puts the reason into
  // the message.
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
  remote::push(to, archive, ARCHIVE, way_of(to, Verify::read));
  std::string message;
  // Not every backend offers a read-only view; where there is none, the refusals are skipped and
  // the plain removal below is still tested.
  if (server.read_only()) {
    EXPECT_EQ(names_and_sizes(remote::list(*server.read_only(), "app")),
              (std::vector<std::pair<std::string, long long>>{{ARCHIVE, 4096}}));
    EXPECT_FALSE(remote::remove(*server.read_only(), ARCHIVE, message));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // Looks through the writable remote, so a deletion that was reported as refused but happened
    // anyway would show.
    EXPECT_TRUE(remote::holds(to, archive, ARCHIVE)) << message;
    EXPECT_THROW(remote::push(*server.read_only(), archive, "app/other"), RemoteError);
  }
  // Drops the text of the refused removal, which a failure of the next one could otherwise print
  // as its own.
  message.clear();
  EXPECT_TRUE(remote::remove(to, ARCHIVE, message)) << message;
  EXPECT_TRUE(remote::list(to, "app").empty());
  EXPECT_FALSE(remote::holds(to, archive, ARCHIVE));
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteTransfer,
                         testing::Values(RemoteServer::Kind::webdav, RemoteServer::Kind::sftp, RemoteServer::Kind::s3),
                         [](const auto& info) { return RemoteServer::name_of(info.param); });

namespace {

const std::string MANIFEST = "app/app_run_20270101_120000.json";

} // namespace

// An append-only bucket (a proxy in front of s3rver answers every deletion 403): the archive, its checksum and the
// manifest each land under their names, nothing else stands there; the partial way, where a backend takes it, moves
// by a copy and a deletion there, and the partial copy that will not go is a warning, the copy named.
TEST(AppendOnlyBucket, TakesEveryCopyUnderItsNameAndAPartialThatWouldNotGoIsAWarning)
{
  RemoteServer server(RemoteServer::Kind::s3);
  const Remote& bucket = *server.faulty();
  const TempDir local;
  const auto archive = local.path() / "a.tar.gz.age";
  write_random(archive, MULTIPART_SIZE, 6);
  const auto checksum = local.path() / "a.tar.gz.age.sha256";
  testing_support::write_file(checksum, std::string(64, 'e') + "  a.tar.gz.age\n");
  const auto manifest = local.path() / "run.json";
  testing_support::write_file(manifest, "{\"stack\": \"app\"}\n");
  ASSERT_EQ(remote::upload_of(bucket), Upload::direct);
  for (const auto& [path, relative] : {std::pair{archive, ARCHIVE}, std::pair{checksum, ARCHIVE + ".sha256"},
                                       std::pair{manifest, MANIFEST}}) {
    const auto pushed = remote::push(bucket, path, relative, way_of(bucket));
    EXPECT_EQ(pushed.bytes, static_cast<long long>(fs::file_size(path))) << relative;
    // The direct way needs no deletion, so a bucket that refuses them gives no cause for a
    // warning.
    EXPECT_EQ(pushed.warning, "") << relative;
  }
  std::vector<std::string> landed{ARCHIVE, ARCHIVE + ".sha256", MANIFEST};
  std::sort(landed.begin(), landed.end());
  // The listing below starts inside "app", so its names lack that folder:
  // "app/app_run_20270101_120000.json" becomes "app_run_20270101_120000.json". Cutting the same
  // prefix off each name keeps the sorted order.
  for (std::string& name : landed) {
    name = name.substr(std::string("app/").size());
  }
  EXPECT_EQ(every_name({bucket.name, bucket.path + "/app"}), landed);
  EXPECT_TRUE(remote::holds(bucket, archive, ARCHIVE));
  std::string message;
  EXPECT_FALSE(remote::remove(bucket, MANIFEST, message)) << "the bucket is append-only";

  // Forces the way that this bucket would not get by itself. The copy to the final name succeeds
  // and the deletion of the partial one is refused, so the push returns normally with a warning.
  const auto moved = remote::push(bucket, checksum, "app/other.sha256",
                                  {Verify::hash_or_read, Upload::partial_then_move, {}});
  EXPECT_NE(moved.warning.find("its partial copy app/other.sha256.partial could not be removed"), std::string::npos)
      << moved.warning;
  EXPECT_TRUE(remote::holds(bucket, checksum, "app/other.sha256"));
}

// A WebDAV server that keeps no hash and spoils what it keeps (a proxy changes the first byte read): the default check
// reads the copy back and refuses it before it has its name, as `read` does; `size` takes it, as the operator asked.
TEST(SpoilingRemote, IsCaughtByTheDefaultCheckAndTakenOnlyWhenOnlyTheSizeIsAskedFor)
{
  RemoteServer server(RemoteServer::Kind::webdav);
  const Remote& to = *server.faulty();
  const TempDir local;
  const auto archive = local.path() / "a.tar.gz.age";
  write_random(archive, 4096, 7);
  const struct {
    Verify verify;
    bool taken;
  } cases[] = {{Verify::hash_or_read, false}, {Verify::read, false}, {Verify::size, true}};
  for (const auto& c : cases) {
    // A name for each case, from the number of its check, so that a copy taken in one case cannot
    // be mistaken for the result of another.
    const std::string name = "app/app_db/copy" + std::to_string(static_cast<int>(c.verify));
    try {
      remote::push(to, archive, name, way_of(to, c.verify));
      EXPECT_TRUE(c.taken) << name;
    } catch (const RemoteError& e) {
      EXPECT_FALSE(c.taken) << e.what();
      EXPECT_NE(std::string(e.what()).find("read back differs"), std::string::npos) << e.what();
    }
    // Looks at the server's own folder and not through the proxy: a refused copy must not have
    // reached its final name there.
    EXPECT_EQ(fs::exists(server.files() / name), c.taken) << name;
  }
}

namespace {

// Pairs a backend with the way its server is dead, so the body is written once for both ways.
class DeadServer : public testing::TestWithParam<std::tuple<RemoteServer::Kind, DeadRemote::Way>> {};

} // namespace

// A server that refuses connections or takes them and never answers: the push ends by the remote's deadline at the
// latest (rclone killed there), a RemoteError naming the remote; past the deadline nothing more starts.
TEST_P(DeadServer, APushEndsByTheDeadlineWithARemoteErrorSayingSo)
{
  const auto [kind, way] = GetParam();
  const DeadRemote dead(kind, way);
  const TempDir local;
  const auto archive = local.path() / "a.tar.gz.age";
  write_random(archive, 4096, 8);
  const std::chrono::seconds budget(3);
  // Holds the instant at which time is up and also the length of the budget, which the message
  // quotes as "3s".
  const remote::Deadline deadline{std::chrono::steady_clock::now() + budget, budget};
  const std::string up = "the remote's time in this run (OSTRELL_REMOTE_TIMEOUT, 3s) is up; rclone was stopped";
  try {
    remote::push(dead.remote(), archive, ARCHIVE, {Verify::hash_or_read, Upload::partial_then_move, deadline});
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("remote " + dead.remote().text() + ": cannot copy " + ARCHIVE + ": ", 0), 0u) << message;
    // A refused connection may fail with its own error before the 3 seconds are over, so the
    // deadline's text is required only of a server that hangs.
    if (way == DeadRemote::Way::hanging) {
      EXPECT_NE(message.find(up), std::string::npos) << message;
    }
  }
  // Already one second over while the budget still reads 3 seconds, so the whole message can be
  // compared exactly, whichever way the server is dead.
  const remote::Deadline passed{std::chrono::steady_clock::now() - std::chrono::seconds(1), budget};
  try {
    remote::list(dead.remote(), "app", passed);
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(std::string(e.what()), "remote " + dead.remote().text() + ": cannot list app: " + up);
  }
}

// Three backends times two ways make six runs.
INSTANTIATE_TEST_SUITE_P(Backends, DeadServer,
                         testing::Combine(testing::Values(RemoteServer::Kind::webdav, RemoteServer::Kind::sftp,
                                                          RemoteServer::Kind::s3),
                                          testing::Values(DeadRemote::Way::refusing, DeadRemote::Way::hanging)),
                         [](const auto& info) {
                           // Joined by an underscore because test names may hold only letters,
                           // digits and underscores, and must differ from one another.
                           return RemoteServer::name_of(std::get<0>(info.param)) + "_" +
                                  DeadRemote::name_of(std::get<1>(info.param));
                         });
