// run_command with real processes: a stand-in `docker` program put first on PATH.
#include "archive/runner.hpp"
#include "host/calls.hpp"
#include "remote/remote.hpp"
#include "util/process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

using namespace ostrell;
using testing_support::EnvOverride;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

// A PATH whose `docker` is the given shell script.
class FakeDocker {
public:
  // Puts the script in a directory of its own, first on PATH, so that a search for `docker` meets
  // it before an installed one. The script sees what follows the program's name as its arguments:
  // with `docker run --rm`, $1 is `run` and $2 is `--rm`.
  explicit FakeDocker(const std::string& script)
  {
    const auto path = dir_.path() / "docker";
    testing_support::write_file(path, "#!/bin/sh\n" + script + "\n");
    // A PATH search passes over a file without the execute bit, so the script needs it before the
    // first run.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    env_ = std::make_unique<EnvOverride>(EnvOverride::Values{{"PATH", dir_.path().string() + ":/usr/bin:/bin"}});
  }
  std::filesystem::path dir() const { return dir_.path(); }

private:
  // Declared before env_, so it is destroyed after it: the override of PATH goes first, then the
  // directory that PATH names.
  TempDir dir_;
  std::unique_ptr<EnvOverride> env_;
};

// Splits the captured log into entries, each with its continuation lines joined by newlines. A
// message that ends in a newline keeps it: `Stdout:\nout-line\n` plus the log's own newline reads
// as three lines, the last one empty, and joining them gives back `Stdout:\nout-line\n`.
std::vector<std::string> entries(const std::string& log)
{
  // Entries begin with a time stamp; continuation lines belong to the entry before.
  static const std::regex start(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");
  std::vector<std::string> list;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // A first line without a stamp opens an entry too, since back() must not be called on an empty
    // list.
    if (std::regex_search(line, start) || list.empty()) {
      list.push_back(line);
    } else {
      list.back() += "\n" + line;
    }
  }
  return list;
}

std::string message(const std::string& entry)
{
  // The stamp is 23 characters long, so the first separator stands at 23. Searching from 24 skips
  // it and finds the one after the level: for INFO that is at 30, and the message begins at 33.
  // The entry must begin with a stamp and a level.
  return entry.substr(entry.find(" - ", 24) + 3);
}

} // namespace

TEST(RunCommand, SuccessLogsTwoEntriesAndThePasswordTravelsOnStandardInput)
{
  // The script leaves its arguments, one to a line, and its standard input beside itself, then
  // writes 3,000,000 bytes. That is far more than a pipe holds, so the run ends only if the output
  // is drained even when none of it is logged.
  FakeDocker docker("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; cat > \"$(dirname \"$0\")/input\"; "
                    "head -c 3000000 /dev/zero; exit 0");
  LogCapture log;
  const auto command = archive::render(host::zip_backup_command("/b/", "img", "app_db", "/backup/app/app_db/a.zip"));
  archive::Execution how;
  // The leading dash and the space are the hard parts: the option must reach zip as one word,
  // which is why the expected input is quoted as a whole.
  const Secret secret("-secret pass");
  how.input = archive::zip_password_option(secret.reveal());
  // Only a pointer is handed over, so the secret has to live until run_command returns.
  how.secret = &secret;
  EXPECT_TRUE(archive::run_command(command, "Volume Backup", {}, how));
  const auto list = entries(log.text());
  ASSERT_EQ(list.size(), 2u) << log.text();
  EXPECT_NE(list[0].find(" - INFO - Executing Volume Backup command: docker run --rm --init -i -v app_db:/data:ro "
                         "-v /b/:/backup img sh -c 'umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip \"$@\"' zip -r -y "
                         "-b /tmp /backup/app/app_db/a.zip /data"),
            std::string::npos)
      << list[0];
  EXPECT_EQ(message(list[1]), "Volume Backup successful.");
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  std::ifstream args(docker.dir() / "args");
  std::vector<std::string> received;
  for (std::string line; std::getline(args, line);) {
    received.push_back(line);
    EXPECT_EQ(line.find("secret"), std::string::npos) << "the password is in no argument";
  }
  // One less than the command, because the program's own name is not among the script's arguments.
  // Counting lines works since no argument here holds a newline.
  EXPECT_EQ(received.size(), command.size() - 1);
  std::ifstream input(docker.dir() / "input");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(input), {}), "\"-P-secret pass\"");
}

