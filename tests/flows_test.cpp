// The four flows end to end on the real swarm, with the helper image.
#include "archive/store.hpp"
#include "engine/connection.hpp"
#include "engine/inventory.hpp"
#include "util/errors.hpp"
#include "flows/backup.hpp"
#include "flows/restore.hpp"
#include "flows/restore_stack.hpp"
#include "flows/service_guard.hpp"
#include "archive/catalog.hpp"
#include "engine/recovery.hpp"
#include "engine/services.hpp"
#include "util/identity.hpp"
#include "util/process.hpp"
#include "run.hpp"
#include "settings.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrell;
using testing_support::LogCapture;
using testing_support::Stack;
using testing_support::StdoutCapture;
using testing_support::TempDir;

namespace {

// The value holds spaces but neither a double quote nor a backslash, so the zip flows accept it.
// It starts with a dash, which a program would read as an option if the text ever became an
// argument of its own.
const char* const password = "-zip pass 42";

// The answers of the command line with --yes: no question is asked.
flows::Answers command_line()
{
  flows::Answers answers;
  answers.from_menu = false;
  answers.yes = true;
  return answers;
}

// Builds the stack file the suite deploys. The scales differ on purpose: db runs 3 replicas,
// worker has no deploy section and so runs 1, idle is at 0 and agent is global. expect_scales()
// repeats these values, so change both together. db and worker share the volume data, worker and
// idle share files.
std::string compose(const std::string& image)
{
  // `common` ends in a newline and keeps the four-space indent of a service's keys, so a service
  // can append further keys straight after it. With `init: true` a small init process passes the
  // stop signal on to sleep, which as process 1 would ignore it, and the grace period limits a
  // stop to about one second.
  const std::string common = "    image: " + image + "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n";
  return "version: \"3.8\"\nservices:\n"
         "  db:\n" + common + "    deploy:\n      replicas: 3\n    volumes:\n      - data:/data\n"
         "  worker:\n" + common + "    volumes:\n      - data:/data\n      - files:/files\n"
         "  idle:\n" + common + "    deploy:\n      replicas: 0\n    volumes:\n      - files:/files\n"
         "  agent:\n" + common + "    deploy:\n      mode: global\n"
         "volumes:\n  data:\n  files:\n";
}

// The mode is set after the text is written and replaces the old one, so the result does not
// depend on the umask. Rewriting a file that an earlier call left read-only works because these
// tests run as root, which mount and chown need anyway.
void write(const fs::path& path, const std::string& text, fs::perms perms)
{
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, text);
  fs::permissions(path, perms);
}

// A tmpfs of `size` mounted on a folder of its own for its lifetime.
class SmallFileSystem {
public:
  // The mount covers the empty folder that dir_ made. must_run makes a failed mount end the test
  // here, before it can go on with the folder of the host's own, much larger file system.
  explicit SmallFileSystem(const std::string& size)
  {
    testing_support::must_run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_.path().string()});
  }
  // The destructor body runs before dir_ is destroyed, so the file system is unmounted first and
  // the folder can then be removed. Copying is deleted because two owners would unmount the same
  // folder twice.
  ~SmallFileSystem() { ostrell::run_process({"umount", dir_.path().string()}); }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  const fs::path& path() const { return dir_.path(); }

private:
  TempDir dir_;
};

// Feeds lines to the plain dialogs and prompts for its lifetime.
class StdinFeed {
public:
  // Swaps std::cin's buffer for that of stream_ and keeps the old one. stream_ has to stay
  // declared before saved_: members are initialised in declaration order, and the initialiser of
  // saved_ already uses stream_'s buffer.
  explicit StdinFeed(const std::string& text) : stream_(text), saved_(std::cin.rdbuf(stream_.rdbuf())) {}
  ~StdinFeed()
  {
    // The old buffer goes back while stream_ still exists, so std::cin does not point at a
    // destroyed buffer. The flags are cleared because a prompt that read past the fed text leaves
    // end of file set, which would make later reads fail at once.
    std::cin.rdbuf(saved_);
    std::cin.clear();
  }

private:
  std::istringstream stream_;
  std::streambuf* saved_;
};

// Reads every process's argument list, as any local user sees it, for its lifetime (until
// stop()): which commands ran, and any list that held the password.
class ArgumentWatcher {
public:
  // The scan starts with construction, so create the watcher before the flow it is to observe.
  // saw() and exposed() read plain members that the thread writes without a lock; call them after
  // stop(), whose join makes the thread's last writes visible.
  ArgumentWatcher() : thread_([this] { watch(); }) {}
  ~ArgumentWatcher() { stop(); }
  void stop()
  {
    // Can be called more than once: a test stops the watcher early and the destructor then calls
    // this again, where joinable() is false and nothing is left to do. The loop looks at done_
    // between scans, so stop() waits for the current scan and its short sleep.
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // True when a process whose argument list begins with `start` was seen.
  bool saw(const std::string& start) const
  {
    return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& args) { return args.rfind(start, 0) == 0; });
  }
  // An argument list that held the password, or "".
  const std::string& exposed() const { return exposed_; }

private:
  // Samples /proc in a loop with 5 ms between scans, so a process that starts and ends between two
  // scans goes unseen. A test that relies on saw() has to give the command enough work to live
  // through a scan.
  void watch()
  {
    while (!done_) {
      std::error_code error;
      // The forms that take an error code are used because an exception that left this thread
      // would end the whole test program. An error in listing ends this scan, and the next round
      // begins with a new iterator. Entries of /proc that are no process have no readable cmdline
      // and give an empty list.
      for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        // A process may end while it is read: a read error is an empty argument list.
        std::string args;
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        // The iterators read the stream buffer directly, so a failed read can arrive as an
        // exception instead of a stream flag. Text read up to that point is dropped, so half an
        // argument list is not judged.
        try {
          args.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
          args.clear();
        }
        // The kernel separates arguments with NUL bytes. As spaces, "zip", "-r", "-y" become "zip
        // -r -y ", which the prefixes below can match, and a password with spaces is found whether
        // it was passed as one argument or split into several.
        std::replace(args.begin(), args.end(), '\0', ' ');
        // Matches processes whose own first argument is zip or unzip. The docker client that
        // starts them has the same words further along its list and is not taken for them.
        // Processes in a container show up here because the host's /proc lists them too.
        if (args.rfind("zip ", 0) == 0 || args.rfind("unzip ", 0) == 0) {
          seen_.insert(args);
        }
        // Looks at the list of each process read, not just zip and unzip, so a password handed to
        // docker or to a shell is caught as well. A later hit overwrites an earlier one; one is
        // enough to fail a test.
        if (args.find(password) != std::string::npos) {
          exposed_ = args;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> done_ = false;
  std::set<std::string> seen_;
  std::string exposed_;
  // Declared last so that done_, seen_ and exposed_ are constructed before the thread starts to
  // use them. Moving it up would let watch() run on members that do not exist yet.
  std::thread thread_;
};

// One deployed stack serves the whole suite, because deploying is slow, while the backup root, the
// staging folder and the run context are new for each test. Data written to the stack's volumes
// therefore outlives a test: use a subfolder of your own, or remove what a later test should not
// meet, and leave the services at their scales.
class Flows : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // release() hands the stack over to the static pointer, since the static functions of the
    // suite have no fixture object to keep it in. TearDownTestSuite deletes it.
    stack_ = Stack::for_suite("ostrellflow", compose(testing_support::helper_image())).release();
    stack_->wait_converged();
  }
  static void TearDownTestSuite()
  {
    delete stack_;
  }
  void SetUp() override
  {
    use_root(root_.path().string() + "/");
    // An earlier test may have returned while tasks it restarted were still starting. Waiting here
    // gives each test the same starting point, running tasks at the scales of the stack file.
    stack_->wait_converged();
  }
  // Makes the run context anew with the backup root `root`.
  void use_root(const std::string& root, const std::string& image = testing_support::helper_image())
  {
    // The environment gives the base settings; the image, the backup root and the staging folder
    // are then replaced, so a test does not write to a store that the environment names. A test
    // that wants another staging folder must set it after this call, which puts staging_ back.
    Settings settings = settings_from_environment();
    settings.HELPER_IMAGE = image;
    settings.backup_dir = root;
    settings.staging_dir = staging_.path().string();
    // emplace destroys the earlier Run before it makes the new one, so a reference into the old
    // run, such as its settings, is not valid after use_root().
    run_.emplace(make_run(settings, password, testing_support::connect()));
  }
  static std::string name(const std::string& suffix) { return stack_->name() + "_" + suffix; }
  // Tests read and write volumes straight through the host's path, without a container. That needs
  // an engine on this host that keeps local volumes in its default folder. For a volume with
  // driver options the path shows the content only while something has it mounted.
  static fs::path data_of(const std::string& volume) { return "/var/lib/docker/volumes/" + volume + "/_data"; }
  // The check after a flow that the services are back as compose() declares them. It matters after
  // failed flows too: idle must stay at 0 rather than be raised to 1, and agent must stay global.
  void expect_scales()
  {
    EXPECT_EQ(testing_support::service_replicas(name("db")), "3");
    EXPECT_EQ(testing_support::service_replicas(name("worker")), "1");
    EXPECT_EQ(testing_support::service_replicas(name("idle")), "0");
    EXPECT_EQ(testing_support::service_replicas(name("agent")), "global");
  }
  // What the run's staging folder holds (nothing once a backup has ended).
  std::vector<std::string> staging_left() const
  {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(run_->settings.staging_dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  static Stack* stack_;
  TempDir root_;
  TempDir staging_;
  std::optional<ostrell::Run> run_;
};

Stack* Flows::stack_ = nullptr;

} // namespace

TEST_F(Flows, StackBackupThenRestoreGivesBackTheData)
{
  const fs::path data = data_of(name("data"));
  // The volume is shared by the suite, so leftovers of the same name go first. The test works
  // below "t" alone and compares just that folder, which keeps entries of other tests out of the
  // comparison.
  fs::remove_all(data / "t");
  write(data / "t/orders.csv", "id,item\n1,coffee\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write(data / "t/file with spaces.txt", "spaces\n", fs::perms::owner_all);
  write(data / "t/nested/deep/blob.bin", std::string(100000, '\x01'), fs::perms::owner_read);
  fs::create_directories(data / "t/empty folder");
  fs::permissions(data / "t/empty folder", fs::perms::owner_all | fs::perms::others_exec);
  write(data_of(name("files")) / "f.txt", "files volume\n", fs::perms::owner_read | fs::perms::owner_write);
  // What a volume holds besides names, contents and modes: owners, links, attributes, holes.
  ASSERT_EQ(::chown((data / "t/orders.csv").c_str(), 1234, 5678), 0);
  // The second name shares the inode, so it shows the owner and mode set above as well. Made after
  // the chown or before it, the two names would be the same file.
  fs::create_hard_link(data / "t/orders.csv", data / "t/orders-link.csv");
  fs::create_symlink("nested/deep/blob.bin", data / "t/blob-link");
  // The length 4 is that of "shop" without its terminating NUL, and flag 0 creates the attribute
  // or replaces it.
  ASSERT_EQ(::setxattr((data / "t/file with spaces.txt").c_str(), "user.origin", "shop", 4, 0), 0);
  testing_support::must_run({"setfacl", "-m", "u:4321:r", (data / "t/file with spaces.txt").string()});
  {
    std::ofstream sparse(data / "t/sparse.img", std::ios::binary);
    // Seeking to 64 << 20, that is 67,108,864 bytes, before the first write leaves a hole. The
    // file is 67,108,867 bytes long but takes up little more than the block that holds "end".
    sparse.seekp(64 << 20);
    sparse << "end";
  }
  const auto before = testing_support::snapshot(data / "t");
  // These two checks prove that the file system kept the hole and the ACL and that snapshot()
  // records them. Otherwise the comparison at the end could pass without having tested either.
  ASSERT_NE(before.at("sparse.img").find(" sparse"), std::string::npos) << "the fixture holds a sparse file";
  ASSERT_NE(before.at("file with spaces.txt").find("system.posix_acl_access"), std::string::npos);

  LogCapture log;
  std::string printed;
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
    printed = out.text();
  }
  // The plan comes before anything stops: the services with their scales, each volume.
  EXPECT_EQ(printed.rfind("Backing up stack: " + stack_->name() + "\nPlan for stack '" + stack_->name() + "':\n", 0), 0u)
      << printed;
  EXPECT_NE(printed.find("  services to stop: "), std::string::npos) << printed;
  EXPECT_NE(printed.find(name("db") + " (3)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  left running: " + name("agent") + " (global)"), std::string::npos) << printed;
  // The plan's line for the volume has to come before the stop. A text that is not found gives
  // npos, the largest value, so a plan line that is absent fails this comparison as well.
  EXPECT_LT(printed.find("  " + name("data") + " ("), printed.find("Stopping services in the stack...\n")) << printed;
  EXPECT_NE(printed.find(", copied to " + staging_.path().string() +
                         " while the services run, its change while they are stopped, and compressed once they are "
                         "back\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Starting services in the stack...\n"), std::string::npos);
  EXPECT_NE(printed.find("Service '" + name("db") + "' scaled to 3 (tasks started).\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Services started.\nSummary:\n"), std::string::npos) << printed;
  expect_scales();
  const auto archive = archive::get_latest_backup(root_.path().string() + "/" + stack_->name() + "/" + name("data"), name("data"));
  ASSERT_TRUE(archive) << log.text();
  EXPECT_NE(printed.find("  " + name("data") + ": " + *archive + " ("), std::string::npos) << printed;
  EXPECT_FALSE(fs::exists(*archive + ".partial"));
  // Its checksum file, in the form `sha256sum -c` reads beside it.
  const auto sum = testing_support::must_run({"sha256sum", *archive}).out;
  std::ifstream checksum(*archive + ".sha256");
  const std::string line(std::istreambuf_iterator<char>(checksum), {});
  // A SHA-256 sum is 64 hex digits, so substr(0, 64) cuts off the path that sha256sum printed. The
  // file holds the bare file name instead, so the pair still checks out when the store is moved or
  // mounted elsewhere.
  EXPECT_EQ(line, sum.substr(0, 64) + "  " + fs::path(*archive).filename().string() + "\n");
  EXPECT_FALSE(fs::exists(*archive + ".partial.sha256"));
  // Copied to the staging folder while the services were stopped, compressed by pigz once
  // they were back (after "Services started."), on every core; plain tar reads it.
  EXPECT_NE(log.text().find(" -v " + name("data") + ":/data/" + name("data") + ":ro -v " + name("files") + ":/data/" +
                            name("files") + ":ro -v " + staging_.path().string() + "/ostrell-staging-"),
            std::string::npos)
      << "one helper copies both volumes: " << log.text();
  EXPECT_NE(log.text().find(" sh -c '<stage script>' stage " + name("data") + " " + name("files") + "\n"),
            std::string::npos)
      << log.text();
  // The compression reads the tar in the staging folder and writes to the backup root. That is
  // what allows it to run after the services are back: it no longer touches the volume.
  const auto compression = log.text().find(" compress pigz /staging/" + name("data") + ".tar /backup/" +
                                           stack_->name() + "/" + name("data") + "/");
  EXPECT_NE(compression, std::string::npos) << log.text();
  EXPECT_LT(printed.find("Services started.\n"), printed.find("Summary:")) << printed;
  EXPECT_NE(printed.find("services down "), std::string::npos) << printed;
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
  // Plain tar with gzip reads the archive, so a restore by hand needs no tool of this program. -O
  // prints the member to standard output, and the name begins with "./" because the archive was
  // made from the volume's top folder.
  EXPECT_EQ(testing_support::must_run({"tar", "-xzf", *archive, "-O", "./t/file with spaces.txt"}).out, "spaces\n");
  EXPECT_TRUE(archive::get_latest_backup(root_.path().string() + "/" + stack_->name() + "/" + name("files"), name("files")));

  // Change the data, then restore it.
  stack_->wait_converged();
  // Both names of the hard-linked file are removed. Taking away one would leave the content, owner
  // and mode alive under the other, and the restore would have less to bring back.
  fs::remove(data / "t/orders.csv");
  fs::remove(data / "t/orders-link.csv");
  fs::remove(data / "t/sparse.img");
  testing_support::write_file(data / "t/file with spaces.txt", "changed\n");
  fs::remove_all(data / "t/empty folder");
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::restore_stacks(*run_, {stack_->name()}, command_line()));
    printed = out.text();
  }
  EXPECT_EQ(printed.rfind("Restoring up stack: " + stack_->name() + "\nPlan for stack '" + stack_->name() +
                          "' from the backup run of ", 0),
            0u)
      << printed;
  // Compares with the snapshot taken before the backup, so content, ACLs and holes have to survive
  // the whole way through staging, compression and extraction, not just the extraction.
  EXPECT_EQ(testing_support::snapshot(data / "t"), before);
  expect_scales();
}

