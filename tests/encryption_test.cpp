// Archives encrypted with age on the real swarm, and copied off-site: what the store and the remotes hold, what opens
// it, and the restores' refusals.
#include "archive/catalog.hpp"
#include "archive/store.hpp"
#include "flows/backup.hpp"
#include "flows/offsite.hpp"
#include "flows/restore.hpp"
#include "flows/restore_stack.hpp"
#include "run.hpp"
#include "settings.hpp"
#include "support/remote_servers.hpp"
#include "support/support.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrell;
using testing_support::LogCapture;
using testing_support::must_run;
using testing_support::Stack;
using testing_support::StdoutCapture;
using testing_support::TempDir;

namespace {

const char* const password = "zip-pass-7";
// A line no archive may show as it stands.
const std::string MARKER = "ostrell-clear-text-marker-4f1c";

std::string compose(const std::string& image)
{
  return "version: \"3.8\"\nservices:\n  app:\n    image: " + image +
         "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n    volumes:\n"
         "      - data:/data\nvolumes:\n  data:\n";
}

std::string read_text(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An age key pair made by age-keygen.
struct KeyPair {
  std::string identity;
  std::string recipient;
};

KeyPair new_keys(const TempDir& dir, const std::string& name)
{
  const fs::path file = dir.path() / name;
  must_run({"age-keygen", "-o", file.string()});
  return {read_text(file), must_run({"age-keygen", "-y", file.string()}).out.substr(0, 62)};
}

// Looks through every process's argument list and environment for a text, for its lifetime (until stop()).
class ProcessWatcher {
public:
  explicit ProcessWatcher(std::string needle) : needle_(std::move(needle)), thread_([this] { watch(); }) {}
  ~ProcessWatcher() { stop(); }
  void stop()
  {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // The /proc file that held it, or "".
  const std::string& found() const { return found_; }

private:
  void watch()
  {
    while (!done_) {
      std::error_code error;
      for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        for (const char* file : {"cmdline", "environ"}) {
          std::string text;
          try {
            text = read_text(it->path() / file);
          } catch (const std::exception&) {
          }
          if (text.find(needle_) != std::string::npos) {
            found_ = (it->path() / file).string();
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string needle_;
  std::atomic<bool> done_ = false;
  std::string found_;
  std::thread thread_;
};

flows::Answers command_line()
{
  flows::Answers answers;
  answers.from_menu = false;
  answers.yes = true;
  return answers;
}

class Encryption : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    stack_ = Stack::for_suite("ostrellage", compose(testing_support::helper_image())).release();
    stack_->wait_converged();
  }
  static void TearDownTestSuite() { delete stack_; }
  void SetUp() override
  {
    keys_ = new_keys(keys_dir_, "key.txt");
    use(true);
    stack_->wait_converged();
  }
  // The run context anew: staging on or off, encrypting to this test's recipient, opening with `identity`, copying
  // off-site to `remotes`.
  void use(bool staging, std::optional<std::string> identity = std::nullopt,
           const std::vector<remote::Remote>& remotes = {})
  {
    Settings settings = settings_from_environment();
    settings.HELPER_IMAGE = testing_support::helper_image();
    settings.backup_dir = root_.path().string() + "/";
    settings.staging_dir = staging ? staging_.path().string() : std::string();
    settings.age_recipients = {keys_.recipient};
    settings.remotes = remotes;
    run_.emplace(make_run(settings, password, testing_support::connect()));
    if (identity) {
      run_->AGE_IDENTITY = Secret(*identity);
    }
  }
  static std::string name(const std::string& suffix) { return stack_->name() + "_" + suffix; }
  static fs::path data() { return "/var/lib/docker/volumes/" + name("data") + "/_data"; }
  // Every file below the root that is neither a checksum nor a manifest.
  std::vector<fs::path> stored() const
  {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      const std::string file = entry.path().filename().string();
      if (entry.is_regular_file() && !file.ends_with(".sha256") && !file.ends_with(".json")) {
        files.push_back(entry.path());
      }
    }
    return files;
  }
  void fill()
  {
    fs::remove_all(data() / "e");
    fs::create_directories(data() / "e/deep");
    testing_support::write_file(data() / "e/notes.txt", MARKER + "\n");
    testing_support::write_file(data() / "e/deep/orders.csv", "id,item\n1,tea\n");
    must_run({"setfattr", "-n", "user.origin", "-v", "shop", (data() / "e/notes.txt").string()});
  }

  static Stack* stack_;
  TempDir root_;
  TempDir staging_;
  TempDir keys_dir_;
  KeyPair keys_;
  std::optional<ostrell::Run> run_;
};

Stack* Encryption::stack_ = nullptr;

} // namespace

// With staging and without, the stack's archive is age's alone: nothing in the clear below the root or in the staging
// folder, a checksum of the stored file, the recipients in the manifest, and a restore gives the data back exactly.
TEST_F(Encryption, StackArchivesAreAgesAloneAndRestoreExactly)
{
  for (const bool staging : {true, false}) {
    SCOPED_TRACE(staging ? "staged" : "not staged");
    fs::remove_all(root_.path() / stack_->name());
    use(staging, keys_.identity);
    fill();
    const auto before = testing_support::snapshot(data() / "e");
    LogCapture log;
    {
      StdoutCapture out;
      ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
    }
    const auto files = stored();
    ASSERT_EQ(files.size(), 1u) << log.text();
    const fs::path archive = files[0];
    EXPECT_TRUE(archive.string().ends_with(".tar.gz.age")) << archive;
    const std::string bytes = read_text(archive);
    EXPECT_EQ(bytes.rfind("age-encryption.org/v1\n", 0), 0u);
    EXPECT_EQ(bytes.find(MARKER), std::string::npos);
    EXPECT_EQ(read_text(archive.string() + ".sha256"),
              must_run({"sha256sum", archive.string()}).out.substr(0, 64) + "  " + archive.filename().string() + "\n");
    if (staging) {
      EXPECT_TRUE(fs::is_empty(staging_.path()));
    }
    // age alone opens it, with the identity: the volume's tar.gz.
    const fs::path key = keys_dir_.path() / "key.txt";
    const auto opened = must_run({"sh", "-c", "age -d -i \"$1\" \"$2\" | tar -xzO -f - ./e/notes.txt", "sh",
                                  key.string(), archive.string()});
    EXPECT_EQ(opened.out, MARKER + "\n");
    const auto runs = archive::backup_runs(run_->store(), stack_->name());
    ASSERT_EQ(runs.size(), 1u);
    const std::string manifest = read_text(runs[0].manifest);
    EXPECT_NE(manifest.find("\"age-encryption.org/v1\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"" + keys_.recipient + "\""), std::string::npos) << manifest;

    fs::remove(data() / "e/notes.txt");
    testing_support::write_file(data() / "e/later.txt", "after the backup\n");
    stack_->wait_converged();
    {
      StdoutCapture out;
      EXPECT_TRUE(flows::restore_stacks(*run_, {stack_->name()}, command_line())) << log.text();
    }
    EXPECT_EQ(testing_support::snapshot(data() / "e"), before);
    EXPECT_EQ(testing_support::service_replicas(name("app")), "1");
  }
}

// A restore of an encrypted archive that cannot be opened stops nothing and changes nothing: without an identity,
// with another identity, with text that is no identity (never taken for a damaged archive), and cut short (its
// checksum made to match, so that age itself finds the cut).
TEST_F(Encryption, ARestoreThatCannotOpenItsArchiveStopsNothing)
{
  fill();
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
  }
  const fs::path archive = stored().at(0);
  const std::string whole = read_text(archive);
  const KeyPair other = new_keys(keys_dir_, "other.txt");
  struct Case {
    const char* what;
    std::optional<std::string> identity;
    bool cut;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"no identity", std::nullopt, false, "archive is encrypted with age, and no identity opens it here"},
      {"another identity", other.identity, false, "does not open with the age identity from Vault"},
      {"not an identity", "not a key", false,
       "is encrypted with age, and the age identity from Vault is not an age identity: line 1 is neither a comment "
       "nor an age secret key (AGE-SECRET-KEY-1...); volume '" + name("data") + "' was not touched."},
      {"cut short", keys_.identity, true, "is damaged, cut short or does not match its checksum"},
  };
  testing_support::write_file(data() / "e/changed.txt", "present before the restore\n");
  const auto before = testing_support::snapshot(data() / "e");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use(true, c.identity);
    if (c.cut) {
      testing_support::write_file(archive, whole.substr(0, whole.size() - 300));
      const std::string sum = must_run({"sha256sum", archive.string()}).out.substr(0, 64);
      testing_support::write_file(archive.string() + ".sha256", sum + "  " + archive.filename().string() + "\n");
    }
    LogCapture log;
    std::string printed;
    {
      StdoutCapture out;
      EXPECT_FALSE(flows::restore_stacks(*run_, {stack_->name()}, command_line()));
      printed = out.text();
    }
    EXPECT_NE((printed + log.text()).find(c.said), std::string::npos) << printed << log.text();
    if (!c.cut) {
      EXPECT_EQ((printed + log.text()).find("damaged"), std::string::npos) << printed << log.text();
    }
    EXPECT_EQ(printed.find("Stopping services"), std::string::npos) << printed;
    EXPECT_EQ(testing_support::snapshot(data() / "e"), before);
    EXPECT_EQ(testing_support::service_replicas(name("app")), "1");
  }
}