TEST(RunCommand, FailuresLogStatusAndBothStreams)
{
  // One script and what it must leave in the log. A death by signal is reported as 128 plus its
  // number, so SIGTERM (15) gives 143. The byte \377 is not valid UTF-8 and comes out as U+FFFD,
  // the bytes EF BF BD. Status 125 is docker's own failure to start a container: one entry then
  // holds the whole message, with carriage returns and trailing blank lines dropped and later
  // lines indented.
  struct Case {
    std::string name, script;
    std::vector<std::string> expected; // messages after the INFO entry
  } cases[] = {
    {"output", "echo out-line; echo err-line >&2; exit 3",
     {"Volume Restore failed with error code 3.", "Stdout:\nout-line\n", "Stderr:\nerr-line\n"}},
    {"empty output", "exit 2", {"Volume Restore failed with error code 2.", "Stdout:\n", "Stderr:\n"}},
    {"signal", "kill -TERM $$", {"Volume Restore failed with error code 143.", "Stdout:\n", "Stderr:\n"}},
    {"invalid utf-8", "printf 'bad \\377 byte'; exit 1",
     {"Volume Restore failed with error code 1.", "Stdout:\nbad \xEF\xBF\xBD byte", "Stderr:\n"}},
    {"echoed password", "echo \"password was ${11}\" >&2; exit 1",
     {"Volume Restore failed with error code 1.", "Stdout:\n", "Stderr:\npassword was ********\n"}},
    {"no container started", "printf 'Unable to find image\\ndocker: Error response\\r\\n\\n' >&2; exit 125",
     {"Volume Restore failed: the helper container could not start: Unable to find image\n  docker: Error response"}},
  };
  for (const auto& c : cases) {
    FakeDocker docker(c.script);
    LogCapture log;
    // The password is argument 11 counted after `docker`, which is what ${11} in the echoing
    // script prints. Adding or removing a word before it shifts that number.
    const archive::CommandLine command{"docker", "run", "--rm", "--init", "-v", "v:/data", "-v", "/b/:/backup",
                                       "img", "zip", "-P", "pw-123", "x"};
    EXPECT_FALSE(archive::run_command(command, "Volume Restore")) << c.name;
    auto list = entries(log.text());
    // Has to stop the test on a mismatch, as the loop below reads list[i + 1] for every expected
    // message.
    ASSERT_EQ(list.size(), 1 + c.expected.size()) << c.name << "\n" << log.text();
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(message(list[i + 1]), c.expected[i]) << c.name;
      EXPECT_NE(list[i + 1].find(" - ERROR - "), std::string::npos) << c.name;
    }
  }
}

// The mask itself contains `**`, so a search that started over after each replacement would find
// the password again in its own result and never finish.
TEST(RunCommand, MaskingEndsForAPasswordOfMaskCharacters)
{
  FakeDocker docker("echo \"${11} and ${11}\" >&2; exit 1");
  LogCapture log;
  EXPECT_FALSE(archive::run_command({"docker", "run", "--rm", "--init", "-v", "v:/data", "-v", "/b/:/backup", "img",
                                     "zip", "-P", "**", "x"},
                                    "Volume Backup"));
  EXPECT_NE(log.text().find("Stderr:\n******** and ********\n"), std::string::npos) << log.text();

  // The run's own secret (the password handed over on standard input) is masked the same way.
  FakeDocker echoing("echo 'zip: -Ppass*word and pass*word' >&2; exit 1");
  // A second capture, so that the checks below see only the second run's entries.
  LogCapture again;
  archive::Execution how;
  const Secret secret("pass*word");
  // This command has no -P argument, so the secret given here is the one source from which the
  // text to mask can be known.
  how.secret = &secret;
  EXPECT_FALSE(archive::run_command({"docker", "run", "img", "sh"}, "Volume Backup", {}, how));
  EXPECT_NE(again.text().find("Stderr:\nzip: -P******** and ********\n"), std::string::npos) << again.text();
}