// Runs one restore for each way an archive can be bad and expects the volume unchanged each time.
// The first three are caught by reading the archive or its checksum, before the volume is touched;
// the fourth passes these checks and fails during the extraction, so the volume has to be put
// back.
TEST_F(Flows, DamagedNewestArchiveLeavesTheVolumeAsItWas)
{
  const fs::path data = data_of(name("data"));
  fs::remove_all(data / "d");
  write(data / "d/keep.txt", std::string(300000, 'k'), fs::perms::owner_read | fs::perms::owner_write);
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
  }
  const std::string folder = root_.path().string() + "/" + stack_->name() + "/" + name("data");
  const auto good = archive::get_latest_backup(folder, name("data"));
  ASSERT_TRUE(good);
  // The volume now differs from the backup, so a restore that went through by mistake would show
  // in the snapshot taken next.
  testing_support::write_file(data / "d/keep.txt", "changed after the backup\n");
  const auto before = testing_support::snapshot(data);
  TempDir keep;
  const std::string saved = (keep.path() / "good.tar.gz").string();
  fs::copy_file(*good, saved);
  // The checksum file still names the original archive, not good.tar.gz. That does no harm, as the
  // pair is not verified here but copied back to the original name before each case.
  fs::copy_file(*good + ".sha256", saved + ".sha256");

  TempDir other;
  testing_support::write_file(other.path() / "other.txt", "another volume's data\n");
  const std::string damaged = " is damaged, cut short or does not match its checksum";
  // `error` is the text expected after " - ERROR - ". The first three cases hold just the common
  // ending, because the full message starts with the archive's path; the loop puts the two
  // together.
  struct {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::string error; // the ERROR it ends with
  } damages[] = {
    {"cut short", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); }, damaged},
    {"corrupt", [](const std::string& path) {
       // Opening for both reading and writing does not truncate, so the bytes in the middle are
       // overwritten and the size stays the same. A check of the size alone would not notice this
       // case.
       std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
       file.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
       file << "corrupted bytes in the middle";
     }, damaged},
    {"whole, but not the archive its checksum names", [&](const std::string& path) {
       // Writes a sound archive of another folder under the same name and leaves the old checksum
       // file beside it. tar can read it to the end, so the checksum is what gives it away.
       testing_support::must_run({"tar", "czf", path, "-C", other.path().string(), "."});
     }, damaged},
    // Whole and readable, so the restore begins; it overwrites keep.txt, then a hard link to a
    // member that is not there fails it. Without its checksum file, and the run's manifest made
    // to vouch for it: the archive that run wrote, as far as any check can tell.
    {"failing half way", [&](const std::string& path) {
       // Without the checksum file the manifest is the remaining record of the sum, so the steps
       // below replace it there. The archive's members come in a set order: keep.txt is
       // overwritten and new.txt added before the link to ./d/none makes tar exit with 2.
       fs::remove(path + ".sha256");
       testing_support::must_run({"python3", "-c",
                                  "import io, sys, tarfile\n"
                                  "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                                  "    data = b'from the failing archive' * 1000\n"
                                  "    f = tarfile.TarInfo('./d/keep.txt'); f.size = len(data)\n"
                                  "    t.addfile(f, io.BytesIO(data))\n"
                                  "    n = tarfile.TarInfo('./d/new.txt'); n.size = len(data)\n"
                                  "    t.addfile(n, io.BytesIO(data))\n"
                                  "    l = tarfile.TarInfo('./d/zz-link'); l.type = tarfile.LNKTYPE; l.linkname = './d/none'\n"
                                  "    t.addfile(l)\n",
                                  path});
       // The saved copy is byte for byte the archive the run wrote, so its sum is the one the
       // manifest holds. `path` has been overwritten by now and gives the new sum.
       const std::string old_sum = testing_support::must_run({"sha256sum", saved}).out.substr(0, 64);
       const std::string new_sum = testing_support::must_run({"sha256sum", path}).out.substr(0, 64);
       for (const auto& entry : fs::directory_iterator(root_.path() / stack_->name())) {
         if (entry.path().extension() == ".json") {
           std::ifstream in(entry.path());
           std::string manifest{std::istreambuf_iterator<char>(in), {}};
           // Both sums are 64 characters long, so the manifest keeps its layout. The copies at the
           // top of the loop do not put the manifest back, so this case has to remain the last
           // one.
           if (const auto at = manifest.find(old_sum); at != std::string::npos) {
             manifest.replace(at, old_sum.size(), new_sum);
             testing_support::write_file(entry.path(), manifest);
           }
         }
       }
     }, "Volume Restore failed with error code 2."},
  };
  for (const auto& damage : damages) {
    // The archive of the newest backup run, damaged as a copy to a full share leaves it.
    const std::string newest = *good;
    // Starts each case from the intact archive and checksum, so damage does not add up from one
    // case to the next and the fourth finds the checksum file it removes.
    fs::copy_file(saved, newest, fs::copy_options::overwrite_existing);
    fs::copy_file(saved + ".sha256", newest + ".sha256", fs::copy_options::overwrite_existing);
    damage.damage(newest);
    stack_->wait_converged();
    LogCapture log;
    {
      StdoutCapture out;
      EXPECT_FALSE(flows::restore_stacks(*run_, {stack_->name()}, command_line())) << damage.name;
    }
    const std::string error = damage.error == damaged ? "The archive " + newest + damaged : damage.error;
    EXPECT_NE(log.text().find(" - ERROR - " + error), std::string::npos) << damage.name << ": " << log.text();
    EXPECT_EQ(testing_support::snapshot(data), before) << damage.name << ": the volume was not put back";
    // Both sides are booleans: the message about putting the volume back must appear for the case
    // that fails during extraction and must be absent for the three that are refused earlier.
    EXPECT_EQ(log.text().find("was put back as it was before the restore.") != std::string::npos,
              damage.error != damaged)
        << damage.name << ": a restore that never began has nothing to put back";
    expect_scales();
  }
}