// A .tar.gz.age is decrypted on its way into tar: its restore needs room for its content alone (the plan says that
// size) and succeeds there, where a decrypted copy beside the content would not fit; it is refused where even that room
// is not there. (A tmpfs volume is empty again once no container mounts it: the restore's success tells.)
TEST_F(Encryption, AnEncryptedTarNeedsRoomForItsContentAlone)
{
  use(true, keys_.identity);
  TempDir content;
  must_run({"dd", "if=/dev/urandom", "of=" + (content.path() / "big.bin").string(), "bs=1M", "count=4", "status=none"});
  const struct {
    const char* size; // of the volume's tmpfs
    bool restored;
  } cases[] = {{"7m", true}, {"3m", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string volume = testing_support::unique_name("ostrellroom");
    must_run({"docker", "volume", "create", "--driver", "local", "--opt", "type=tmpfs", "--opt", "device=tmpfs",
              "--opt", std::string("o=size=") + c.size, volume});
    const fs::path folder = root_.path() / "app" / volume;
    fs::create_directories(folder);
    const fs::path archive = folder / (volume + "_backup_20260101_000000.tar.gz.age");
    must_run({"sh", "-c", "tar -czf - -C \"$1\" . | age -r \"$2\" -o \"$3\"", "sh", content.path().string(),
              keys_.recipient, archive.string()});
    testing_support::write_file(archive.string() + ".sha256", must_run({"sha256sum", archive.string()}).out.substr(0, 64) +
                                                                  "  " + archive.filename().string() + "\n");
    auto answers = command_line();
    answers.from = "app";
    LogCapture log;
    std::string printed;
    bool ok = false;
    {
      StdoutCapture out;
      ok = flows::restore_volume(*run_, volume, answers);
      printed = out.text();
    }
    ostrell::run_process({"docker", "volume", "rm", "-f", volume});
    EXPECT_EQ(ok, c.restored) << printed << log.text();
    if (c.restored) {
      EXPECT_NE(printed.find("unpacks to about 4.0 MiB"), std::string::npos) << printed;
    } else {
      EXPECT_NE((printed + log.text()).find("free on its file system, and the restore needs about 4.0 MiB there"),
                std::string::npos)
          << printed << log.text();
    }
  }
}

// The volume backup's zip, under its password, encrypted with age: age and the password open it, the restore takes it
// back, and the identity never stands in a process's argument list or environment.
TEST_F(Encryption, AVolumeBackupIsAZipUnderAgeAndTheIdentityIsNeverShown)
{
  use(false, keys_.identity);
  fill();
  must_run({"setfattr", "-x", "user.origin", (data() / "e/notes.txt").string()}); // a zip keeps none
  const auto before = testing_support::snapshot(data() / "e");
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_volumes(*run_, {name("data")}));
  }
  const auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  const fs::path archive = files[0];
  EXPECT_TRUE(archive.string().ends_with(".zip.age")) << archive;
  EXPECT_EQ(read_text(archive).rfind("age-encryption.org/v1\n", 0), 0u);
  const fs::path key = keys_dir_.path() / "key.txt";
  const fs::path zip = keys_dir_.path() / "opened.zip";
  must_run({"age", "-d", "-i", key.string(), "-o", zip.string(), archive.string()});
  const auto read = ostrell::run_process({"python3", "-c",
                                          "import sys, zipfile\n"
                                          "z = zipfile.ZipFile(sys.argv[1])\n"
                                          "print(z.read('data/e/notes.txt', pwd=sys.argv[2].encode()).decode(), end='')\n",
                                          zip.string(), password});
  EXPECT_EQ(read.out, MARKER + "\n") << read.err;

  testing_support::write_file(data() / "e/notes.txt", "overwritten\n");
  stack_->wait_converged();
  const std::string key_line = keys_.identity.substr(keys_.identity.find("AGE-SECRET-KEY-"), 40);
  ProcessWatcher watch(key_line);
  LogCapture log;
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::restore_volume(*run_, name("data"), command_line())) << log.text();
  }
  watch.stop();
  EXPECT_EQ(watch.found(), "") << "the identity in a process's argument list or environment";
  EXPECT_EQ(log.text().find(key_line), std::string::npos);
  EXPECT_EQ(testing_support::snapshot(data() / "e"), before);
}