TEST(RunCommand, DrainsLargeOutputOnBothStreams)
{
  // Standard output is filled first, then standard error, each far beyond a pipe's capacity.
  // Reading either stream to its end before the other would hang: the script would block on the
  // full pipe while the reader waited for an end that comes only when the script exits.
  FakeDocker docker("head -c 8000000 /dev/zero | tr '\\0' o; head -c 8000000 /dev/zero | tr '\\0' e >&2; exit 1");
  LogCapture log;
  EXPECT_FALSE(archive::run_command({"docker", "run"}, "Volume Backup"));
  const auto list = entries(log.text());
  // The INFO entry, the failure with its status, and one entry for each stream.
  ASSERT_EQ(list.size(), 4u);
  // The log keeps the end of each stream; the whole of both goes to a file of its own.
  const std::regex kept(R"(Stdout \(its end; all of it is in (/\S+\.log)\):\n(o+)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list[2], m, kept)) << list[2].substr(0, 200);
  // The pattern runs to the end of the entry, so this is the exact length of the kept tail: 8192
  // of the 8,000,000 bytes.
  EXPECT_EQ(m[2].length(), 8192);
  // Two streams of 8,000,000 bytes plus the title and the two headings between which they stand; a
  // single lost byte would show.
  EXPECT_EQ(std::filesystem::file_size(m[1].str()), 16000000u + std::string("Volume Backup\n--- standard output ---\n\n--- standard error ---\n").size());
  EXPECT_EQ(std::filesystem::status(m[1].str()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No log folder was given to this run, so the file lies outside the directories that the test
  // cleans up by itself.
  std::filesystem::remove(m[1].str());
  EXPECT_NE(list[3].find("Stderr (its end; all of it is in "), std::string::npos);
}

TEST(RunCommand, ALongOutputIsKeptInTheLogFolder)
{
  TempDir folder;
  // Fifty short lines make 141 bytes, far below the 8192 kept in the test above. Here it is the
  // number of lines that makes the log keep only the end.
  FakeDocker docker("seq 1 50; exit 1");
  LogCapture log;
  archive::Execution how;
  how.log_folder = folder.path().string();
  EXPECT_FALSE(archive::run_command({"docker", "run"}, "Volume Backup", {}, how));
  const std::string text = log.text();
  const std::regex kept(R"(Stdout \(its end; all of it is in (/\S+\.log)\):)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kept)) << text;
  EXPECT_EQ(std::filesystem::path(m[1].str()).parent_path(), folder.path());
}

// The tail is bounded by lines and, with a third argument, by bytes as well. A final newline ends
// the last line and does not count as an empty one, so two lines of `many` are 29 and 30. In the
// last check one line is within the limit of five, but only its last 3 bytes stay.
TEST(RunCommand, OutputTail)
{
  std::string many;
  for (int i = 1; i <= 30; ++i) {
    many += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(archive::output_tail(many, 2), "line 29\nline 30\n");
  EXPECT_EQ(archive::output_tail("a\nb", 1), "b");
  EXPECT_EQ(archive::output_tail("a\nb\n", 5), "a\nb\n");
  EXPECT_EQ(archive::output_tail("", 5), "");
  EXPECT_EQ(archive::output_tail("abcdef", 5, 3), "def");
}

TEST(RunCommand, MissingDocker)
{
  // PATH holds nothing but this empty directory; with the system directories behind it, an
  // installed docker would be found.
  TempDir empty;
  EnvOverride env(EnvOverride::Values{{"PATH", empty.path().string()}});
  LogCapture log;
  EXPECT_FALSE(archive::run_command({"docker", "run", "x"}, "Volume Backup"));
  const auto list = entries(log.text());
  ASSERT_EQ(list.size(), 2u) << log.text();
  EXPECT_NE(list[0].find(" - INFO - Executing Volume Backup command: docker run x"), std::string::npos);
  EXPECT_NE(list[1].find(" - ERROR - Docker command not found. Ensure Docker is installed and in your PATH."),
            std::string::npos);
}

TEST(RunCommand, TicksWhileTheHelperRuns)
{
  FakeDocker docker("sleep 2.3");
  LogCapture log;
  std::vector<long> ticks;
  EXPECT_TRUE(archive::run_command({"docker"}, "Volume Backup", [&](std::chrono::seconds s) { ticks.push_back(s.count()); }));
  // A helper of 2.3 seconds leaves room for ticks at 1 and 2, but only the first is relied on, so
  // a loaded machine does not fail the test.
  ASSERT_GE(ticks.size(), 1u);
  EXPECT_EQ(ticks.front(), 1);
}

TEST(Process, NoChildGetsTheVaultTokenAndOnlyRcloneGetsRclonesSettings)
{
  // Real children: `docker` and `rclone` stand-ins that write down the environment they were started with, as
  // /proc/PID/environ holds it, of a process that withholds the token as the program does.
  withhold_secrets_from_children();
  TempDir dir;
  for (const char* program : {"docker", "rclone"}) {
    const auto path = dir.path() / program;
    // $$ is the shell's own process id, and its environ file holds the variables it was started
    // with, separated by NUL bytes; tr turns them into lines.
    testing_support::write_file(path, std::string("#!/bin/sh\ntr '\\0' '\\n' </proc/$$/environ >") +
                                          (dir.path() / program).string() + ".environ\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // RCLONE_CONFIG is cleared because a value from the tester's own environment would be inherited
  // by `docker` and fail the check for RCLONE_ below.
  EnvOverride env(EnvOverride::Values{{"PATH", dir.path().string() + ":/usr/bin:/bin"},
                                      {"VAULT_TOKEN", "hvs.Xs3cr3t-token"},
                                      {"VAULT_TOKEN_FILE", "/etc/ostrell/vault-token"},
                                      {"RCLONE_CONFIG", std::nullopt}});
  // Each run overwrites its program's file, so the result must be read before that program is
  // started again. A program that never ran gives an empty set.
  const auto environment_of = [&](const char* program) {
    std::ifstream in(dir.path() / (std::string(program) + ".environ"));
    std::set<std::string> entries;
    for (std::string line; std::getline(in, line);) {
      entries.insert(line);
    }
    return entries;
  };
  EXPECT_EQ(run_process({"docker", "version"}).status, 0);
  remote::Remote nas{"nas", "copies"};
  nas.environment = {"RCLONE_CONFIG=/etc/ostrell/rclone.conf"};
  EXPECT_TRUE(remote::reach(nas).exists);

  const auto docker = environment_of("docker");
  const auto rclone = environment_of("rclone");
  // Without these two checks the counts of 0 below would also hold for a child that wrote nothing.
  ASSERT_FALSE(docker.empty());
  ASSERT_FALSE(rclone.empty());
  for (const auto& child : {docker, rclone}) {
    // The equals sign belongs to the prefix: without it VAULT_TOKEN_FILE, which the child must
    // get, would match too.
    EXPECT_EQ(std::count_if(child.begin(), child.end(), [](const std::string& e) { return e.starts_with("VAULT_TOKEN="); }),
              0)
        << "the token stays with the run";
    EXPECT_EQ(child.count("VAULT_TOKEN_FILE=/etc/ostrell/vault-token"), 1u) << "a file's name is no secret";
    EXPECT_EQ(child.count("PATH=" + dir.path().string() + ":/usr/bin:/bin"), 1u) << "the rest is inherited";
  }
  EXPECT_EQ(rclone.count("RCLONE_CONFIG=/etc/ostrell/rclone.conf"), 1u);
  EXPECT_EQ(std::count_if(docker.begin(), docker.end(), [](const std::string& e) { return e.starts_with("RCLONE_"); }),
            0);

  // What the options set wins over what the child would inherit.
  ProcessOptions options;
  options.environment = {"VAULT_TOKEN_FILE=/elsewhere", "OSTRELL_RESULT=failed"};
  EXPECT_EQ(run_process({"docker"}, options).status, 0);
  const auto replaced = environment_of("docker");
  EXPECT_EQ(replaced.count("VAULT_TOKEN_FILE=/elsewhere"), 1u);
  // The old value must be gone, not merely followed by the new one: a child given both entries
  // could read either.
  EXPECT_EQ(replaced.count("VAULT_TOKEN_FILE=/etc/ostrell/vault-token"), 0u);
  EXPECT_EQ(replaced.count("OSTRELL_RESULT=failed"), 1u);
}