TEST_F(Flows, VolumeWithDriverOptionsIsArchivedWithItsContent)
{
  // A local volume bound to another folder: its host folder under /var/lib/docker/volumes is
  // empty while no container mounts it.
  TempDir device;
  testing_support::write_file(device.path() / "on-the-share.txt", "kept elsewhere\n");
  // `device` is declared before the stack, so it is destroyed after it: the folder outlives the
  // services whose volume is bound to it. The volume is reached through the helper's mount, which
  // is why the archive holds the file although the host's own folder for the volume may look
  // empty.
  Stack bound(testing_support::unique_name("ostrellbind"),
              "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                  "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n    volumes:\n      - share:/data\n"
                  "volumes:\n  share:\n    driver_opts:\n      type: none\n      o: bind\n      device: " +
                  device.path().string() + "\n");
  bound.wait_converged();
  LogCapture log;
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::backup_stacks(*run_, {bound.name()}, command_line())) << log.text();
  }
  const std::string volume = bound.name() + "_share";
  const auto archive = archive::get_latest_backup(root_.path().string() + "/" + bound.name() + "/" + volume, volume);
  ASSERT_TRUE(archive) << log.text();
  const auto members = testing_support::must_run({"tar", "-tzf", *archive}).out;
  // The file's presence in the listing shows that the archive was made through a mount. Reading
  // the volume's host folder without one could have produced an archive with no file in it.
  EXPECT_NE(members.find("./on-the-share.txt\n"), std::string::npos) << members;
  // Its size cannot be known beforehand: it is not staged, and the log says why.
  EXPECT_NE(log.text().find(" - INFO - Volume '" + volume + "' is compressed while its services are stopped, because "
                            "its size cannot be read on this host"),
            std::string::npos)
      << log.text();
}

TEST_F(Flows, AnImageWithoutPigzCompressesWithGzip)
{
  // The test image less its pigz.
  const std::string image = testing_support::unique_name("ostrell-nopigz") + ":test";
  const std::string container = testing_support::unique_name("ostrellnopigz");
  // The container is run without --rm, because the commit that follows needs its changed file
  // system after rm has ended. It is removed once the image exists.
  testing_support::must_run({"docker", "run", "--name", container, testing_support::helper_image(), "rm", "/usr/bin/pigz"});
  testing_support::must_run({"docker", "commit", container, image});
  testing_support::must_run({"docker", "rm", container});
  use_root(root_.path().string() + "/", image);
  write(data_of(name("data")) / "g/plain.txt", "gzip alone\n", fs::perms::owner_all);
  LogCapture log;
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
  }
  // The image is removed before the checks, so a fatal assertion further down does not leave it on
  // the host. run_process is used where must_run would turn a failed clean-up into a failed test.
  ostrell::run_process({"docker", "rmi", "-f", image});
  EXPECT_EQ(log.text().find(" -I pigz"), std::string::npos);
  EXPECT_NE(log.text().find(" compress gzip /staging/" + name("data") + ".tar "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" - INFO - The helper image " + image + " has no pigz: archives are compressed by plain gzip"),
            std::string::npos)
      << log.text();
  const auto archive = archive::get_latest_backup(root_.path().string() + "/" + stack_->name() + "/" + name("data"), name("data"));
  ASSERT_TRUE(archive);
  // The archive keeps the .tar.gz form whichever program compressed it, so the restore side need
  // not know which one it was.
  EXPECT_EQ(testing_support::must_run({"tar", "-xzf", *archive, "-O", "./g/plain.txt"}).out, "gzip alone\n");
}

TEST_F(Flows, WithoutRoomToStageAVolumeIsCompressedWhileItsServicesAreStopped)
{
  // A staging folder smaller than the volume, and staging turned off.
  const SmallFileSystem small("16m");
  // 20 MiB of random bytes exceed the 16 MiB staging file system. The log line checked below also
  // asks that 1.0 GiB stay free after the copy, so this folder would be turned down even for a
  // small volume.
  testing_support::must_run({"dd", "if=/dev/urandom", "of=" + (data_of(name("data")) / "big.bin").string(), "bs=1M",
                             "count=20", "status=none"});
  struct Case {
    std::string staging_dir;
    std::string line; // the one line that says why
  } cases[] = {
    {small.path().string(), " - INFO - Volume '" + name("data") + "' is compressed while its services are stopped, "
                            "because its copy needs "},
    {"", ""},
  };
  for (const auto& c : cases) {
    // use_root() comes first because it sets the staging folder to the fixture's own; the
    // assignment below it then takes effect for this case.
    use_root(root_.path().string() + "/");
    run_->settings.staging_dir = c.staging_dir;
    LogCapture log;
    std::string printed;
    {
      StdoutCapture out;
      EXPECT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
      printed = out.text();
    }
    EXPECT_NE(printed.find(": a new .tar.gz in " + run_->store().volume_folder(stack_->name(), name("data")) +
                           (c.staging_dir.empty() ? "\n" : ", compressed while the services are stopped\n")),
              std::string::npos)
        << printed;
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    if (!c.staging_dir.empty()) {
      EXPECT_NE(log.text().find(" MiB in " + c.staging_dir + ", where 16.0 MiB are free and 1.0 GiB must stay free.\n"),
                std::string::npos)
          << log.text();
    }
    // The reason has to be logged before the tar command runs. An operator then learns why the
    // stop will take longer before the services go down, not after.
    EXPECT_LT(log.text().find(c.line), log.text().find(" -I pigz")) << "said before the stop";
    EXPECT_EQ(log.text().find("/staging/"), std::string::npos) << log.text();
    // Here tar reads the volume and compresses in one step, straight to the archive's .partial
    // name in the store. No path below /staging/ may appear, since no copy is made.
    EXPECT_NE(log.text().find(".partial -I pigz --exclude=backups/"), std::string::npos) << log.text();
    const auto archive =
        archive::get_latest_backup(root_.path().string() + "/" + stack_->name() + "/" + name("data"), name("data"));
    ASSERT_TRUE(archive);
    // tar exits with an error if the named member is not in the archive, so must_run already fails
    // in that case. The comparison confirms the name it lists.
    EXPECT_EQ(testing_support::must_run({"tar", "-tzf", *archive, "./big.bin"}).out, "./big.bin\n");
    expect_scales();
  }
  // The volume belongs to the whole suite. Left in place, the 20 MiB would be copied and
  // compressed by each later test that backs up this volume.
  fs::remove(data_of(name("data")) / "big.bin");
}

TEST_F(Flows, AFailedCopyFallsBackAndAFailedCompressionIsAnError)
{
  struct Case {
    std::string name;
    // The first script puts a wrapper in place of tar that exits with 2 when an argument starts
    // with /staging/ and otherwise runs the real tar, and makes rsync fail with 11. Copying is
    // thus broken while compressing to the store still works. The second leaves the copy alone and
    // makes pigz fail.
    std::string script; // run in the test image to break it
    // What backup_stacks is expected to return. A failed copy still ends in a good archive and
    // counts as success with a warning; a failed compression leaves no archive and makes the flow
    // return false.
    bool ok;
  } cases[] = {
    // The copy fails: each volume is compressed while the services are still stopped.
    {"copy fails", "mv /usr/bin/tar /usr/bin/tar.real && printf '%s\\n' '#!/bin/sh' "
                   "'case \" $* \" in *\" /staging/\"*) echo \"tar: no room\" >&2; exit 2 ;; esac' "
                   "'exec /usr/bin/tar.real \"$@\"' >/usr/bin/tar && chmod 755 /usr/bin/tar && "
                   "printf '#!/bin/sh\\necho \"rsync: no room\" >&2\\nexit 11\\n' >/usr/bin/rsync",
     true},
    // The compression fails once the services are back: an ERROR for each volume.
    {"compression fails", "printf '#!/bin/sh\\necho pigz: out of luck >&2\\nexit 1\\n' >/usr/bin/pigz", false},
  };
  for (const auto& c : cases) {
    const std::string image = testing_support::unique_name("ostrell-broken") + ":test";
    const std::string container = testing_support::unique_name("ostrellbroken");
    testing_support::must_run({"docker", "run", "--name", container, testing_support::helper_image(), "sh", "-c", c.script});
    testing_support::must_run({"docker", "commit", container, image});
    testing_support::must_run({"docker", "rm", container});
    // Each case has a backup root of its own. With a shared one, the archive of the first case
    // would be found in the second, which expects the volume's folder to be empty.
    TempDir root;
    use_root(root.path().string() + "/", image);
    LogCapture log;
    std::string printed;
    {
      StdoutCapture out;
      EXPECT_EQ(flows::backup_stacks(*run_, {stack_->name()}, command_line()), c.ok) << c.name << log.text();
      printed = out.text();
    }
    ostrell::run_process({"docker", "rmi", "-f", image});
    const fs::path folder = root.path() / stack_->name() / name("data");
    const auto archive = archive::get_latest_backup(folder.string(), name("data"));
    if (c.ok) {
      EXPECT_NE(log.text().find(" - WARNING - Volume '" + name("data") + "' is compressed while its services are "
                                "stopped: its copy to the staging folder failed.\n"),
                std::string::npos)
          << c.name << log.text();
      EXPECT_NE(log.text().find(".partial -I pigz --exclude=backups/"), std::string::npos) << c.name << log.text();
      ASSERT_TRUE(archive) << c.name;
      // The archive compressed while stopped holds the volume, entry by entry.
      TempDir unpacked;
      // The extraction asks for extended attributes and ACLs explicitly, as tar leaves them out by
      // default. Without these options the snapshots could differ although the archive holds both.
      testing_support::must_run({"tar", "--xattrs", "--xattrs-include=*", "--acls", "-xzf", *archive, "-C",
                                 unpacked.path().string()});
      EXPECT_EQ(testing_support::snapshot(unpacked.path()), testing_support::snapshot(data_of(name("data"))));
    } else {
      // The compression command is logged before pigz's complaint, which shows that the copy
      // succeeded and that the failure came in the later step.
      EXPECT_LT(log.text().find(" compress pigz /staging/"), log.text().find("pigz: out of luck")) << log.text();
      EXPECT_NE(log.text().find(" - ERROR - "), std::string::npos) << log.text();
      EXPECT_NE(printed.find("  " + name("data") + ": FAILED"), std::string::npos) << printed;
      // After the failure the volume's folder must be empty: a .partial file or a checksum left
      // behind would fail here, one report for each entry.
      for (const auto& entry : fs::directory_iterator(folder)) {
        ADD_FAILURE() << "left in the store: " << entry.path();
      }
    }
    // Holds on both paths: the staging folder is emptied after a copy that failed as well as after
    // a compression that failed.
    EXPECT_EQ(staging_left(), std::vector<std::string>{}) << c.name;
    expect_scales();
  }
}

TEST_F(Flows, AnArchiveThatHoldsNothingOfAVolumeWithDataIsNeverKept)
{
  TempDir empty;
  const std::string empty_volume = testing_support::unique_name("ostrellempty");
  testing_support::must_run({"docker", "volume", "create", empty_volume});
  write(data_of(name("data")) / "e/some.txt", "data\n", fs::perms::owner_all);
  // The same empty archive is judged for two volumes. For one that holds data the check must
  // refuse it, for one that really is empty it must accept it, so emptiness of the archive alone
  // is no error.
  struct {
    std::string volume;
    bool kept;
  } cases[] = {{name("data"), false}, {empty_volume, true}};
  for (const auto& c : cases) {
    const archive::NewArchive archive = run_->store().create("empty", c.volume, archive::TAR_GZ);
    // Written by hand to the .partial name, where a backup would have put its archive, so that
    // seal() meets a readable tar.gz whose one member is the top folder.
    testing_support::must_run({"tar", "czf", archive.partial(), "-C", empty.path().string(), "."});
    LogCapture log;
    EXPECT_EQ(run_->helper.run(run_->helper.seal(archive), "Archive Check"), c.kept) << c.volume << log.text();
    // The checksum under its partial name is written when the archive passes. Its absence after a
    // refusal means nothing is there to vouch for the rejected archive.
    EXPECT_EQ(fs::exists(archive.partial_checksum()), c.kept) << c.volume;
    EXPECT_EQ(log.text().find("holds no file, but the volume does") != std::string::npos, !c.kept) << log.text();
  }
  testing_support::must_run({"docker", "volume", "rm", empty_volume});
}