namespace {

// Every file below `folder`, by its path below it.
std::map<std::string, std::string> files_below(const fs::path& folder)
{
  std::map<std::string, std::string> files;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), folder).string()] = read_text(entry.path());
      }
    }
  }
  return files;
}

} // namespace

// A stack backup with a remote set copies each archive, its checksum and then the manifest there, mirroring the store,
// nothing in the clear; a remote that is down fails the backup and keeps the archive, and the next backup to a remote
// that answers copies its own run and every one it lacks.
TEST_F(Encryption, StackBackupsAreCopiedOffSiteAndARunTheRemoteMissedFollowsLater)
{
  testing_support::RemoteServer sftp(testing_support::RemoteServer::Kind::sftp);
  use(true, keys_.identity, {sftp.remote()});
  fill();
  LogCapture log;
  std::string printed;
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
    printed = out.text();
  }
  EXPECT_NE(printed.find("Copied off-site to " + sftp.remote().text() + ": stack " + stack_->name()), std::string::npos)
      << printed;
  const auto local = files_below(root_.path());
  auto remote = files_below(sftp.files());
  std::map<std::string, std::string> expected;
  for (const auto& [path, content] : local) {
    if (path.rfind(stack_->name() + "/", 0) == 0) {
      expected[path] = content;
    }
  }
  EXPECT_EQ(remote, expected) << "the remote mirrors the stack's folder";
  for (const auto& [path, content] : remote) {
    EXPECT_EQ(content.find(MARKER), std::string::npos) << path;
  }
  const auto copies = run_->journal.attempts(archive::Result::interrupted);
  EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [&](const archive::Attempt& a) {
    return a.action == "offsite" && a.volume.empty() && a.remote == sftp.remote().text() &&
           a.result == archive::Result::ok;
  }));

  // The remote down: the backup fails naming it, its archive stays in the store.
  sftp.stop();
  stack_->wait_converged();
  use(true, keys_.identity, {sftp.remote()});
  {
    StdoutCapture out;
    EXPECT_FALSE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
    printed = out.text();
  }
  EXPECT_NE((printed + log.text()).find("The off-site copy of stack " + stack_->name() + " to " + sftp.remote().text() +
                                        " failed: remote " + sftp.remote().text()),
            std::string::npos)
      << printed << log.text();
  const auto runs = archive::backup_runs(run_->store(), stack_->name());
  ASSERT_EQ(runs.size(), 2u) << "the second run's archives and manifest are kept";

  // Another remote: the next backup copies its own run, then every run the remote lacks.
  testing_support::RemoteServer webdav(testing_support::RemoteServer::Kind::webdav);
  stack_->wait_converged();
  use(true, keys_.identity, {webdav.remote()});
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
  }
  remote = files_below(webdav.files());
  for (const auto& backup : archive::backup_runs(run_->store(), stack_->name())) {
    for (const auto& path : flows::run_files(backup)) {
      EXPECT_EQ(remote.count(flows::store_relative(*run_, path)), 1u) << path;
    }
  }
}
