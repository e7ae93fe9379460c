// The program with off-site copies, on the real swarm with the Vault test server and an SFTP server on loopback:
// backups copied there, listed and pruned there, and restored from there once the store is gone.
#include "archive/catalog.hpp"
#include "archive/store.hpp"
#include "remote/remote.hpp"
#include "support/remote_servers.hpp"
#include "support/support.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <csignal>

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::must_run;
using testing_support::TempDir;
using testing_support::VaultServer;

namespace {

std::string read_text(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The program with the environment `env` added, reading `input`.
Ran run_ostrell(const std::map<std::string, std::optional<std::string>>& env, const std::vector<std::string>& args,
                const std::string& input = "")
{
  EnvOverride override_env(env);
  std::vector<std::string> argv{OSTRELL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ostrell::ProcessOptions options;
  options.input = input;
  const auto result = ostrell::run_process(argv, options);
  return {result.status, result.out, result.err};
}

// The files below `folder`, by path below it.
std::vector<std::string> names_below(const fs::path& folder)
{
  std::vector<std::string> names;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        names.push_back(fs::relative(entry.path(), folder).string());
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

// The Vault test server with the password and the age identity, an SFTP server, a backup root and a stack of one
// volume, and the program's environment for them.
struct Bed {
  TempDir keys;
  std::string recipient;
  std::unique_ptr<VaultServer> vault;
  testing_support::RemoteServer sftp{testing_support::RemoteServer::Kind::sftp};
  TempDir root;
  std::map<std::string, std::optional<std::string>> env;
  std::string compose;
  std::unique_ptr<testing_support::Stack> stack;
  fs::path data;

  Bed()
  {
    must_run({"age-keygen", "-o", (keys.path() / "key.txt").string()});
    const std::string identity = read_text(keys.path() / "key.txt");
    recipient = must_run({"age-keygen", "-y", (keys.path() / "key.txt").string()}).out.substr(0, 62);
    std::string escaped;
    for (const char c : identity) {
      escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    vault = std::make_unique<VaultServer>(
        R"({"tokens": {"good-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "zp-1", )"
        R"("age_identity": ")" + escaped + R"("}}]}})");
    env = {{"VAULT_ADDR", vault->address()}, {"VAULT_TOKEN", "good-token"}, {"OSTRELL_BACKUP_DIR", root.path().string()},
           {"OSTRELL_LOCK_FILE", (root.path() / "lock").string()},
           {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()}, {"OSTRELL_AGE_RECIPIENTS", recipient},
           {"OSTRELL_REMOTES", sftp.remote().text()}, {"VAULT_CACERT", std::nullopt},
           {"VAULT_SKIP_VERIFY", std::nullopt}, {"VAULT_CAPATH", std::nullopt}};
    compose = "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
              "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n"
              "    volumes:\n      - data:/data\nvolumes:\n  data:\n";
    stack = std::make_unique<testing_support::Stack>(testing_support::unique_name("ostrelloff"), compose);
    stack->wait_converged();
    data = "/var/lib/docker/volumes/" + stack->name() + "_data/_data";
  }
  Ran run(const std::vector<std::string>& args, const std::string& input = "") const
  {
    return run_ostrell(env, args, input);
  }
};

TEST(Offsite, BackupsGoOffSiteAreListedAndPrunedThereAndComeBackWhenTheStoreIsGone)
{
  Bed bed;
  const auto& sftp = bed.sftp;
  const auto& root = bed.root;
  const auto& data = bed.data;
  const auto& stack = bed.stack;
  const auto& keys = bed.keys;
  const auto& compose = bed.compose;
  const auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    return bed.run(args, input);
  };

  testing_support::write_file(data / "state.txt", "first\n");
  const auto first = run({"backup", "--stack", stack->name()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Copied off-site to " + sftp.remote().text()), std::string::npos) << first.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  testing_support::write_file(data / "state.txt", "second\n");
  ASSERT_EQ(run({"backup", "--stack", stack->name()}).status, 0);
  EXPECT_EQ(names_below(sftp.files() / stack->name()), names_below(root.path() / stack->name())) << "the remote mirrors the store";

  const auto listed = run({"list", "--remote", sftp.remote().name, "--stack", stack->name()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::smatch time;
  ASSERT_TRUE(std::regex_search(listed.out, time, std::regex(R"(backup run (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d))")))
      << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 6) << "the heading, the stack, two runs, two archives: " << listed.out;
  EXPECT_NE(listed.out.find("tar.gz.age  checksum"), std::string::npos) << listed.out;
  const auto status = run({"status", "--stack", stack->name()});
  EXPECT_NE(status.out.find("    off-site " + sftp.remote().text() + ": "), std::string::npos) << status.out;

  // The host and its share lost: the store is gone, the volume holds something else.
  fs::remove_all(root.path() / stack->name());
  testing_support::write_file(data / "state.txt", "lost\n");
  const auto oldest = listed.out.rfind("backup run ");
  const std::string at = listed.out.substr(oldest + 11, 19);
  const auto back = run({"restore", "--stack", stack->name(), "--from-remote", sftp.remote().name, "--at", at, "--yes"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(read_text(data / "state.txt"), "first\n");
  const auto newest = run({"restore", "--volume", stack->name() + "_data", "--from-remote", sftp.remote().text(), "--yes"});
  EXPECT_EQ(newest.status, 0) << newest.out << newest.err;
  EXPECT_EQ(read_text(data / "state.txt"), "second\n");
  for (const auto& entry : fs::directory_iterator(root.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".ostrell-fetched-", 0), std::string::npos)
        << "the copies go once the restore has ended";
  }

  // The menu offers the remote, then the stacks it holds, and restores the newest run from there.
  testing_support::write_file(data / "state.txt", "lost again\n");
  const auto menu = run({}, "4\n2\n2\n\ny\n"); // its newest run, the one point in time
  EXPECT_EQ(menu.status, 0) << menu.out << menu.err;
  EXPECT_NE(menu.out.find("Restore From\nRestore the archives of:\n  1) the backup root "), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("  2) remote " + sftp.remote().text() + "\n"), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("Choose one or more applications of " + sftp.remote().text() + ":\n  1) [Select ALL]\n  2) " +
                          stack->name() + "\n"),
            std::string::npos)
      << menu.out;
  EXPECT_EQ(read_text(data / "state.txt"), "second\n");

  // The remote's retention: a remote that refuses deletions warns, the one that takes them keeps the newest run.
  const std::string read_only = sftp.read_only()->text();
  const auto refused = run({"prune", "--keep", "1", "--remote", read_only});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.err.find("ostrell: warning: remote " + read_only + " refused to delete "), std::string::npos)
      << refused.err;
  const size_t before = names_below(sftp.files()).size();
  const auto pruned = run({"prune", "--keep", "1", "--remote", sftp.remote().name});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(names_below(sftp.files()).size(), before - 3) << "one run less: its archive, checksum and manifest";
  const auto after = run({"list", "--remote", sftp.remote().name});
  EXPECT_EQ(after.out.find("backup run " + at), std::string::npos) << after.out;

  // Disaster recovery: the stack, its volume and the store gone; the restore from the remote makes the volume as
  // `docker stack deploy` names and labels it, and the stack deployed again starts on the restored data.
  ASSERT_EQ(ostrell::run_process({"bash", REMOVE_STACK_SCRIPT, stack->name()}).status, 0);
  fs::remove_all(root.path() / stack->name());
  const auto made = run({"restore", "--stack", stack->name(), "--from-remote", sftp.remote().name, "--yes"});
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("docker stack deploy"), std::string::npos) << made.out;
  EXPECT_EQ(must_run({"docker", "volume", "inspect", "--format",
                      "{{index .Labels \"com.docker.stack.namespace\"}}", stack->name() + "_data"})
                .out,
            stack->name() + "\n");
  EXPECT_EQ(read_text(data / "state.txt"), "second\n");
  testing_support::write_file(keys.path() / "stack.yml", compose);
  must_run({"docker", "stack", "deploy", "--resolve-image", "never", "-c", (keys.path() / "stack.yml").string(),
            stack->name()});
  stack->wait_converged();
  EXPECT_EQ(must_run({"sh", "-c", "docker exec $(docker ps -q --filter label=com.docker.swarm.service.name=\"$1\" | "
                                  "head -1) cat /data/state.txt",
                      "sh", stack->name() + "_app"})
                .out,
            "second\n");
}

// A run killed while it copies an archive off-site (the services are back by then) leaves nothing under the archive's
// name on the remote, only its partial copy; the next backup first copies the run it lacks, then its own.
TEST(Offsite, AKillDuringTheCopyLeavesNoArchiveNamedAndTheNextBackupCompletesIt)
{
  Bed bed;
  must_run({"dd", "if=/dev/urandom", "of=" + (bed.data / "noise.bin").string(), "bs=1M", "count=6", "status=none"});
  auto slow = bed.env;
  slow["RCLONE_BWLIMIT"] = "512k"; // some seconds for the archive's upload
  std::optional<std::string> killed_at;
  {
    EnvOverride override_env(slow);
    testing_support::Background backup({OSTRELL_BINARY, "backup", "--stack", bed.stack->name()});
    for (int i = 0; i < 600 && !killed_at; ++i) {
      for (const auto& name : names_below(bed.sftp.files())) {
        if (name.ends_with(".tar.gz.age.partial")) {
          killed_at = name;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    backup.signal(SIGKILL);
    backup.wait(std::chrono::seconds(30));
    // Its guardian puts right what it left (the lock held meanwhile): the next run comes after it.
    EXPECT_TRUE(testing_support::guardian_ended(backup.pid(), std::chrono::seconds(120)));
  }
  // Its rclone runs in a process group of its own: it is no child of the test's to end with it.
  bed.sftp.kill_clients();
  ASSERT_TRUE(killed_at) << "the upload was never seen under way";
  for (const auto& name : names_below(bed.sftp.files())) {
    EXPECT_FALSE(name.ends_with(".tar.gz.age")) << "an archive under its own name: " << name;
  }
  EXPECT_EQ(testing_support::service_replicas(bed.stack->name() + "_app"), "1");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto next = bed.run({"backup", "--stack", bed.stack->name()});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  std::vector<std::string> archives;
  for (const auto& name : names_below(bed.sftp.files())) {
    EXPECT_FALSE(name.ends_with(".partial")) << name;
    if (name.ends_with(".tar.gz.age")) {
      archives.push_back(name);
    }
  }
  EXPECT_EQ(archives.size(), 2u) << "the killed run's archive and the new one";
  EXPECT_EQ(names_below(bed.sftp.files() / bed.stack->name()), names_below(bed.root.path() / bed.stack->name()));
}

namespace {

// The names rclone lists below `folder` on the remote, partial copies included.
std::vector<std::string> remote_names(const ostrell::remote::Remote& remote, const std::string& folder)
{
  const auto result =
      ostrell::run_process({"rclone", "lsf", "-R", "--files-only", "--", remote.text() + "/" + folder});
  EXPECT_EQ(result.status, 0) << result.err;
  auto names = ostrell::split_lines(result.out);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

// An append-only bucket (a proxy in front of s3rver answers every deletion 403): each archive, its checksum and the
// manifest land under their names, nothing partial beside them, exit 0; the remote's listing shows the run.
TEST(Offsite, AnAppendOnlyBucketTakesTheWholeRunWithItsManifest)
{
  Bed bed;
  testing_support::RemoteServer s3(testing_support::RemoteServer::Kind::s3);
  const auto& bucket = *s3.faulty();
  bed.env["OSTRELL_REMOTES"] = bucket.text();
  testing_support::write_file(bed.data / "state.txt", "kept off-site\n");
  const auto backup = bed.run({"backup", "--stack", bed.stack->name()});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_EQ(backup.err.find("ostrell: error"), std::string::npos) << backup.err;
  const auto names = remote_names(bucket, bed.stack->name());
  EXPECT_EQ(names, names_below(bed.root.path() / bed.stack->name()));
  EXPECT_EQ(names.size(), 3u) << "the archive, its checksum, the manifest";
  for (const auto& name : names) {
    EXPECT_FALSE(name.ends_with(".partial")) << name;
  }
  const auto listed = bed.run({"list", "--remote", bucket.text(), "--stack", bed.stack->name()});
  EXPECT_NE(listed.out.find("backup run "), std::string::npos) << listed.out << listed.err;
}

// A remote that refuses connections, and one that takes them and never answers, with two stacks: the run ends by
// the remote's deadline (OSTRELL_REMOTE_TIMEOUT, small here), the second stack's copy says the remote was skipped,
// exit 1, and both stacks' archives stay in the store.
TEST(Offsite, ADeadRemoteIsGivenUpAtItsDeadlineAndSkippedForTheOtherStacks)
{
  using testing_support::DeadRemote;
  using testing_support::RemoteServer;
  Bed bed;
  testing_support::Stack second(testing_support::unique_name("ostrelloff"), bed.compose);
  second.wait_converged();
  const struct {
    RemoteServer::Kind kind;
    DeadRemote::Way way;
  } cases[] = {{RemoteServer::Kind::webdav, DeadRemote::Way::refusing},
               {RemoteServer::Kind::sftp, DeadRemote::Way::hanging}};
  for (const auto& c : cases) {
    SCOPED_TRACE(RemoteServer::name_of(c.kind) + " " + DeadRemote::name_of(c.way));
    const DeadRemote dead(c.kind, c.way);
    auto env = bed.env;
    env["OSTRELL_REMOTES"] = dead.remote().text();
    env["OSTRELL_REMOTE_TIMEOUT"] = "4s";
    const auto backup = run_ostrell(env, {"backup", "--stack", bed.stack->name(), second.name()});
    EXPECT_EQ(backup.status, 1) << backup.out << backup.err;
    const std::string all = backup.out + backup.err;
    EXPECT_NE(all.find("The off-site copy of stack " + bed.stack->name() + " to " + dead.remote().text() +
                       " failed: remote " + dead.remote().text()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("The off-site copy of stack " + second.name() + " to " + dead.remote().text() +
                       " was skipped: the remote failed earlier in this run"),
              std::string::npos)
        << all;
    if (c.way == DeadRemote::Way::hanging) {
      EXPECT_NE(all.find("(OSTRELL_REMOTE_TIMEOUT, 4s) is up; rclone was stopped"), std::string::npos) << all;
    }
    for (const auto& stack : {bed.stack->name(), second.name()}) {
      const auto files = names_below(bed.root.path() / stack);
      EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& f) { return f.ends_with(".json"); }))
          << stack << ": the run and its archives stay in the store";
    }
  }
}

// Two nights with the remote down (a stack backup each, and a volume backup between them), then one with it up and
// `--keep 2`: it brings the earlier run that the retention keeps and the volume backup's archive, none that the
// retention removes (the remote's prune then finds nothing to remove), so the remote holds what the store holds.
TEST(Offsite, TheNextBackupBringsEveryKeptRunAndVolumeBackupTheRemoteLacks)
{
  Bed bed;
  // The same remote, its server's port refusing: what a server that is down looks like.
  auto down = bed.env;
  down["RCLONE_CONFIG_OSTRELLSFTP_PORT"] = "1";
  const std::vector<std::vector<std::string>> nights{{"backup", "--stack", bed.stack->name()},
                                                     {"backup", "--volume", bed.stack->name() + "_data"},
                                                     {"backup", "--stack", bed.stack->name()}};
  for (const auto& args : nights) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a time key of its own
    const auto failed = run_ostrell(down, args);
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  }
  EXPECT_TRUE(names_below(bed.sftp.files()).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto next = bed.run({"backup", "--stack", bed.stack->name(), "--keep", "2"});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("0 file(s) removed on remote " + bed.sftp.remote().text()), std::string::npos) << next.out;
  const auto store = names_below(bed.root.path() / bed.stack->name());
  EXPECT_EQ(std::count_if(store.begin(), store.end(), [](const auto& f) { return f.ends_with(".json"); }), 2);
  EXPECT_EQ(std::count_if(store.begin(), store.end(), [](const auto& f) { return f.ends_with(".zip.age"); }), 1);
  EXPECT_EQ(names_below(bed.sftp.files() / bed.stack->name()), store);
}

// In a restore from a remote, a copy swapped there for another (the volume's older archive, with its own .sha256 or
// without one) is refused before anything stops, naming the mismatch; a copy without its .sha256 is checked against
// its run's manifest and restored, and one with neither is refused, never restored on a warning.
TEST(Offsite, ACopySwappedOnTheRemoteIsRefusedAndOneWithoutItsChecksumIsCheckedAgainstItsManifest)
{
  Bed bed;
  const std::string stack = bed.stack->name();
  testing_support::write_file(bed.data / "state.txt", "first\n");
  ASSERT_EQ(bed.run({"backup", "--stack", stack}).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  testing_support::write_file(bed.data / "state.txt", "second\n");
  ASSERT_EQ(bed.run({"backup", "--stack", stack}).status, 0);
  const fs::path folder = bed.sftp.files() / stack / (stack + "_data");
  std::vector<fs::path> archives;
  for (const auto& name : names_below(folder)) {
    if (name.ends_with(".tar.gz.age")) {
      archives.push_back(folder / name);
    }
  }
  ASSERT_EQ(archives.size(), 2u);
  const fs::path older = archives[0];
  const fs::path newer = archives[1];
  TempDir saved;
  fs::copy_file(newer, saved.path() / "archive");
  fs::copy_file(newer.string() + ".sha256", saved.path() / "sum");
  fs::copy_file(older, saved.path() / "older");
  fs::copy_file(older.string() + ".sha256", saved.path() / "older-sum");
  // Changed through the server, which keeps what it serves in a cache of its own.
  const auto on_remote = [&](const fs::path& file) {
    return ostrell::remote::object_path(bed.sftp.remote(), fs::relative(file, bed.sftp.files()).string());
  };
  const auto put = [&](const fs::path& local, const fs::path& file) {
    must_run({"rclone", "copyto", "--ignore-times", local.string(), on_remote(file)});
  };
  const auto drop = [&](const fs::path& file) { ostrell::run_process({"rclone", "deletefile", on_remote(file)}); };
  const auto put_back = [&] {
    put(saved.path() / "archive", newer);
    put(saved.path() / "sum", newer.string() + ".sha256");
  };
  testing_support::write_file(bed.data / "state.txt", "lost\n");
  const std::string from = bed.sftp.remote().name;
  const struct {
    const char* what;
    bool sum; // the older archive's .sha256 comes along
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"the older archive with its own checksum file", true, {"restore", "--stack", stack, "--from-remote", from, "--yes"},
       " was refused: its checksum file is of another archive (" + older.filename().string() + ")"},
      {"the same by the volume restore", true,
       {"restore", "--volume", stack + "_data", "--from-remote", from, "--yes"},
       " was refused: its checksum file is of another archive (" + older.filename().string() + ")"},
      {"the older archive without a checksum file", false,
       {"restore", "--stack", stack, "--from-remote", from, "--yes"},
       " was refused: it does not match the checksum its backup run's manifest gives it"},
      {"the same by the volume restore", false, {"restore", "--volume", stack + "_data", "--from-remote", from, "--yes"},
       " was refused: it does not match the checksum its backup run's manifest gives it"},
  };
  for (const auto& c : cases) {
    put_back();
    put(saved.path() / "older", newer);
    if (c.sum) {
      put(saved.path() / "older-sum", newer.string() + ".sha256");
    } else {
      drop(newer.string() + ".sha256");
    }
    const auto run = bed.run(c.args);
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(newer.filename().string() + c.says), std::string::npos)
        << c.what << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.find("Stopping"), std::string::npos) << c.what << ": nothing stopped\n" << run.out;
    EXPECT_EQ(read_text(bed.data / "state.txt"), "lost\n") << c.what;
    EXPECT_EQ(testing_support::service_replicas(stack + "_app"), "1") << c.what;
  }

  // The copy as it was, without its checksum file: its run's manifest vouches for it.
  put_back();
  drop(newer.string() + ".sha256");
  const auto checked = bed.run({"restore", "--volume", stack + "_data", "--from-remote", from, "--yes"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find(", checksum of its run's manifest matched); "), std::string::npos) << checked.out;
  EXPECT_EQ(read_text(bed.data / "state.txt"), "second\n");

  // Neither its checksum file nor a manifest on the remote: refused.
  testing_support::write_file(bed.data / "state.txt", "lost\n");
  for (const auto& name : names_below(bed.sftp.files() / stack)) {
    if (name.ends_with(".json")) {
      drop(bed.sftp.files() / stack / name);
    }
  }
  const auto bare = bed.run({"restore", "--volume", stack + "_data", "--from-remote", from, "--yes"});
  EXPECT_EQ(bare.status, 1) << bare.out << bare.err;
  EXPECT_NE((bare.out + bare.err).find(newer.filename().string() + " was refused: it has no checksum"),
            std::string::npos)
      << bare.out << bare.err;
  EXPECT_EQ(read_text(bed.data / "state.txt"), "lost\n");
}

// The README's disaster recovery with a crafted manifest on the remote: `restore --stack --from-remote --yes` of a
// stack that is not deployed, whose newest run names an idle volume of another name, refuses before anything is made
// and leaves that volume as it is.
TEST(Offsite, ACraftedManifestOnTheRemoteTouchesNoVolumeOfAnotherName)
{
  Bed bed;
  const std::string stack = bed.stack->name();
  testing_support::write_file(bed.data / "state.txt", "first\n");
  ASSERT_EQ(bed.run({"backup", "--stack", stack}).status, 0);
  ASSERT_EQ(ostrell::run_process({"bash", REMOVE_STACK_SCRIPT, stack}).status, 0);
  const std::string idle = testing_support::unique_name("ostrellidle");
  struct Removed {
    std::string name;
    ~Removed() { ostrell::run_process({"docker", "volume", "rm", "-f", name}); }
  } removed{idle};
  must_run({"docker", "volume", "create", idle});
  const fs::path idle_data = "/var/lib/docker/volumes/" + idle + "/_data";
  testing_support::write_file(idle_data / "kept.txt", "idle as it was\n");

  // The stack's own archive under the idle volume's name, with a checksum file and a newer run naming it.
  const ostrell::archive::Store store(bed.root.path().string() + "/");
  const auto runs = ostrell::archive::backup_runs(store, stack);
  ASSERT_EQ(runs.size(), 1u);
  TempDir craft;
  const ostrell::archive::Store crafted(craft.path().string() + "/");
  const std::string file = idle + "_backup_29990101_000000.tar.gz.age";
  const fs::path path = craft.path() / stack / idle / file;
  fs::create_directories(path.parent_path());
  fs::copy_file(runs[0].volumes.at(stack + "_data"), path);
  testing_support::write_file(path.string() + ".sha256",
                              must_run({"sha256sum", path.string()}).out.substr(0, 64) + "  " + file + "\n");
  ostrell::archive::write_manifest(crafted, stack, "29990101_000000", {{idle, path.string()}});
  must_run({"rclone", "copy", (craft.path() / stack).string(),
            ostrell::remote::object_path(bed.sftp.remote(), stack)});

  const auto run = bed.run({"restore", "--stack", stack, "--from-remote", bed.sftp.remote().name, "--yes"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err)
                .find("Stack '" + stack + "' is not deployed and was not restored: the backup run names volume '" +
                      idle + "', which is not one of stack " + stack + "'s"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(read_text(idle_data / "kept.txt"), "idle as it was\n");
  EXPECT_EQ(names_below(idle_data), std::vector<std::string>{"kept.txt"});
  EXPECT_NE(ostrell::run_process({"docker", "volume", "inspect", stack + "_data"}).status, 0) << "nothing was made";
}