TEST_F(Flows, VolumeBackupWritesAZipOnlyThePasswordOpens)
{
  write(data_of(name("data")) / "z/secret.txt", "zip me\n", fs::perms::owner_read | fs::perms::owner_write);
  // Random bytes do not compress, so 24 MiB of them keep zip running long enough for the watcher,
  // which looks about every 5 ms.
  testing_support::must_run({"dd", "if=/dev/urandom", "of=" + (data_of(name("data")) / "z/noise.bin").string(), "bs=1M",
                             "count=24", "status=none"});
  ArgumentWatcher backup_watch;
  LogCapture log;
  std::string printed;
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::backup_volumes(*run_, {name("data")}));
    printed = out.text();
  }
  // The watcher must end here. Further down the test passes the password to python3 as an
  // argument, which the watcher would otherwise report as exposed.
  backup_watch.stop();
  fs::remove(data_of(name("data")) / "z/noise.bin");
  EXPECT_TRUE(backup_watch.saw("zip -r -y -b /staging /backup/"))
      << "the watcher saw the zip run, its temporary file in the run's staging folder";
  EXPECT_EQ(backup_watch.exposed(), "") << "the password in a process's argument list";
  // Related services come in the engine's listing order, which is not fixed.
  std::vector<std::string> order;
  // Asks the engine the same question the flow asks and keeps its order, so the expected text
  // follows whichever of db and worker is listed first. idle and agent do not mount this volume.
  for (const auto& record : engine::get_services_using_volumes(run_->docker_client)) {
    if (record.service_name == name("db") || record.service_name == name("worker")) {
      order.push_back(record.service_name);
    }
  }
  ASSERT_EQ(order.size(), 2u);
  const std::string related = "Related services: ['" + order[0] + "', '" + order[1] + "']\n";
  EXPECT_EQ(printed.rfind("Backing up volume: " + name("data") + "\n" + related + "Plan for volume '" + name("data") +
                              "':\n  services to stop: ",
                          0),
            0u)
      << printed;
  EXPECT_NE(printed.find(name("db") + " (3)"), std::string::npos) << printed;
  // Both stopped together, as the stack flows do it: a row each, no one-after-another waits.
  const auto stopping = printed.find("Stopping related services...\n");
  EXPECT_NE(stopping, std::string::npos) << printed;
  // The search starts at the position of the stop message, so a similar text in the plan printed
  // earlier cannot satisfy it.
  EXPECT_NE(printed.find(name("db") + " stopped\n", stopping), std::string::npos) << printed;
  EXPECT_NE(printed.find(name("worker") + " stopped\n", stopping), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Waiting..."), std::string::npos) << printed;
  // Gives the line expected for a restarted service, with 3 for db and 1 for worker as in
  // compose(). The two lines are expected in the order the engine listed the services.
  const auto restart_line = [&](const std::string& service) {
    return "Service '" + service + "' scaled to " + (service == name("db") ? "3" : "1") + " (tasks started).\n";
  };
  // The expected command ends where the random part of the staging folder's name begins. `-i`
  // keeps the container's standard input open, which is how the password gets in, and the volume
  // is mounted read-only.
  const std::string executing = std::string(" - INFO - Executing Volume Backup command: docker run --rm --init -i -v ") +
                                name("data") + ":/data:ro -v " + run_->settings.backup_dir + ":/backup -v " +
                                run_->settings.staging_dir + "/ostrell-staging-";
  const auto shown = log.text().find(executing);
  EXPECT_NE(shown, std::string::npos) << log.text();
  // Searched from the position found above, so both halves belong to one logged command. The shell
  // reads the password from standard input into ZIPOPT, which zip takes its options from, and then
  // becomes zip through exec; the argument list shows the file names and flags alone.
  EXPECT_NE(log.text().find(":/staging " + run_->settings.HELPER_IMAGE +
                                " sh -c 'umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip \"$@\"' zip -r -y -b /staging "
                                "/backup/",
                            shown),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(fs::is_empty(run_->settings.staging_dir)) << "the staging folder went with the backup";
  EXPECT_NE(printed.find("Starting related services...\n" + restart_line(order[0]) + restart_line(order[1])),
            std::string::npos)
      << printed;
  EXPECT_EQ((printed + log.text()).find(password), std::string::npos) << "the password must never show";
  EXPECT_EQ(printed.find("docker run"), std::string::npos) << "the command line is shown once, in the log";
  expect_scales();

  // The stack folder is the volume's name up to its first "_": the stack's name here.
  const fs::path folder = root_.path() / stack_->name() / name("data");
  // Collects what lies beside the checksum files. Exactly one entry must remain, so a leftover
  // partial file would raise the count and fail the test.
  std::vector<fs::path> zips;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".sha256") {
      zips.push_back(entry.path());
    }
  }
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_TRUE(fs::exists(zips[0].string() + ".sha256"));
  EXPECT_EQ(zips[0].extension(), ".zip");
  // Python's zipfile reads the traditional zip encryption that `zip -P` writes.
  auto read_with = [&](const std::string& pwd) {
    // The member's name begins with data/ because the volume was mounted at /data for the backup.
    // The script prints the content with no newline of its own, so the output can be compared with
    // the file's exact text.
    return ostrell::run_process({"python3", "-c",
                                 "import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "pwd = sys.argv[2].encode() if len(sys.argv) > 2 else None\n"
                                 "print(z.read('data/z/secret.txt', pwd=pwd).decode(), end='')\n",
                                 zips[0].string(), pwd});
  };
  const auto opened = read_with(password);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "zip me\n");
  // Traditional zip encryption checks a password by little more than one byte, so a wrong one may
  // get past that check; reading the content then fails instead. The test therefore looks at the
  // exit status and not at a message.
  EXPECT_NE(read_with("wrong").status, 0);
  const auto without = ostrell::run_process({"python3", "-c",
                                             "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).read('data/z/secret.txt')",
                                             zips[0].string()});
  EXPECT_NE(without.status, 0);
  EXPECT_NE(without.err.find("password required"), std::string::npos) << without.err;

  // The volume restore takes the zip back, with the password from Vault, all or nothing.
  testing_support::write_file(data_of(name("data")) / "z/secret.txt", "overwritten\n");
  // This file is not in the zip. Since a restore makes the volume equal to the archive unless a
  // merge is asked for, it must be gone afterwards, while secret.txt must have its old text back.
  testing_support::write_file(data_of(name("data")) / "z/later.txt", "written after the backup\n");
  stack_->wait_converged();
  LogCapture restore_log;
  // Created after the python3 calls above have ended, so this watcher sees the restore's processes
  // and not the test's own use of the password.
  ArgumentWatcher restore_watch;
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::restore_volume(*run_, name("data"), command_line())) << restore_log.text();
  }
  restore_watch.stop();
  EXPECT_TRUE(restore_watch.saw("unzip -qo -X ")) << "the watcher saw the unzip of the restore run";
  EXPECT_EQ(restore_watch.exposed(), "") << "the password in a process's argument list";
  std::ifstream secret(data_of(name("data")) / "z/secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "zip me\n");
  EXPECT_FALSE(fs::exists(data_of(name("data")) / "z/later.txt")) << "the volume equals the archive";
  EXPECT_EQ(restore_log.text().find(password), std::string::npos);
  expect_scales();
}

// zip and unzip take the password from their environment, where Info-ZIP garbles one that
// holds white space together with a '"' or '\\': such a password is refused before anything
// stops, by the backup and by the restore of a zip, never put in an argument list.
TEST_F(Flows, ZipPasswordsInfoZipCannotTakeAreRefusedBeforeAnythingStops)
{
  {
    // Makes a zip under the accepted password first. Without it the restore below would fail for
    // want of an archive and say nothing about how it treats the password.
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_volumes(*run_, {name("files")}));
  }
  const auto archives = [&] {
    // Lists the paths below the backup root. Compared before and after, the list shows that a
    // refused backup made no folder, no partial archive and no checksum.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      names.push_back(entry.path().string());
    }
    return names;
  };
  const auto before = archives();
  const auto files = testing_support::snapshot(data_of(name("files")));
  // One value combines white space with double quotes, the other white space with a backslash: the
  // two mixes that are to be refused.
  for (const std::string refused : {"say \"hi\" now", "back\\slash and space"}) {
    SCOPED_TRACE(refused);
    // A second run with the same settings, and so the same store, but another password. The
    // archive made above is therefore visible to its restore.
    const ostrell::Run other = make_run(run_->settings, refused, testing_support::connect());
    LogCapture log;
    std::string printed;
    {
      StdoutCapture out;
      EXPECT_FALSE(flows::backup_volumes(other, {name("files")}));
      EXPECT_FALSE(flows::restore_volume(other, name("files"), command_line()));
      printed = out.text();
    }
    EXPECT_NE(log.text().find("No volume was backed up; change the password in Vault."), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("unzip cannot be given it outside its argument list, where every local user could "
                              "read it. Volume '" + name("files") + "' was not touched; change the password in Vault."),
              std::string::npos)
        << log.text();
    EXPECT_EQ(printed.find("Stopping"), std::string::npos) << printed;
    EXPECT_EQ((printed + log.text()).find(refused), std::string::npos) << "the password must never show";
    EXPECT_EQ(archives(), before);
    EXPECT_EQ(testing_support::snapshot(data_of(name("files"))), files);
    expect_scales();
  }
}

