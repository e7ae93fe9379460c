// What the program tells the operator and the monitor when a run goes wrong or only looks: a failure is named a
// failure, a helper's or the engine's text is shown as its lines, a dry run works beside another run and leaves its
// things alone, and a volume backup cut short says its partial file went and leaves nothing of its zip on the share.
#include "archive/status.hpp"
#include "archive/store.hpp"
#include "engine/claim.hpp"
#include "engine/placement.hpp"
#include "util/identity.hpp"
#include "util/process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <csignal>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvOverride;
using testing_support::TempDir;

namespace {

const std::string vault_state =
    R"({"tokens": {"good-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "Zip-Pass 42"}}]}})";

std::string read(const fs::path& path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stack of one service that mounts one volume.
std::string one_service()
{
  return "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
         "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n"
         "    volumes:\n      - data:/data\nvolumes:\n  data:\n";
}

// A volume of its own, removed when dropped.
struct Volume {
  explicit Volume(std::string volume_name) : name(std::move(volume_name))
  {
    testing_support::must_run({"docker", "volume", "create", name});
  }
  ~Volume() { ostrell::run_process({"docker", "volume", "rm", "-f", name}); }
  std::string name;
};

// Every file in the store's folders below the backup root `dir` (not the record and metrics beside them), by its
// path relative to it.
std::vector<std::string> files_below(const fs::path& dir)
{
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory() && entry.path().parent_path() != dir) {
      files.push_back(fs::relative(entry.path(), dir).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The environment of a run of this test: the Vault test server, a backup root, a lock and a claim of its own.
struct Bed {
  testing_support::VaultServer vault{vault_state};
  TempDir root;
  TempDir side;
  std::string claim = testing_support::unique_name("ostrell-words-claim");
  EnvOverride::Values env() const
  {
    return {{"VAULT_ADDR", vault.address()},
            {"VAULT_TOKEN", "good-token"},
            {"OSTRELL_BACKUP_DIR", root.path().string()},
            {"OSTRELL_LOCK_FILE", (side.path() / "ostrell.lock").string()},
            {"OSTRELL_RUN_CLAIM", claim},
            {"OSTRELL_HELPER_IMAGE", testing_support::helper_image()},
            {"OSTRELL_NOTIFY_COMMAND", std::nullopt},
            {"OSTRELL_NOTIFY_ALWAYS", std::nullopt},
            {"VAULT_CACERT", std::nullopt},
            {"VAULT_SKIP_VERIFY", std::nullopt},
            {"VAULT_CAPATH", std::nullopt}};
  }
};

ostrell::ProcessResult run_ostrell(const EnvOverride::Values& env, const std::vector<std::string>& args,
                                   const std::string& input = "")
{
  EnvOverride override_env(env);
  ostrell::ProcessOptions options;
  options.input = input;
  std::vector<std::string> argv{OSTRELL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return ostrell::run_process(argv, options);
}

// The temporary files zip writes an archive into before it names it ("zi" and six letters or digits) below `dir`, and
// the password zips an encrypted volume backup makes before it encrypts them, by their paths.
std::vector<std::string> zip_files_below(const fs::path& dir)
{
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if ((name.size() == 8 && name.starts_with("zi")) || name.ends_with(".zip")) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Waits until zip writes its temporary file in the staging root `staging` (true), and says in `on_share` what of zip's
// was seen below the backup root `share` meanwhile.
bool wait_for_zip(const fs::path& staging, const fs::path& share, std::vector<std::string>& on_share)
{
  for (int i = 0; i < 600; ++i) {
    const auto there = zip_files_below(share);
    on_share.insert(on_share.end(), there.begin(), there.end());
    if (!zip_files_below(staging).empty()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

} // namespace

// A helper image that cannot run ends the backup before anything stops: a failure (never "interrupted") in the
// summary, the status record and the notify text, and docker's text shown as its lines, none with a raw escape.
TEST(Words, AHelperThatCannotRunIsAFailureShownInLines)
{
  Bed bed;
  testing_support::Stack stack(testing_support::unique_name("ostrellwords"), one_service());
  stack.wait_converged();
  const Volume volume(testing_support::unique_name("ostrellwordsv"));
  const std::string notified = (bed.side.path() / "notified").string();
  auto env = bed.env();
  // A registry on loopback that is not there: the pull fails at once and goes nowhere else.
  env["OSTRELL_HELPER_IMAGE"] = "127.0.0.1:9/" + testing_support::unique_name("ostrell-nosuch") + ":latest";
  env["OSTRELL_NOTIFY_COMMAND"] = "{ cat; echo \"result=$OSTRELL_RESULT\"; } >'" + notified + "'";

  const struct {
    std::vector<std::string> args;
    std::string attempt;
  } cases[] = {
      {{"backup", "--stack", stack.name()}, "backup stack " + stack.name() + ": failed, in "},
      {{"backup", "--volume", volume.name}, "/" + volume.name + ": failed, in "},
  };
  for (const auto& c : cases) {
    fs::remove(notified);
    const auto ran = run_ostrell(env, c.args);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    const std::string error = "ostrell: error: no helper container of the image " + *env["OSTRELL_HELPER_IMAGE"] +
                              " can run (status 125): ";
    // Standard error to a pipe: each line after its time stamp.
    const std::string err =
        std::regex_replace(ran.err, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )"), "$1");
    const size_t at = err.find(error);
    ASSERT_NE(at, std::string::npos) << ran.err;
    const std::string shown = err.substr(at);
    EXPECT_EQ(shown.find("\\n"), std::string::npos) << "no escaped line feed: " << shown;
    EXPECT_NE(shown.find("\n  docker: Error response from daemon: "), std::string::npos)
        << "docker's further lines each on its own, indented: " << shown;
    EXPECT_TRUE(std::none_of(ran.err.begin(), ran.err.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 0x20 && ch != '\n'; }))
        << ran.err;
    const std::string word = read(notified);
    EXPECT_NE(word.find(c.attempt), std::string::npos) << word;
    EXPECT_EQ(word.find("interrupted"), std::string::npos) << word;
    EXPECT_NE(word.find("\n  docker: Error response from daemon: "), std::string::npos) << word;
    EXPECT_NE(word.find("result=failed\n"), std::string::npos) << word;
    const std::string record = read(bed.root.path() / ostrell::archive::STATUS_FILE);
    EXPECT_EQ(record.find("\"interrupted\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"failed\""), std::string::npos) << record;
  }
  EXPECT_EQ(testing_support::running_tasks(stack.name() + "_app"), 1) << "nothing was stopped";
}

// A dry run beside a run that holds this host's lock and the swarm's claim (a real one, waiting at its menu): it
// plans and ends well, and the lock, the claim and what an ended run left (its partial file) stay as they were.
TEST(Words, ADryRunNeedsNeitherTheLockNorTheClaimAndClearsNothing)
{
  Bed bed;
  testing_support::Stack stack(testing_support::unique_name("ostrellwords"), one_service());
  stack.wait_converged();
  const auto env = bed.env();
  EnvOverride override_env(env);
  testing_support::Background holder({OSTRELL_BINARY});
  ASSERT_TRUE(holder.wait_for_line("4\\) Restore a Docker application", 60s)) << holder.output();
  const auto connection = testing_support::connect();
  const auto held = ostrell::engine::claim_holder(connection, bed.claim);
  ASSERT_TRUE(held && held->run) << "the run at its menu holds the claim";
  EXPECT_EQ(held->run->pid, holder.pid());
  const std::string lock_text = read(bed.side.path() / "ostrell.lock");
  EXPECT_EQ(lock_text, std::to_string(holder.pid()) + "\n") << "and the lock";

  // What a run that has ended left: a start-up that holds the claim removes it.
  ostrell::RunId ended = ostrell::current_run(ostrell::engine::swarm_node(connection).id);
  ended.start = 1;
  const ostrell::archive::Store theirs(bed.root.path().string() + "/", ostrell::to_label(ended));
  const auto left = theirs.create(stack.name(), stack.name() + "_data", ostrell::archive::TAR_GZ);
  theirs.claim(left);
  testing_support::write_file(left.partial(), "half written");
  const auto before = testing_support::snapshot(bed.root.path());

  const auto dry = run_ostrell(env, {"backup", "--stack", stack.name(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("Dry run: stack '" + stack.name() + "' was left as it is; nothing was stopped or written."),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(testing_support::snapshot(bed.root.path()), before) << "the ended run's partial file is another run's to clear";
  EXPECT_EQ(read(bed.side.path() / "ostrell.lock"), lock_text);
  const auto still = ostrell::engine::claim_holder(connection, bed.claim);
  ASSERT_TRUE(still && still->run);
  EXPECT_EQ(still->run->pid, holder.pid()) << "the claim is still the waiting run's";
  EXPECT_EQ(testing_support::running_tasks(stack.name() + "_app"), 1);

  holder.close_input(); // its menu is cancelled
  EXPECT_EQ(holder.wait(60s), 0);
  EXPECT_FALSE(ostrell::engine::claim_holder(connection, bed.claim));
  // The next run that holds the claim clears it: it was a leftover indeed.
  const auto next = run_ostrell(env, {});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(fs::exists(left.partial())) << next.out;
}

// The plan's words for encrypted archives and a sparse file: the stack's archive named .tar.gz.age and the volume
// backup's .zip.age, the stack's volume measured by the room its files take (a hole none, as the sparse-aware tar holds
// it), the volume backup's by their bytes (a zip keeps no hole).
TEST(Words, ThePlanNamesEncryptedArchivesAndMeasuresHolesAsTheArchiveHoldsThem)
{
  Bed bed;
  testing_support::Stack stack(testing_support::unique_name("ostrellwords"), one_service());
  stack.wait_converged();
  const std::string volume = stack.name() + "_data";
  testing_support::must_run({"docker", "run", "--rm", "-v", volume + ":/data", testing_support::helper_image(), "sh",
                             "-c", "dd if=/dev/zero of=/data/sparse bs=1 count=1 seek=1073741823 2>/dev/null"});
  const fs::path key = bed.side.path() / "key.txt";
  testing_support::must_run({"age-keygen", "-o", key.string()});
  auto env = bed.env();
  env["OSTRELL_AGE_RECIPIENTS"] = testing_support::must_run({"age-keygen", "-y", key.string()}).out.substr(0, 62);
  const std::string folder = bed.root.path().string() + "/" + stack.name() + "/" + volume;
  const struct {
    std::vector<std::string> args;
    std::string step;
  } cases[] = {
      {{"backup", "--stack", stack.name(), "--dry-run"}, "  " + volume + " (4.0 KiB): a new .tar.gz.age in " + folder},
      {{"backup", "--volume", volume, "--dry-run"}, "  " + volume + " (1.0 GiB): a new password .zip.age in " + folder},
  };
  for (const auto& c : cases) {
    const auto ran = run_ostrell(env, c.args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find(c.step), std::string::npos) << ran.out;
  }
}

// What a zip cannot keep, named before anything stops and once more after the backup: a volume holding a hard-linked
// pair (one name with a newline), a sparse file, a file with a user.* extended attribute and folders with ACLs gets a
// plan line for each kind, its counts and names escaped, and its backup a WARNING with the counts; a plain volume
// gets no such line.
TEST(Words, AVolumeBackupNamesWhatItsZipCannotKeep)
{
  Bed bed;
  const Volume lossy(testing_support::unique_name("ostrellwordsk"));
  const Volume plain(testing_support::unique_name("ostrellwordsp"));
  testing_support::must_run({"docker", "run", "--rm", "-v", lossy.name + ":/data", testing_support::helper_image(),
                             "sh", "-c",
                             "cd /data && echo one >one && busybox ln one 'two\nlinks' && "
                             "dd if=/dev/zero of=sparse bs=1 count=1 seek=20479 2>/dev/null && "
                             "echo x >'with\tattr' && setfattr -n user.kept -v no 'with\tattr' && "
                             "mkdir a b c d && for f in a b c d; do setfacl -m u:1234:r $f; done && echo plain >plain"});
  testing_support::must_run({"docker", "run", "--rm", "-v", plain.name + ":/data", testing_support::helper_image(),
                             "sh", "-c", "mkdir /data/folder && echo text >/data/folder/file"});
  const auto env = bed.env();
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> said;   // lines (or their beginnings) the output holds
    std::vector<std::string> unsaid; // what it never holds
  } cases[] = {
      {{"backup", "--volume", lossy.name, "--dry-run"},
       {"    a zip cannot keep the hard links of 2 entries: ", "'two\\nlinks'", "'one'",
        "    a zip cannot keep the holes of 1 entry: 'sparse'\n",
        "    a zip cannot keep the extended attributes of 1 entry: 'with\\tattr'\n",
        "    a zip cannot keep the ACLs of 4 entries: ", " and 1 more\n"},
       {"WARNING", "could not be measured", "'plain'"}},
      {{"backup", "--volume", lossy.name},
       {"WARNING - The zip of volume '" + lossy.name + "' did not keep the hard links of 2 entries, the holes of 1 "
        "entry, the extended attributes of 1 entry, the ACLs of 4 entries (named in the plan)"},
       {}},
      {{"backup", "--volume", plain.name, "--dry-run"}, {"  folder: "}, {"a zip cannot keep", "could not be measured"}},
      {{"backup", "--volume", plain.name}, {"  folder: "}, {"a zip cannot keep", "did not keep", "WARNING"}},
  };
  for (const auto& c : cases) {
    const auto ran = run_ostrell(env, c.args);
    const std::string all = ran.out + ran.err;
    EXPECT_EQ(ran.status, 0) << all;
    for (const auto& text : c.said) {
      EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    }
    for (const auto& text : c.unsaid) {
      EXPECT_EQ(all.find(text), std::string::npos) << text << "\n" << all;
    }
    // Said once: the plan's line and the warning each stand one time.
    const auto warnings = [&all] {
      size_t n = 0;
      for (size_t at = all.find("did not keep"); at != std::string::npos; at = all.find("did not keep", at + 1)) {
        ++n;
      }
      return n;
    }();
    EXPECT_LE(warnings, 1U) << all;
  }
}

// Ctrl+C while zip writes a volume's archive: the program ends as interrupted and says, as a stack backup does, that
// the partial file was removed; nothing of the archive stays in the store.
TEST(Words, AVolumeBackupCutShortSaysItsPartialFileWasRemoved)
{
  Bed bed;
  const Volume volume(testing_support::unique_name("ostrellwordsv"));
  // Enough data that cannot be compressed for zip to be at work when the signal comes.
  testing_support::must_run({"docker", "run", "--rm", "-v", volume.name + ":/data", testing_support::helper_image(),
                             "sh", "-c", "head -c 400000000 /dev/urandom >/data/noise"});
  auto env = bed.env();
  const fs::path staging = bed.side.path() / "staging";
  fs::create_directory(staging);
  env["OSTRELL_STAGING_DIR"] = staging.string();
  EnvOverride override_env(env);
  const std::string err_file = (bed.side.path() / "err").string();
  testing_support::Background backup({OSTRELL_BINARY, "backup", "--volume", volume.name}, err_file);
  ASSERT_TRUE(backup.wait_for_line("  folder: ", 60s)) << backup.output();
  // zip is at work once its temporary file is there, in the run's staging folder.
  std::vector<std::string> on_share;
  ASSERT_TRUE(wait_for_zip(staging, bed.root.path(), on_share)) << read(err_file);
  EXPECT_EQ(on_share, std::vector<std::string>{}) << "zip's temporary file is never on the share";
  backup.signal(SIGINT);
  EXPECT_EQ(backup.wait(120s), 128 + SIGINT) << read(err_file);
  const std::string err = read(err_file);
  const std::regex said("ERROR - The archive of volume '" + volume.name + "' was not completed; its partial file " +
                        bed.root.path().string() + "/[^ ]+/" + volume.name + "_backup_[0-9_]+\\.zip\\.partial was removed\\.\n");
  EXPECT_TRUE(std::regex_search(err, said)) << err;
  EXPECT_NE(err.find("ostrell: error: interrupted\n"), std::string::npos) << err;
  EXPECT_EQ(files_below(bed.root.path()), std::vector<std::string>{}) << "no archive, partial or temporary file stays";
  EXPECT_EQ(zip_files_below(staging), std::vector<std::string>{}) << "nor in the staging folder";
}

// A run killed (SIGKILL) while zip writes an encrypted volume backup: neither zip's temporary file nor the password zip
// was ever on the share, and the run's guardian removes what the run left in its staging folder and of its partial
// file: nothing of it stays, and the next start finds nothing to remove.
TEST(Words, AKilledEncryptedVolumeBackupLeavesNothingOfItsZip)
{
  Bed bed;
  const Volume volume(testing_support::unique_name("ostrellwordsv"));
  testing_support::must_run({"docker", "run", "--rm", "-v", volume.name + ":/data", testing_support::helper_image(),
                             "sh", "-c", "head -c 400000000 /dev/urandom >/data/noise"});
  const fs::path key = bed.side.path() / "key.txt";
  testing_support::must_run({"age-keygen", "-o", key.string()});
  const std::string recipient = testing_support::must_run({"age-keygen", "-y", key.string()}).out.substr(0, 62);
  auto env = bed.env();
  const fs::path staging = bed.side.path() / "staging";
  fs::create_directory(staging);
  env["OSTRELL_STAGING_DIR"] = staging.string();
  env["OSTRELL_AGE_RECIPIENTS"] = recipient;
  EnvOverride override_env(env);
  const std::string err_file = (bed.side.path() / "err").string();
  testing_support::Background backup({OSTRELL_BINARY, "backup", "--volume", volume.name}, err_file);
  ASSERT_TRUE(backup.wait_for_line("  folder: ", 60s)) << backup.output();
  EXPECT_NE(backup.output().find(": a new password .zip.age in "), std::string::npos) << backup.output();
  std::vector<std::string> on_share;
  ASSERT_TRUE(wait_for_zip(staging, bed.root.path(), on_share)) << read(err_file);
  EXPECT_EQ(on_share, std::vector<std::string>{}) << "zip's files are never on the share";
  backup.signal(SIGKILL);
  EXPECT_EQ(backup.wait(60s), 128 + SIGKILL);

  // The run's guardian clears what it left, holding the lock meanwhile; the next start then finds nothing.
  ASSERT_TRUE(testing_support::guardian_ended(backup.pid(), 120s)) << "the killed run's guardian did not end";
  const std::string log = read(bed.root.path() / ".ostrell-guardian.log");
  EXPECT_NE(log.find("Removed the staging folder " + staging.string() + "/ostrell-staging-" +
                     std::to_string(backup.pid()) + "-"),
            std::string::npos)
      << log;
  EXPECT_EQ(files_below(bed.root.path()), std::vector<std::string>{}) << log;
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 0) << log;
  const auto next = run_ostrell(env, {});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(next.out.find("Removed the staging folder"), std::string::npos) << next.out;
}