TEST_F(Flows, VolumeBackupOfAnUnmountedVolumeAsksForItsFolder)
{
  const std::string volume = testing_support::unique_name("ostrellloose") + "_cache";
  testing_support::must_run({"docker", "volume", "create", volume});
  const std::string missing = testing_support::unique_name("ostrellmissing");
  LogCapture log;
  std::string printed;
  {
    // The first answer holds a path separator and is turned down, the second is taken. It shows
    // that the dialog asks again rather than ending the volume's backup, and that an answer cannot
    // lead out of the backup root.
    StdinFeed answers("../x\nchosen\n");
    StdoutCapture out;
    // False because one of the two volumes does not exist. The other one is still backed up, as
    // the folder check below shows.
    EXPECT_FALSE(flows::backup_volumes(*run_, {missing, volume}));
    printed = out.text();
  }
  testing_support::must_run({"docker", "volume", "rm", volume});
  EXPECT_NE(printed.find("Backing up volume: " + missing + "\nRelated services: []\nVolume '" + missing +
                         "' does not exist.\nBacking up volume: " + volume),
            std::string::npos)
      << printed;
  EXPECT_FALSE(fs::exists(root_.path() / missing)) << "a missing volume gets no folder";
  // The prompt and the complaint stand on one line because fed input is not echoed: the newline a
  // person would type is in standard input, not in the captured output.
  EXPECT_NE(printed.find("No services found using volume '" + volume + "'. Please enter a name for backup folder: "
                         "'../x' is not a valid folder name"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(fs::is_directory(root_.path() / "chosen" / volume)) << printed;
  EXPECT_NE(printed.find("Starting related services...\nSummary:\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  " + missing + ": FAILED - no such volume"), std::string::npos) << printed;
}

TEST_F(Flows, FailuresAreReportedAndServicesComeBack)
{
  // A helper that fails for one of two volumes: a stand-in docker fails the one that writes the
  // data volume's archive (its compression, once the services are back).
  TempDir bin;
  const std::string real_docker = ostrell::find_program("docker");
  // The script fails calls that have an argument below /backup/ whose file name begins with the
  // data volume's name and "_backup", and passes the others to the real docker. The copy to the
  // staging folder, the service commands and the other volume's compression go through unharmed.
  testing_support::write_file(bin.path() / "docker", "#!/bin/sh\ncase \"$*\" in *\" /backup/\"*/" + name("data") +
                                                         "_backup*) echo 'disk full' >&2; exit 2;; esac\n"
                                                         "exec " + real_docker + " \"$@\"\n");
  fs::permissions(bin.path() / "docker", fs::perms::owner_all);
  std::string printed;
  LogCapture log;
  {
    testing_support::EnvOverride path(testing_support::EnvOverride::Values{
        {"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))}});
    StdoutCapture out;
    EXPECT_FALSE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
    printed = out.text();
  }
  EXPECT_NE(log.text().find(" - ERROR - Volume Backup failed with error code 2."), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" - ERROR - Stderr:\ndisk full"), std::string::npos);
  const fs::path data_folder = root_.path() / stack_->name() / name("data");
  EXPECT_FALSE(archive::get_latest_backup(data_folder.string(), name("data")));
  EXPECT_TRUE(archive::get_latest_backup((root_.path() / stack_->name() / name("files")).string(), name("files")))
      << "the second volume is still archived";
  EXPECT_NE(printed.find("  " + name("data") + ": FAILED - "), std::string::npos) << printed;
  EXPECT_NE(printed.find("Services started."), std::string::npos);
  expect_scales();

  // The restore finds no archive for that volume: ERROR, the other volume restored, services back.
  {
    StdoutCapture out;
    // One volume has no archive, so the flow returns false although the other volume is restored.
    // Contrast this with an archive that fails while it is unpacked, where the volumes restored
    // before it are put back.
    EXPECT_FALSE(flows::restore_stacks(*run_, {stack_->name()}, command_line()));
    printed = out.text();
  }
  EXPECT_NE(log.text().find(" - ERROR - No backup archive found for volume '" + name("data") + "'"), std::string::npos);
  EXPECT_NE(printed.find("  " + name("files") + ": restored from "), std::string::npos) << printed;
  expect_scales();

  // A volume the engine does not have (no task ever ran) gets an ERROR and no archive; it is
  // not created by mounting it.
  {
    // With 0 replicas no task is ever started, so the engine does not create the volume that the
    // service names.
    Stack ghost(testing_support::unique_name("ostrellghost"),
                "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                    "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    deploy:\n      replicas: 0\n    volumes:\n"
                    "      - never:/data\nvolumes:\n  never:\n");
    StdoutCapture out;
    EXPECT_FALSE(flows::backup_stacks(*run_, {ghost.name()}, command_line()));
    EXPECT_NE(log.text().find(" - ERROR - Volume '" + ghost.name() + "_never' does not exist in the engine"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(fs::exists(root_.path() / ghost.name() / (ghost.name() + "_never")));
    EXPECT_NE(out.text().find("  " + ghost.name() + "_never: FAILED - no such volume"), std::string::npos) << out.text();
    // docker run creates a named volume that does not exist when it is mounted with -v. This check
    // shows that the backup found out beforehand and did not bring the volume into being.
    EXPECT_NE(ostrell::run_process({"docker", "volume", "inspect", ghost.name() + "_never"}).status, 0);
  }

  // A backup root that cannot be written ends the flow with an error, services back at their scales.
  testing_support::write_file(root_.path() / "file", "x");
  // The new root lies below a regular file, so no folder can be made there, not even by root.
  // Removing permissions would not do, as root is not held back by them.
  use_root((root_.path() / "file" / "root").string() + "/");
  {
    StdoutCapture out;
    // A store that cannot be written is an error for the whole run and is thrown, where the
    // failure of a single volume is reported and returned as false. The services must come back on
    // this way out too.
    EXPECT_THROW(flows::backup_stacks(*run_, {stack_->name()}, command_line()), Error);
    printed = out.text();
  }
  EXPECT_NE(printed.find("Bringing stopped services back to their scales..."), std::string::npos) << printed;
  expect_scales();
}

TEST_F(Flows, AStackBackupWithoutItsRunManifestFails)
{
  // A stack folder that takes no new name: the volumes' folders below it, made beforehand, take
  // their archives; the run's manifest cannot be written beside them.
  const fs::path folder = root_.path() / stack_->name();
  // The volumes' folders have to exist before the stack folder is made immutable, because
  // afterwards no entry can be added to it.
  for (const auto& path : {folder / name("data"), folder / name("files"), folder}) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  // Takes the immutable flag off again when the test body ends, also after a fatal assertion. The
  // fixture's root_ is destroyed later than that, and could not remove the folder while the flag
  // was set.
  struct Immutable {
    explicit Immutable(std::string path) : path(std::move(path))
    {
      // The flag acts on the folder itself and is not set on those below it. Archives can still be
      // created in the two volume folders, while the manifest, a new name in this folder, cannot.
      testing_support::must_run({"chattr", "+i", this->path});
    }
    ~Immutable() { ostrell::run_process({"chattr", "-i", path}); }
    std::string path;
  } immutable(folder.string());
  LogCapture log;
  std::string printed;
  {
    StdoutCapture out;
    EXPECT_FALSE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
    printed = out.text();
  }
  EXPECT_NE(log.text().find(" - ERROR - The backup of stack '" + stack_->name() +
                            "' failed: cannot write the backup run's manifest " + folder.string() + "/"),
            std::string::npos)
      << log.text();
  EXPECT_NE(printed.find("  " + stack_->name() + ": FAILED - its run manifest could not be written"), std::string::npos)
      << printed;
  // The archives stay; a stack restore finds no run to take.
  EXPECT_TRUE(archive::get_latest_backup((folder / name("data")).string(), name("data")));
  EXPECT_TRUE(archive::backup_runs(run_->store(), stack_->name()).empty());
  // A record with an empty volume stands for the stack's backup as a whole. It must say failed,
  // even though the archive of the data volume was written, so the journal agrees with what the
  // flow returned.
  const auto attempts = run_->journal.attempts(archive::Result::interrupted);
  const auto whole = std::find_if(attempts.begin(), attempts.end(), [&](const archive::Attempt& a) {
    return a.action == "backup" && a.stack == stack_->name() && a.volume.empty();
  });
  ASSERT_NE(whole, attempts.end());
  EXPECT_EQ(whole->result, archive::Result::failed);
  expect_scales();
}

TEST_F(Flows, VolumeRestoreThroughItsDialogs)
{
  // An archive store made by hand: application "app", an archive for an existing volume that a
  // running service mounts, and one for a volume the engine does not have yet.
  const std::string fresh = testing_support::unique_name("ostrellfresh");
  TempDir source;
  write(source.path() / "restored.txt", "from the archive\n", fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& volume : {name("data"), fresh}) {
    fs::create_directories(root_.path() / "app" / volume);
    testing_support::must_run({"tar", "czf", (root_.path() / "app" / volume / (volume + "_backup_20260101_000000.tar.gz")).string(),
                               "-C", source.path().string(), "."});
  }
  // The name has no date and time after "_backup_", so it is not taken for an archive. If it were,
  // an unreadable file would be offered in the dialog or picked as the newest.
  testing_support::write_file(root_.path() / "app" / name("data") / (name("data") + "_backup_copy.tar.gz"), "stray");
  fs::create_directories(root_.path() / "other");
  // A folder name that starts with a dash would be read as an option if it were passed to docker
  // as a volume name. The flow has to skip it with an error and go on with the other volumes.
  fs::create_directories(root_.path() / "app" / "-rm");
  LogCapture log;
  std::string printed;
  {
    // Applications: [Select ALL], app, other. Volumes of app: [Select ALL] and two folders;
    // for each volume its archive line (empty: the newest) and its confirmation line.
    StdinFeed answers("2\n1\n\ntyped text\n\n\n");
    StdoutCapture out;
    // The fed lines are used up in order: 2 picks app, 1 selects its volumes, and then each of the
    // two valid volumes takes one line for the archive and one for the confirmation. "typed text"
    // shows that the confirmation goes on with whatever is entered. The skipped folder must not
    // use up a line.
    EXPECT_FALSE(flows::restore_volumes(*run_)) << "the folder -rm is no volume name";
    printed = out.text();
  }
  EXPECT_NE(printed.find("Select Applications\nChoose one or more applications:\n  1) [Select ALL]\n  2) app\n  3) other\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Select volumes\nChoose one or more volumes:\n  1) [Select ALL]\n"), std::string::npos);
  EXPECT_NE(printed.find("Archives of " + name("data") + "\nChoose the archive to restore (the newest first):\n  1) "
                         "2026-01-01 00:00:00"),
            std::string::npos)
      << printed;
  const std::string path = (root_.path() / "app" / name("data") / (name("data") + "_backup_20260101_000000.tar.gz")).string();
  EXPECT_NE(printed.find("Are you sure you want to restore volume '" + name("data") + "' from backup file '" + path +
                         "'?This will overwrite existing data in the volume. Press Enter to continue or Ctrl+C to abort."),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find(name("db") + " stopped"), std::string::npos) << "services stop around the extraction";
  // A volume the engine does not know is created with a warning and then restored, unlike in a
  // backup, where it is an error.
  EXPECT_NE(log.text().find(" - WARNING - Volume '" + fresh + "' does not exist. Creating it now."), std::string::npos);
  EXPECT_NE(log.text().find(" - INFO - Starting restore for volume '" + name("data") + "' from file '" + path + "'"),
            std::string::npos);
  EXPECT_NE(log.text().find(" - ERROR - '-rm' is not a valid volume name; it was skipped."), std::string::npos);
  EXPECT_TRUE(fs::exists(data_of(name("data")) / "restored.txt"));
  EXPECT_TRUE(fs::exists(data_of(fresh) / "restored.txt"));
  testing_support::must_run({"docker", "volume", "rm", fresh});
  expect_scales();
}

// The content of a file.
std::string text_of(const fs::path& path)
{
  // A file that cannot be opened gives an empty string and no error, so compare the result with
  // text the file should hold.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The restore state folders at the top of a volume's folder.
std::vector<std::string> restore_states(const fs::path& data)
{
  // Looks at the top folder alone and goes by the start of the name, so it also finds a folder
  // that merely looks like a restore's state.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with(".ostrell-restore")) {
      found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

TEST_F(Flows, RestoresMakeTheVolumeEqualToTheBackupAndMergeOnlyWhenAsked)
{
  const fs::path data = data_of(name("data"));
  write(data / "e/kept.txt", "at the backup\n", fs::perms::owner_read | fs::perms::owner_write);
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
  }
  // The three cases cover replacing and merging when unpacked before the stop, and merging when
  // unpacked during it. They must end with the same data; what differs is what happens to later
  // entries and which line the plan prints.
  struct {
    const char* name;
    bool merge;
    bool ahead; // unpacked before the stop
  } cases[] = {{"replace", false, true}, {"merge", true, true}, {"merge while stopped", true, false}};
  for (const auto& c : cases) {
    // Sets the volume up anew for each case, since the case before has changed it. Without this, a
    // restore that did nothing would pass on the result of the previous one.
    write(data / "e/kept.txt", "changed after the backup\n", fs::perms::owner_read | fs::perms::owner_write);
    write(data / "junk-after-backup.txt", "written after the backup\n", fs::perms::owner_read);
    // What a merge keeps keeps its own: a folder's ACL, a second name of a file the archive
    // replaces.
    fs::create_directories(data / "made-after/sub");
    testing_support::must_run({"setfacl", "-m", "u:4321:rx", (data / "made-after").string()});
    // The link of an earlier case is removed first, as creating a hard link fails if the name
    // exists. The link is made anew so that both names share one inode again after the last
    // restore separated them.
    fs::remove(data / "e/kept-link.txt");
    fs::create_hard_link(data / "e/kept.txt", data / "e/kept-link.txt");
    auto answers = command_line();
    answers.merge = c.merge;
    run_->settings.restore_ahead = c.ahead;
    std::string printed;
    {
      StdoutCapture out;
      EXPECT_TRUE(flows::restore_stacks(*run_, {stack_->name()}, answers)) << c.name;
      printed = out.text();
    }
    EXPECT_EQ(text_of(data / "e/kept.txt"), "at the backup\n") << c.name;
    EXPECT_EQ(fs::exists(data / "junk-after-backup.txt"), c.merge) << c.name << ": only a merge keeps what came after";
    if (c.merge) {
      EXPECT_NE(testing_support::must_run({"getfacl", "-cp", (data / "made-after").string()}).out.find("user:4321:r-x"),
                std::string::npos)
          << c.name;
      // The merge has to put a new file in place of kept.txt. Writing into the old one would
      // change the shared inode, and this second name, which the archive does not hold, would show
      // the backup's text as well.
      EXPECT_EQ(text_of(data / "e/kept-link.txt"), "changed after the backup\n") << c.name;
    }
    EXPECT_NE(printed.find(c.ahead ? "before the stop" : "unpacked while stopped"), std::string::npos)
        << c.name << "\n" << printed;
    // The four entries are junk-after-backup.txt, made-after, made-after/sub and e/kept-link.txt.
    // A folder and its content count separately, and kept.txt does not count because the archive
    // holds it.
    EXPECT_NE(printed.find(std::string(c.merge ? "keeps" : "removes") +
                           " the 4 entries present now that the archive does not hold"),
              std::string::npos)
        << c.name << "\n" << printed;
    EXPECT_TRUE(restore_states(data).empty()) << c.name;
    expect_scales();
  }
  run_->settings.restore_ahead = true;
  // The last cases were merges, which keep these entries, so they are taken out of the shared
  // volume here.
  fs::remove(data / "junk-after-backup.txt");
  fs::remove(data / "e/kept-link.txt");
  fs::remove_all(data / "made-after");
}

// A stack restore is all or nothing while the services are stopped: when its last volume's
// archive reads to its end but cannot be unpacked, the volume restored before it (unpacked ahead
// and swapped in, or unpacked while stopped) is put back before the services come back, and
// the summary says the stack was left as it was.
TEST_F(Flows, AStackRestoreWhoseLastVolumeFailsPutsBackTheOthers)
{
  // The order matters: the test takes this list's order for the one in which the flow restores.
  // The archive of the last volume is the one made to fail, so that the first has already been
  // restored by then.
  const auto volumes = engine::get_stack_volumes(run_->docker_client, stack_->name());
  ASSERT_EQ(volumes.size(), 2u);
  const std::string& first = volumes.front();
  const std::string& last = volumes.back();
  for (const auto& volume : volumes) {
    write(data_of(volume) / "w/at.txt", volume + " at the backup\n", fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << out.text();
  }
  // The last volume's archive: a file, then a member inside it, which tar cannot write; its
  // checksum file and the run's manifest made to match.
  const auto archive = archive::get_latest_backup(root_.path().string() + "/" + stack_->name() + "/" + last, last);
  ASSERT_TRUE(archive);
  const std::string old_sum = testing_support::must_run({"sha256sum", *archive}).out.substr(0, 64);
  TempDir craft;
  // The same name is a file in one folder and a folder in the other. Put into one archive,
  // ./blocker is unpacked as a file, and ./blocker/inside then finds a file where it needs a
  // folder.
  write(craft.path() / "one/blocker", "a file\n", fs::perms::owner_read | fs::perms::owner_write);
  write(craft.path() / "two/blocker/inside", "inside\n", fs::perms::owner_read | fs::perms::owner_write);
  const std::string tar = (craft.path() / "x.tar").string();
  testing_support::must_run({"tar", "-cf", tar, "-C", (craft.path() / "one").string(), "./blocker"});
  // tar can append to a plain archive but not to a compressed one, so the two members are joined
  // first and the result is compressed afterwards.
  testing_support::must_run({"tar", "-rf", tar, "-C", (craft.path() / "two").string(), "./blocker/inside"});
  // The paths are passed as $1 and $2, with "sh" taking the place of $0, so they need no quoting
  // inside the script. The redirection overwrites the archive under the name the manifest knows.
  testing_support::must_run({"sh", "-c", "gzip -c \"$1\" >\"$2\"", "sh", tar, *archive});
  const std::string new_sum = testing_support::must_run({"sha256sum", *archive}).out.substr(0, 64);
  testing_support::write_file(*archive + ".sha256", new_sum + "  " + fs::path(*archive).filename().string() + "\n");
  for (const auto& entry : fs::directory_iterator(root_.path() / stack_->name())) {
    if (entry.path().extension() == ".json") {
      std::string manifest = text_of(entry.path());
      // Three places have to agree: the archive, the checksum file beside it and the sum in the
      // manifest. If one still held the old sum, the restore would be refused before the stop and
      // the putting back would not be tested.
      if (const auto at = manifest.find(old_sum); at != std::string::npos) {
        manifest.replace(at, old_sum.size(), new_sum);
        testing_support::write_file(entry.path(), manifest);
      }
    }
  }
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "unpacked ahead" : "unpacked while stopped");
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const auto& volume : volumes) {
      // Gives the volume a state that differs from the backup, and takes the snapshot after that.
      // Being put back means returning to this text, not to the one in the archive.
      write(data_of(volume) / "w/at.txt", volume + " changed\n", fs::perms::owner_read | fs::perms::owner_write);
      before[volume] = testing_support::snapshot(data_of(volume));
    }
    run_->settings.restore_ahead = ahead;
    LogCapture log;
    std::string printed;
    {
      StdoutCapture out;
      EXPECT_FALSE(flows::restore_stacks(*run_, {stack_->name()}, command_line()));
      printed = out.text();
    }
    for (const auto& volume : volumes) {
      EXPECT_EQ(testing_support::snapshot(data_of(volume)), before[volume]) << volume << " is as it was";
      EXPECT_TRUE(restore_states(data_of(volume)).empty()) << volume;
    }
    const std::string left = "Stack '" + stack_->name() + "' was left as it was: the restore of volume '" + last +
                             "' failed; the volumes restored before it were put back.\n";
    EXPECT_NE(printed.find(left), std::string::npos) << printed << log.text();
    // The order is the point: the volumes are back in their old state before the services start,
    // so no service opens data from a half-finished restore.
    EXPECT_LT(printed.find(left), printed.find("Starting services in the stack...")) << printed;
    EXPECT_NE(printed.find("  " + first + ": FAILED - put back as it was: the restore of volume '" + last +
                           "' failed; the stack was left as it was"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("  " + last + ": FAILED - extraction of "), std::string::npos) << printed;
    // The folder of records itself must be gone. A record left there would make a later run look
    // for an unfinished restore in these volumes.
    EXPECT_FALSE(fs::exists(root_.path() / ".ostrell-jobs/restores")) << "no record is left";
    expect_scales();
  }
  run_->settings.restore_ahead = true;
  for (const auto& volume : volumes) {
    fs::remove_all(data_of(volume) / "w");
  }
}

TEST_F(Flows, AZipRestoreKeepsOwnersAndAnotherPasswordIsNamed)
{
  const fs::path files = data_of(name("files"));
  write(files / "o/owned.txt", "owned by a service user\n", fs::perms::owner_read | fs::perms::owner_write);
  testing_support::must_run({"chown", "-R", "1234:2345", (files / "o").string()});
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_volumes(*run_, {name("files")}));
  }
  // The owners are changed to root after the backup. The restore runs as root, so files unpacked
  // without their recorded owners would keep 0:0 and the checks on 1234 and 2345 would catch it.
  testing_support::must_run({"chown", "-R", "0:0", (files / "o").string()});
  write(files / "junk-after-backup.txt", "written after the backup\n", fs::perms::owner_read);
  const auto changed = testing_support::snapshot(files);

  // Under another Vault password the zip is refused as such, before anything stops.
  {
    Settings settings = run_->settings;
    // Shares the settings and so the store, but tries to open the zip with another password. The
    // checksum covers the encrypted file and matches without any password, which is how the flow
    // can tell a wrong password from damage.
    const ostrell::Run other = make_run(settings, "another password", testing_support::connect());
    LogCapture log;
    StdoutCapture out;
    EXPECT_FALSE(flows::restore_volume(other, name("files"), command_line()));
    EXPECT_NE(log.text().find("does not open with the zip password from Vault"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("damaged"), std::string::npos) << "its checksum matches: it is not damaged";
    EXPECT_EQ(out.text().find("Stopping"), std::string::npos) << out.text();
  }
  EXPECT_EQ(testing_support::snapshot(files), changed);

  {
    StdoutCapture out;
    EXPECT_TRUE(flows::restore_volume(*run_, name("files"), command_line()));
  }
  struct stat st;
  ASSERT_EQ(::stat((files / "o/owned.txt").c_str(), &st), 0);
  // Info-ZIP stores the numeric owner and group, and unzip sets them again when it is given -X,
  // the flag the other zip test looks for in the running command.
  EXPECT_EQ(st.st_uid, 1234u) << "owners as the zip holds them";
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_FALSE(fs::exists(files / "junk-after-backup.txt"));
  expect_scales();
}

// A volume whose file system holds the restore but not a second tree with room to spare for
// what the services write meanwhile is unpacked while they are stopped, with the line that
// says why, and restored all the same.
TEST_F(Flows, ARestoreWithoutRoomToUnpackAheadUnpacksWhileStopped)
{
  // Declared before the stack that binds to it, so it is unmounted after the stack is gone; while
  // tasks still used the folder, the unmount could fail as busy.
  const SmallFileSystem tight("40m");
  const Stack small(testing_support::unique_name("ostrelltight"),
                    "version: \"3.8\"\nservices:\n  app:\n    image: " + testing_support::helper_image() +
                        "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n    volumes:\n"
                        "      - tight:/data\nvolumes:\n  tight:\n    driver_opts:\n      type: none\n      o: bind\n"
                        "      device: " + tight.path().string() + "\n");
  small.wait_converged();
  const std::string volume = small.name() + "_tight";
  write(tight.path() / "kept.txt", "at the backup\n", fs::perms::owner_read | fs::perms::owner_write);
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {small.name()}, command_line())) << out.text();
  }
  write(tight.path() / "kept.txt", "changed after the backup\n", fs::perms::owner_read | fs::perms::owner_write);
  std::string printed;
  {
    StdoutCapture out;
    EXPECT_TRUE(flows::restore_stacks(*run_, {small.name()}, command_line()));
    printed = out.text();
  }
  EXPECT_NE(printed.find("Volume '" + volume + "' is unpacked while the services of stack '" + small.name() +
                         "' are stopped: its file system has "),
            std::string::npos)
      << printed;
  // The line about unpacking ahead must be absent: the lack of room is found by measuring, not by
  // starting to unpack and running out.
  EXPECT_EQ(printed.find("Unpacking the archive of volume"), std::string::npos) << printed;
  EXPECT_EQ(text_of(tight.path() / "kept.txt"), "at the backup\n");
  EXPECT_TRUE(restore_states(tight.path()).empty());
}

TEST_F(Flows, RefusedRestoresStopAndChangeNothing)
{
  const fs::path data = data_of(name("data"));
  write(data / "r/file.txt", "backed up\n", fs::perms::owner_read | fs::perms::owner_write);
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
  }
  write(data / "r/file.txt", "changed after the backup\n", fs::perms::owner_read | fs::perms::owner_write);
  const auto before = testing_support::snapshot(data);
  // The list has the newest run first, and the copy outlives the temporary list. Its `volumes`
  // maps a volume's name to the path of its archive, which the cases below move away.
  const auto run = archive::backup_runs(run_->store(), stack_->name()).front();
  const std::string files_archive = run.volumes.at(name("files"));
  const std::string plain = testing_support::unique_name("ostrellplain");

  // A volume on a 1 MiB file system, and an archive that unpacks to more.
  const std::string small = testing_support::unique_name("ostrellsmall");
  // A local volume that mounts a tmpfs of 1 MiB. The archive for it unpacks to 3 MiB of random
  // data, so it cannot fit however it is written.
  testing_support::must_run({"docker", "volume", "create", "--driver", "local", "--opt", "type=tmpfs", "--opt",
                             "device=tmpfs", "--opt", "o=size=1m", small});
  TempDir big;
  testing_support::must_run({"dd", "if=/dev/urandom", "of=" + (big.path() / "big.bin").string(), "bs=1M", "count=3",
                             "status=none"});
  fs::create_directories(root_.path() / "app" / small);
  testing_support::must_run({"tar", "czf", (root_.path() / "app" / small / (small + "_backup_20260101_000000.tar.gz")).string(),
                             "-C", big.path().string(), "."});

  // For each case `arrange` makes the obstacle, `restore` runs the flow, which must return false,
  // and `tidy` takes the obstacle away. The checks after that are the same for each: the reason is
  // in the log, nothing was stopped and the data volume is unchanged.
  struct {
    const char* name;
    std::function<void()> arrange;
    std::function<bool()> restore;
    std::string error; // the refusal's words
    std::function<void()> tidy;
  } cases[] = {
      {"an archive of the run is gone", [&] { fs::rename(files_archive, files_archive + ".away"); },
       [&] { return flows::restore_stacks(*run_, {stack_->name()}, command_line()); },
       "is not whole: " + files_archive + " is gone", [&] { fs::rename(files_archive + ".away", files_archive); }},
      {"the run asked for is not whole", [&] { fs::rename(files_archive, files_archive + ".away"); },
       [&] {
         // Names the run by its time. An incomplete run is refused in this case just as when the
         // newest one is taken by default.
         auto answers = command_line();
         answers.at = run.time;
         return flows::restore_stacks(*run_, {stack_->name()}, answers);
       },
       "is not whole: " + files_archive + " is gone", [&] { fs::rename(files_archive + ".away", files_archive); }},
      {"a plain container uses a volume",
       [&] {
         // A container started by hand is no service of the stack, so scaling the stack down would
         // leave it writing to the volume during the restore. The refusal names it, so the
         // operator knows what to stop.
         testing_support::must_run({"docker", "run", "-d", "--name", plain, "-v", name("data") + ":/d",
                                    testing_support::helper_image(), "sleep", "1000"});
       },
       [&] { return flows::restore_stacks(*run_, {stack_->name()}, command_line()); },
       "is mounted by a container that the restore would not stop (" + plain + ")",
       [&] { testing_support::must_run({"docker", "rm", "-f", plain}); }},
      {"no room on the volume's file system", [] {},
       [&] {
         auto answers = command_line();
         // The archive was placed below "app" by hand, a folder that does not follow from the
         // volume's name, so the answer has to say where to look.
         answers.from = "app";
         return flows::restore_volume(*run_, small, answers);
       },
       "Volume '" + small + "' was not restored: volume '" + small + "' has", [] {}},
  };
  for (const auto& c : cases) {
    c.arrange();
    LogCapture log;
    std::string printed;
    {
      StdoutCapture out;
      EXPECT_FALSE(c.restore()) << c.name;
      printed = out.text();
    }
    // Tidies before the checks, so that a failed expectation does not leave an archive moved away
    // or a container running for the next case.
    c.tidy();
    EXPECT_NE(log.text().find(c.error), std::string::npos) << c.name << ": " << log.text() << printed;
    EXPECT_EQ(printed.find("Stopping"), std::string::npos) << c.name << ": nothing is stopped\n" << printed;
    EXPECT_EQ(testing_support::snapshot(data), before) << c.name;
    expect_scales();
  }
  testing_support::must_run({"docker", "volume", "rm", small});
}

TEST_F(Flows, ABackupPutsBackARestoreThatAnEndedRunLeftHalfDone)
{
  // What a restore killed half way through its swap leaves: the old entries in the state
  // folder's old/, "emptied", and some of the archive's entries in the volume.
  const fs::path data = data_of(name("files"));
  // Empties the shared volume first. The state built below then holds exactly what the test put
  // there, and the archive's listing can be judged by it.
  for (const auto& entry : fs::directory_iterator(data)) {
    fs::remove_all(entry.path());
  }
  write(data / "h/original.txt", "the volume's own\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path state = data / ".ostrell-restore-0123456789abcdef01234567";
  fs::create_directories(state / "old");
  fs::create_directories(state / "tree");
  fs::permissions(state, fs::perms(0700));
  // Moves the volume's own entry to where an interrupted swap keeps it. From here on old/h is the
  // one copy of the data, and losing the state folder would lose it.
  fs::rename(data / "h", state / "old/h");
  testing_support::write_file(state / "emptied", "");
  write(data / "half-restored.txt", "from an archive\n", fs::perms::owner_read);
  // Its name, recorded under the backup root before the run made the folder.
  const fs::path record = fs::path(run_->store().root()) / ".ostrell-jobs/restores" / state.filename();
  // The record carries the state folder's name and holds the volume's name. It is what tells this
  // folder from one that merely has a similar name, as the next test shows.
  fs::create_directories(record.parent_path());
  testing_support::write_file(record, "\n" + name("files") + "\n");
  {
    StdoutCapture out;
    LogCapture log;
    // The backup has to put the volume back before it reads it. Otherwise it would archive the
    // half-restored content and leave the original out.
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
    EXPECT_NE(log.text().find("Volume '" + name("files") + "' holds a restore that an earlier run left unfinished"),
              std::string::npos);
  }
  EXPECT_TRUE(restore_states(data).empty());
  EXPECT_EQ(text_of(data / "h/original.txt"), "the volume's own\n");
  EXPECT_FALSE(fs::exists(data / "half-restored.txt"));
  const auto archive = archive::backup_runs(run_->store(), stack_->name()).front().volumes.at(name("files"));
  const auto listing = testing_support::must_run({"tar", "-tzf", archive}).out;
  EXPECT_NE(listing.find("./h/original.txt"), std::string::npos) << listing;
  // Neither the file from the interrupted restore nor the state folder may be in the archive, or a
  // later restore would bring them back into the volume.
  EXPECT_EQ(listing.find("half-restored"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".ostrell-restore"), std::string::npos) << listing;
  EXPECT_FALSE(fs::exists(record)) << "the record goes with the state folder";
}

TEST_F(Flows, ABackupLeavesAFolderThatOnlyLooksLikeARestoresStateAsItIsAndKeepsIt)
{
  // What a service that may write its volume's top folder can plant: a folder of its own, named
  // as a state folder, whose root.tar holds a setuid file of root's, with "emptied" and old/.
  const fs::path data = data_of(name("files"));
  write(data / "p/own.txt", "the volume's own\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path planted = data / ".ostrell-restore-planted";
  // The setuid file is built outside the volume, packed into root.tar and then deleted, so the
  // planted archive is its one remaining trace. If the backup unpacked it, "evil" would appear at
  // the top of the volume.
  const fs::path crafted = fs::path(run_->store().root()) / "crafted-top";
  fs::create_directories(crafted);
  testing_support::write_file(crafted / "evil", "#!/bin/sh\n");
  fs::permissions(crafted / "evil", fs::perms(04755));
  fs::create_directories(planted / "old");
  testing_support::write_file(planted / "old/x", "planted\n");
  testing_support::write_file(planted / "emptied", "");
  testing_support::must_run({"tar", "-cf", (planted / "root.tar").string(), "--numeric-owner", "-C", crafted.string(), "."});
  fs::remove_all(crafted);
  // The folder has the name, the mode and the marker of a real state folder but belongs to user
  // 1000, and nothing below the backup root records it. The backup must not act on it by its
  // looks.
  testing_support::must_run({"chown", "-R", "1000:1000", planted.string()});
  fs::permissions(planted, fs::perms(0700));
  const auto before = testing_support::snapshot(data);
  {
    StdoutCapture out;
    LogCapture log;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
    EXPECT_NE(log.text().find("Volume '" + name("files") + "' holds '.ostrell-restore-planted', which no restore of "
                              "ostrell recorded"),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(testing_support::snapshot(data), before) << "nothing made, moved or removed";
  EXPECT_FALSE(fs::exists(data / "evil"));
  const auto archive = archive::backup_runs(run_->store(), stack_->name()).front().volumes.at(name("files"));
  const auto listing = testing_support::must_run({"tar", "-tzf", archive}).out;
  // The folder is somebody's data as far as the backup can tell, so it goes into the archive like
  // other entries, whereas the recorded state folder in the test before must stay out.
  EXPECT_NE(listing.find("./.ostrell-restore-planted/old/x"), std::string::npos) << "kept as any other entry\n"
                                                                                 << listing;
  EXPECT_NE(listing.find("./p/own.txt"), std::string::npos) << listing;
  fs::remove_all(planted);
}

TEST_F(Flows, ServicesOfAVolumeThatCouldNotBePutBackStayDownUntilItIs)
{
  {
    StdoutCapture out;
    flows::ServiceGuard guard(*run_);
    flows::stop_services_together(*run_, guard, {name("db")});
    // hold() marks the service as waiting for the volume, so restart() leaves it at 0 and says
    // why. Started now, db would run on data that is neither the old state nor the restored one.
    guard.hold({name("db")}, name("data"));
    guard.restart();
    EXPECT_NE(out.text().find("Service '" + name("db") + "' stays at 0: volume '" + name("data") + "'"),
              std::string::npos)
        << out.text();
  }
  EXPECT_EQ(testing_support::service_replicas(name("db")), "0") << "held, not brought back";
  // As if the run that held it had ended: the next start tries the volume first.
  RunId ended_run = run_->id;
  // The label names the run that stopped the service. With another process number in it, the
  // service no longer counts as held by this live run, and recover() can take it up.
  ended_run.pid = 4194000;
  const std::string ended = to_label(ended_run);
  testing_support::must_run({"docker", "service", "update", "--detach", "--label-add",
                             std::string(engine::STOPPED_BY_LABEL) + "=" + ended, name("db")});
  std::string said;
  const auto say = [&said](const std::string& line) { said += line + "\n"; };
  // The callback stands for the attempt to put the volume back. It returns false here, so the
  // service stays at 0 and the reason is reported; further down it returns true and the scale
  // comes back.
  engine::recover(run_->docker_client, run_->id, say, [](const std::string&, const std::string&) { return false; });
  EXPECT_NE(said.find("Service '" + name("db") + "' stays at 0: volume '" + name("data") + "' holds a restore that "
                      "could not be put back."),
            std::string::npos)
      << said;
  EXPECT_EQ(testing_support::service_replicas(name("db")), "0");
  {
    // No run stops it meanwhile, adopts its scale or brings it back with the stack's other
    // services: a backup of the stack is turned away before anything stops, and so is the
    // volume's.
    StdoutCapture out;
    LogCapture log;
    // The backup must turn the stack away as a whole. If it went on, it would take 0 for db's
    // proper scale, or bring db back along with the others when it ended.
    EXPECT_FALSE(flows::backup_stacks(*run_, {stack_->name()}, command_line()));
    EXPECT_NE(out.text().find("service '" + name("db") + "' is held at 0 by another run (process 4194000 on node "),
              std::string::npos)
        << out.text();
    EXPECT_EQ(testing_support::service_replicas(name("worker")), "1") << "nothing of the stack was stopped";
    flows::ServiceGuard guard(*run_);
    // The same rule holds one level lower: stopping the held service directly throws, so a flow
    // that calls this without its own check is stopped as well.
    EXPECT_THROW(flows::stop_services_together(*run_, guard, {name("db")}), Error);
  }
  EXPECT_EQ(testing_support::service_replicas(name("db")), "0");
  engine::recover(run_->docker_client, run_->id, say, [](const std::string&, const std::string&) { return true; });
  // The scale of 3 was not passed to recover() here: it was kept with the service while that stood
  // at 0, through the change of label and the failed attempt.
  EXPECT_EQ(testing_support::service_replicas(name("db")), "3") << said;
  stack_->wait_converged();
}

TEST_F(Flows, UnknownNamesAndAHelperImageThatCannotRunStopNothing)
{
  const std::string typo = stack_->name() + "typo";
  {
    LogCapture log;
    StdoutCapture out;
    // For names that do not exist the flows return false, log the reason and carry on. The
    // unusable helper image further down makes them throw, since no volume could be handled
    // without it.
    EXPECT_FALSE(flows::backup_stacks(*run_, {typo}, command_line()));
    EXPECT_FALSE(flows::restore_stacks(*run_, {typo}, command_line()));
    EXPECT_FALSE(flows::backup_volumes(*run_, {typo + "_data"}, command_line()));
    EXPECT_NE(log.text().find(" - ERROR - Stack '" + typo + "' is not deployed in this swarm"), std::string::npos)
        << log.text();
    EXPECT_NE(out.text().find("Volume '" + typo + "_data' does not exist."), std::string::npos);
    EXPECT_NE(out.text().find(typo + "_data: FAILED - no such volume"), std::string::npos);
    EXPECT_EQ(out.text().find("Stopping"), std::string::npos) << out.text();
  }
  use_root(root_.path().string() + "/", "ostrell-no-such-image:none");
  for (const auto& [name_of_flow, flow] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"stack backup", [&] { flows::backup_stacks(*run_, {stack_->name()}, command_line()); }},
           {"volume backup", [&] { flows::backup_volumes(*run_, {name("data")}, command_line()); }}}) {
    StdoutCapture out;
    // Caught by hand and not with EXPECT_THROW, because the message is checked too: it has to name
    // the image. A flow that returns normally is reported by ADD_FAILURE.
    try {
      flow();
      ADD_FAILURE() << name_of_flow << ": a helper image that cannot run must end the run";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("no helper container of the image ostrell-no-such-image:none can run"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(out.text().find("Stopping"), std::string::npos) << name_of_flow << ": nothing stopped\n"
                                                                          << out.text();
    expect_scales();
  }
}

TEST_F(Flows, EmptySelectionsDoNothing)
{
  StdoutCapture out;
  LogCapture log;
  EXPECT_TRUE(flows::backup_stacks(*run_, {}, command_line()));
  EXPECT_TRUE(flows::restore_stacks(*run_, {}, command_line()));
  EXPECT_TRUE(flows::backup_volumes(*run_, {}));
  {
    // An empty line picks no application. The backup root is empty as well, so the list shows
    // nothing but the entry for selecting all.
    StdinFeed answers("\n");
    EXPECT_TRUE(flows::restore_volumes(*run_));
  }
  // The whole output is compared, and it comes from the dialog alone. This proves that the three
  // calls with empty lists printed nothing, and the log check below says the same for messages.
  EXPECT_EQ(out.text(), "Select Applications\nChoose one or more applications:\n  1) [Select ALL]\n"
                        "Enter numbers separated by spaces or commas (empty for none): ");
  EXPECT_EQ(log.text(), "");
}

TEST_F(Flows, EverythingBelowTheBackupRootIsRootsAlone)
{
  // A root other users may enter, a stack folder an older run left open, the usual umask.
  const mode_t umask_before = ::umask(022);
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  // Made under umask 022, these folders start as 0755. The check for 0700 below therefore tests
  // that the backup tightens folders it finds and not just those it makes.
  fs::create_directories(root_.path() / stack_->name() / name("data"));
  write(data_of(name("files")) / "p/private.txt", "private\n", fs::perms::owner_read | fs::perms::owner_write);
  {
    StdoutCapture out;
    LogCapture log;
    EXPECT_TRUE(flows::backup_stacks(*run_, {stack_->name()}, command_line())) << log.text();
    EXPECT_TRUE(flows::backup_volumes(*run_, {name("files")})) << log.text();
  }
  ::umask(umask_before);
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link would show as neither folder nor regular
    // file and fail the test, where stat would report its target.
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    // The mask 07777 keeps the nine permission bits together with setuid, setgid and sticky, so a
    // stray special bit fails the comparison too.
    const unsigned mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
      EXPECT_EQ(mode, 0700u) << entry.path() << " has mode " << std::oct << mode;
    } else {
      EXPECT_TRUE(S_ISREG(info.st_mode)) << entry.path();
      EXPECT_EQ(mode, 0600u) << entry.path() << " has mode " << std::oct << mode;
      files.push_back(entry.path().string());
    }
  }
  // Two tar.gz files and one zip make three archives, three checksum files go with them, and one
  // manifest brings it to seven. A temporary file or a record left below the root would change the
  // count.
  EXPECT_EQ(files.size(), 7u) << "two tar.gz, a zip, their checksums and the run's manifest";
  for (const auto& file : files) {
    // Reads each file as user and group 65534 without further groups. This tests the real effect
    // of the modes, including those of the folders on the way, and not just the numbers.
    const auto read = run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", file});
    EXPECT_NE(read.status, 0) << file;
    EXPECT_EQ(read.out, "") << file;
  }
  fs::remove_all(data_of(name("files")) / "p");
  expect_scales();
}

// A service labelled ostrell.exclude is never stopped, by a stack restore as by a backup: the
// restore leaves it running (the same task) and its own volume as it is, and restores the rest;
// once it also mounts a volume the restore would swap, the restore refuses the stack, nothing
// stopped or changed (that volume cannot be swapped under a service that keeps running).
TEST_F(Flows, AStackRestoreLeavesAnExcludedServiceRunning)
{
  const std::string image = testing_support::helper_image();
  const std::string common = "    image: " + image + "\n    command: [\"sleep\", \"100000\"]\n    init: true\n    stop_grace_period: 1s\n";
  Stack stack(testing_support::unique_name("ostrellexcl"),
              "version: \"3.8\"\nservices:\n"
              "  app:\n" + common + "    volumes:\n      - appdata:/data\n"
              "  cache:\n" + common + "    deploy:\n      labels:\n        ostrell.exclude: \"true\"\n"
              "    volumes:\n      - cachedata:/data\n"
              "volumes:\n  appdata:\n  cachedata:\n");
  stack.wait_converged();
  const auto of = [&](const std::string& suffix) { return stack.name() + "_" + suffix; };
  // Gives the ids of the service's running tasks. A restarted service has a new task with a new
  // id, so an equal id before and after shows it kept running, and a different one shows it was
  // stopped; the replica count alone could not tell.
  const auto task_of = [&](const std::string& service) {
    return testing_support::must_run({"docker", "service", "ps", "-q", "--filter", "desired-state=running", of(service)}).out;
  };
  write(data_of(of("appdata")) / "file.txt", "backed up\n", fs::perms::owner_read | fs::perms::owner_write);
  write(data_of(of("cachedata")) / "cache.txt", "cache\n", fs::perms::owner_read | fs::perms::owner_write);
  {
    StdoutCapture out;
    ASSERT_TRUE(flows::backup_stacks(*run_, {stack.name()}, command_line()));
  }
  // The second case adds a mount to the service that stays there, so it has to come after the
  // first.
  const struct {
    const char* name;
    bool mounts_app_volume; // the excluded service mounts the volume the restore swaps too
  } cases[] = {
      {"the excluded service mounts only its own volume", false},
      {"the excluded service mounts the restored volume too", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mounts_app_volume) {
      // Changing the mounts makes swarm replace the task. The task ids are read further down,
      // after this update has ended and the stack has settled, so this replacement is not mistaken
      // for a stop by the restore.
      testing_support::must_run({"docker", "service", "update", "--quiet", "--detach=false", "--mount-add",
                                 "type=volume,source=" + of("appdata") + ",target=/app", of("cache")});
      stack.wait_converged();
    }
    write(data_of(of("appdata")) / "file.txt", "changed after the backup\n", fs::perms::owner_read | fs::perms::owner_write);
    write(data_of(of("cachedata")) / "cache.txt", "cache changed\n", fs::perms::owner_read | fs::perms::owner_write);
    const std::string cache_task = task_of("cache");
    const std::string app_task = task_of("app");
    // Without this check two empty answers from docker would compare as equal, and the test would
    // pass with no task running at all.
    ASSERT_FALSE(cache_task.empty());
    LogCapture log;
    std::string printed;
    bool ok = false;
    {
      StdoutCapture out;
      ok = flows::restore_stacks(*run_, {stack.name()}, command_line());
      printed = out.text();
    }
    stack.wait_converged();
    EXPECT_EQ(task_of("cache"), cache_task) << "the excluded service was never stopped\n" << printed << log.text();
    EXPECT_EQ(testing_support::service_replicas(of("cache")), "1");
    EXPECT_EQ(testing_support::service_replicas(of("app")), "1");
    // The text written after the backup is still there: restoring this volume would have swapped
    // files under a service that keeps running.
    EXPECT_EQ(text_of(data_of(of("cachedata")) / "cache.txt"), "cache changed\n")
        << "its own volume is left out";
    EXPECT_NE(printed.find("Volume '" + of("cachedata") + "' is left out"), std::string::npos) << printed;
    if (!c.mounts_app_volume) {
      EXPECT_TRUE(ok) << printed << log.text();
      EXPECT_EQ(text_of(data_of(of("appdata")) / "file.txt"), "backed up\n");
      EXPECT_NE(printed.find("services to stop: " + of("app") + " (1)\n"), std::string::npos) << printed;
      EXPECT_NE(task_of("app"), app_task) << "the others were stopped and restored";
    } else {
      EXPECT_FALSE(ok) << printed << log.text();
      EXPECT_NE(log.text().find("Volume '" + of("appdata") + "' was not restored: volume '" + of("appdata") +
                                "' is mounted by a container that the restore would not stop ("),
                std::string::npos)
          << log.text();
      EXPECT_EQ(printed.find("Stopping"), std::string::npos) << "nothing is stopped\n" << printed;
      EXPECT_EQ(text_of(data_of(of("appdata")) / "file.txt"), "changed after the backup\n");
      // In the refused case even app, which the restore may stop, keeps its task: the conflict is
      // found before the first service is scaled down.
      EXPECT_EQ(task_of("app"), app_task);
    }
  }
}
