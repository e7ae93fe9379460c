// Faults an operator meets, with the real program on the real swarm: signals in every phase
// of a stack backup, a killed run, two runs at once, an engine that goes away or stalls, a
// stalled Vault. The engine is reached through a fault-injecting proxy on a unix socket.
#include "archive/status.hpp"
#include "engine/connection.hpp"
#include "engine/job.hpp"
#include "engine/services.hpp"
#include "settings.hpp"
#include "support/support.hpp"
#include "util/errors.hpp"
#include "vault.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>


namespace fs = std::filesystem;
using namespace ostrell;
using namespace std::chrono_literals;
using testing_support::Background;
using testing_support::EnvOverride;
using testing_support::guardian_of;
using testing_support::Stack;
using testing_support::TempDir;
using testing_support::VaultServer;

namespace {

// The fault-injecting proxy in front of the engine's socket.
class EngineProxy {
public:
  EngineProxy()
      : path_((dir_.path() / "engine.sock").string()),
        process_({"python3", ENGINE_PROXY_SCRIPT, "--listen", path_})
  {
    if (process_.read_line() != "listening on " + path_) {
      throw std::runtime_error("the engine proxy did not start");
    }
  }
  std::string host() const { return "unix://" + path_; }
  // Sends one command ("refuse", "accept", "stall RE", "fail RE", "delay RE S", "clear").
  void command(const std::string& line)
  {
    process_.write_line(line);
    if (process_.read_line() != "ok") {
      throw std::runtime_error("the engine proxy refused: " + line);
    }
  }

private:
  TempDir dir_;
  std::string path_;
  Background process_;
};

// A helper image whose tar sleeps for the seconds written in /data/.ostrell-test-sleep before
// it writes an archive or a copy while the services are stopped (not the copy made while
// they run; its rsync likewise before it copies the change of a copy made ahead), and after
// it has unpacked one, so that a test can catch a helper while it runs
// (a restore once the whole volume has been overwritten); and for the seconds in
// /data/.ostrell-test-sleep-merge after it has given the folders of a merge laid over links
// their metadata (the swap of a merge unpacked ahead, once the services are stopped).
class SlowHelperImage {
public:
  // The image OSTRELL_SHARED_IMAGE names, made when missing and kept for the suite's next
  // process (where CTest runs each case in a process of its own); otherwise one of this
  // process's own, removed at its end.
  SlowHelperImage()
  {
    const char* shared = std::getenv("OSTRELL_SHARED_IMAGE");
    keep_ = shared && *shared;
    name_ = keep_ ? shared : testing_support::unique_name("ostrell-slow-helper") + ":test";
    if (keep_ && ostrell::run_process({"docker", "image", "inspect", name_}).status == 0) {
      return;
    }
    TempDir dir;
    const std::string container = testing_support::unique_name("ostrellslowmaker");
    testing_support::must_run({"docker", "create", "--name", container, testing_support::helper_image(), "true"});
    testing_support::must_run({"docker", "cp", container + ":/usr/bin/tar", (dir.path() / "tar.real").string()});
    testing_support::write_file(dir.path() / "tar",
                                "#!/bin/sh\ns=$(cat /data/.ostrell-test-sleep /data/*/.ostrell-test-sleep 2>/dev/null | head -n 1)\n"
                                "s=${s:-0}\n"
                                "case \" $* \" in\n"
                                "  *\"dirs.tar \"*) /usr/bin/tar.real \"$@\" || exit\n"
                                "    exec sleep \"$(cat /data/.ostrell-test-sleep-merge 2>/dev/null || echo 0)\" ;;\n"
                                "  *\" -cf - \"*\" --no-recursion \"*) sleep \"$s\"; exec /usr/bin/tar.real \"$@\" ;;\n"
                                "  *\" -cf - \"*) exec /usr/bin/tar.real \"$@\" ;;\n"
                                "  *\" czf \"*|*\" -cf \"*) sleep \"$s\"; exec /usr/bin/tar.real \"$@\" ;;\n"
                                "  *\" -x \"*) /usr/bin/tar.real \"$@\" || exit; exec sleep \"$s\" ;;\n"
                                "  *) exec /usr/bin/tar.real \"$@\" ;;\n"
                                "esac\n");
    fs::permissions(dir.path() / "tar", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // pigz waits as long as the backup root's sleep file says: a compression that goes on
    // once the services are back.
    testing_support::must_run({"docker", "cp", container + ":/usr/bin/pigz", (dir.path() / "pigz.real").string()});
    testing_support::write_file(dir.path() / "pigz",
                                "#!/bin/sh\nsleep \"$(cat /backup/.ostrell-test-sleep 2>/dev/null || echo 0)\"\n"
                                "exec /usr/bin/pigz.real \"$@\"\n");
    testing_support::must_run({"docker", "cp", container + ":/usr/bin/rsync", (dir.path() / "rsync.real").string()});
    testing_support::write_file(dir.path() / "rsync",
                                "#!/bin/sh\ns=$(cat /data/*/.ostrell-test-sleep 2>/dev/null | head -n 1)\n"
                                "case \" $* \" in *\" -n \"*) ;; *\" --delete \"*) sleep \"${s:-0}\" ;; esac\n"
                                "exec /usr/bin/rsync.real \"$@\"\n");
    for (const char* program : {"tar", "pigz", "rsync"}) {
      fs::permissions(dir.path() / program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      testing_support::must_run({"docker", "cp", (dir.path() / (std::string(program) + ".real")).string(),
                                 container + ":/usr/bin/" + program + ".real"});
      testing_support::must_run({"docker", "cp", (dir.path() / program).string(), container + ":/usr/bin/" + program});
    }
    testing_support::must_run({"docker", "commit", container, name_});
    testing_support::must_run({"docker", "rm", container});
  }
  ~SlowHelperImage()
  {
    if (!keep_) {
      ostrell::run_process({"docker", "rmi", "-f", name_});
    }
  }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  bool keep_ = false;
};

std::string compose(const std::string& image)
{
  const std::string common = "    image: " + image + "\n    command: [\"sleep\", \"100000\"]\n";
  return "version: \"3.8\"\nservices:\n"
         "  db:\n" + common + "    stop_grace_period: 3s\n    deploy:\n      replicas: 2\n    volumes:\n      - data:/data\n"
         "  web:\n" + common + "    stop_grace_period: 1s\n    volumes:\n      - data:/data\n"
         "  agent:\n" + common + "    stop_grace_period: 1s\n    deploy:\n      mode: global\n"
         "volumes:\n  data:\n";
}

// The run labels of the helper containers that run now.
std::string running_helper_labels()
{
  return ostrell::run_process({"docker", "ps", "--filter", "label=ostrell.run", "--format", "{{.Label \"ostrell.run\"}}"})
      .out;
}

class Faults : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    vault_ = new VaultServer(R"({"tokens": {"fault-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "Fault-Pass 7"}}]}})");
    image_ = new SlowHelperImage();
    stack_ = Stack::for_suite("ostrellfault", compose(testing_support::helper_image())).release();
    stack_->wait_converged();
  }
  static void TearDownTestSuite()
  {
    delete stack_;
    delete image_;
    delete vault_;
  }
  void SetUp() override
  {
    fs::create_directories(dir_.path() / "backups");
    fs::create_directories(dir_.path() / "staging");
    stack_->wait_converged();
    helper_sleeps(0);
    compression_sleeps(0);
  }
  void TearDown() override { proxy_.command("clear"); }

  static std::string service(const std::string& name) { return stack_->name() + "_" + name; }

  // How long the next helper's tar sleeps before it starts.
  static void helper_sleeps(int seconds)
  {
    testing_support::write_file("/var/lib/docker/volumes/" + service("data") + "/_data/.ostrell-test-sleep",
                                std::to_string(seconds) + "\n");
  }

  // How long the next compression's pigz sleeps before it starts.
  void compression_sleeps(int seconds) const
  {
    testing_support::write_file(dir_.path() / "backups/.ostrell-test-sleep", std::to_string(seconds) + "\n");
  }

  // The staging folders in the run's staging root.
  std::vector<std::string> staging_left() const
  {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "staging")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Starts the program against the proxy and the Vault test server; standard error goes to
  // err_file().
  std::unique_ptr<Background> start(const std::string& err_name = "stderr", const std::string& token = "fault-token",
                                    const std::vector<std::string>& args = {})
  {
    err_name_ = err_name;
    EnvOverride env(environment(token, dir_.path() / "lock"));
    std::vector<std::string> argv{OSTRELL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Background>(argv, err_file(err_name));
  }

  // Starts the program as another host of the swarm would: in a UTS namespace of its own with
  // another host name, and with a lock file of its own; `args` after the program's name. With
  // `out_of_sight`, in a pid namespace of its own too, where it cannot tell whether a run of
  // this host is alive (as a run on another manager cannot).
  std::unique_ptr<Background> start_elsewhere(const std::string& err_name, const std::vector<std::string>& args = {},
                                              bool out_of_sight = false)
  {
    err_name_ = err_name;
    EnvOverride env(environment("fault-token", dir_.path() / "elsewhere/lock"));
    std::vector<std::string> argv{"unshare", "--uts", "sh", "-c", R"(hostname elsewhere && exec "$0" "$@")",
                                  OSTRELL_BINARY};
    if (out_of_sight) {
      argv.insert(argv.begin() + 1, {"--pid", "--fork", "--mount-proc"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Background>(argv, err_file(err_name));
  }

  EnvOverride::Values environment(const std::string& token, const fs::path& lock) const
  {
    return {{"VAULT_ADDR", vault_->address()},
            {"VAULT_TOKEN", token},
            {"OSTRELL_BACKUP_DIR", (dir_.path() / "backups").string()},
            {"OSTRELL_HELPER_IMAGE", image_->name()},
            {"OSTRELL_LOCK_FILE", lock.string()},
            {"OSTRELL_STAGING_DIR", (dir_.path() / "staging").string()},
            {"DOCKER_HOST", proxy_.host()},
            {"DOCKER_API_VERSION", std::nullopt}};
  }
  std::string err_file(const std::string& err_name) const { return (dir_.path() / err_name).string(); }
  // What the last program started wrote on standard error (or the one named).
  std::string errors(const std::string& err_name = {}) const
  {
    std::ifstream in(err_file(err_name.empty() ? err_name_ : err_name));
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Chooses "Backup a Docker application" (or "Restore ...") and this stack in the plain dialogs.
  void choose_stack_backup(Background& program, const std::string& action = "2")
  {
    program.write_line(action);
    const auto entry = program.wait_for_line(R"(^  \d+\) )" + stack_->name() + "$", 30s);
    ASSERT_TRUE(entry) << program.output();
    program.write_line(entry->substr(2, entry->find(')') - 2));
  }

  // Waits until a helper of `program` runs.
  static bool helper_running(const Background& program)
  {
    const std::string mark = "pid=" + std::to_string(program.pid()) + " ";
    for (int i = 0; i < 300; ++i) {
      if (running_helper_labels().find(mark) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Kills the guardian of the run with process `pid` (the test is about what comes after both).
  static void kill_guardian(pid_t pid)
  {
    const pid_t guardian = guardian_of(pid);
    ASSERT_GT(guardian, 0) << "the run has no guardian";
    ::kill(guardian, SIGKILL);
    ASSERT_TRUE(testing_support::guardian_ended(pid, 30s)) << "its guardian outlived SIGKILL";
  }

  // Whether the stack's services are back at their scales without stop labels within `deadline`.
  bool back_within(std::chrono::seconds deadline)
  {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      bool back = testing_support::service_replicas(service("db")) == "2" &&
                  testing_support::service_replicas(service("web")) == "1";
      for (const char* name : {"db", "web"}) {
        back = back && ostrell::run_process({"docker", "service", "inspect", "--format", "{{json .Spec.Labels}}",
                                             service(name)})
                               .out.find("ostrell.stopped") == std::string::npos;
      }
      if (back || std::chrono::steady_clock::now() > until) {
        return back;
      }
      std::this_thread::sleep_for(250ms);
    }
  }

  // What the guardians wrote under the backup root.
  std::string guardian_log() const
  {
    std::ifstream in(dir_.path() / "backups/.ostrell-guardian.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The stack as it was before the run, with nothing of the run left.
  void expect_back(pid_t pid, const std::string& context)
  {
    EXPECT_EQ(testing_support::service_replicas(service("db")), "2") << context;
    EXPECT_EQ(testing_support::service_replicas(service("web")), "1") << context;
    EXPECT_EQ(testing_support::service_replicas(service("agent")), "global") << context;
    EXPECT_EQ(running_helper_labels().find("pid=" + std::to_string(pid) + " "), std::string::npos)
        << context << ": a helper of the run still runs";
    for (const char* name : {"db", "web"}) {
      const auto labels = ostrell::run_process(
          {"docker", "service", "inspect", "--format", "{{json .Spec.Labels}}", service(name)});
      EXPECT_EQ(labels.out.find("ostrell.stopped"), std::string::npos) << context << ": " << labels.out;
    }
  }

  static VaultServer* vault_;
  static SlowHelperImage* image_;
  static Stack* stack_;
  TempDir dir_;
  EngineProxy proxy_;
  std::string err_name_ = "stderr";
};

VaultServer* Faults::vault_ = nullptr;
SlowHelperImage* Faults::image_ = nullptr;
Stack* Faults::stack_ = nullptr;

enum class Phase { stop, helper, restart, compression };

const char* name_of(Phase phase)
{
  switch (phase) {
  case Phase::stop:
    return "stop phase";
  case Phase::helper:
    return "staging copy";
  case Phase::restart:
    return "restarts";
  default:
    return "compression after the restarts";
  }
}

} // namespace

// Every phase is interrupted by Ctrl+C and by one other signal, each of them somewhere: the
// signals share one path through the program (the interrupt test takes each signal through
// it), so a whole cycle per signal and phase would only repeat it.
TEST_F(Faults, EveryPhaseInterruptedBringsTheStackBack)
{
  const std::pair<Phase, int> others[] = {
      {Phase::stop, SIGTERM}, {Phase::helper, SIGHUP}, {Phase::restart, SIGQUIT}, {Phase::compression, SIGTERM}};
  for (const auto& [phase, other] : others) {
    for (const int signal_number : {SIGINT, other}) {
      const std::string context = std::string(strsignal(signal_number)) + " during the " + name_of(phase);
      stack_->wait_converged();
      helper_sleeps(phase == Phase::helper ? 60 : 0);
      compression_sleeps(phase == Phase::compression ? 60 : 0);
      auto program = start();
      choose_stack_backup(*program);
      if (phase == Phase::stop) {
        ASSERT_TRUE(program->wait_for_line(service("db") + ": stopping", 60s)) << context << program->output();
      } else if (phase == Phase::helper) {
        // After the stop: before it, a helper asks the image whether it has pigz.
        ASSERT_TRUE(program->wait_for_line(service("db") + " stopped", 60s)) << context << program->output();
        ASSERT_TRUE(helper_running(*program)) << context;
        ASSERT_EQ(staging_left().size(), 1u) << context << ": the copy goes to the staging folder";
        EXPECT_EQ(fs::status(dir_.path() / "staging" / staging_left().front()).permissions(), fs::perms::owner_all)
            << context << ": the staging folder is root's alone";
      } else if (phase == Phase::compression) {
        ASSERT_TRUE(program->wait_for_line("^Services started", 60s)) << context << program->output();
        ASSERT_TRUE(helper_running(*program)) << context;
      } else {
        // Every update from now on (the restarts) waits 2 s in the proxy.
        ASSERT_TRUE(program->wait_for_line(service("db") + " stopped", 60s)) << context << program->output();
        proxy_.command(R"(delay ^POST\s\S*/services/\S+/update 2)");
        ASSERT_TRUE(program->wait_for_line("^Starting services in the stack", 60s)) << context;
      }
      if (signal_number == SIGHUP) {
        program->close_output(); // the session's terminal is gone: every write fails
      }
      program->signal(signal_number);
      EXPECT_EQ(program->wait(120s), 128 + signal_number) << context << "\n" << program->output() << errors();
      expect_back(program->pid(), context);
      EXPECT_EQ(staging_left(), std::vector<std::string>{}) << context;
      // A monitor hears of it: the stack's last attempt was interrupted.
      const auto record = archive::read_status(archive::Store((dir_.path() / "backups").string() + "/"));
      const auto attempt = record.find({"backup", stack_->name(), ""});
      ASSERT_NE(attempt, record.end()) << context;
      EXPECT_EQ(attempt->second.result, archive::Result::interrupted) << context;
      const auto folder = dir_.path() / "backups" / stack_->name() / service("data");
      for (const auto& entry : fs::exists(folder) ? fs::directory_iterator(folder) : fs::directory_iterator()) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << context << ": " << entry.path();
      }
      proxy_.command("clear");
    }
  }
}

TEST_F(Faults, WhatAnEndedRunLeftIsBroughtBackAtTheNextStart)
{
  struct Case {
    std::string name;
    int helper_sleep;
    std::function<void(Background&)> end;
    int status;
    std::string err;
    std::string next_token; // the next start's
    int next_status;
    bool recover; // put right by ostrell recover instead of a run's start
  } cases[] = {
    {"killed during the helper", 60,
     [&](Background& program) {
       ASSERT_TRUE(program.wait_for_line(service("db") + " stopped", 60s)) << program.output();
       ASSERT_TRUE(helper_running(program));
       kill_guardian(program.pid());
       program.signal(SIGKILL);
     },
     128 + SIGKILL, "", "fault-token", 0, false},
    {"a second Ctrl+C during the restarts", 0,
     [&](Background& program) {
       ASSERT_TRUE(program.wait_for_line(service("db") + " stopped", 60s)) << program.output();
       proxy_.command(R"(delay ^POST\s\S*/services/\S+/update 3)");
       ASSERT_TRUE(program.wait_for_line("^Starting services in the stack", 60s));
       kill_guardian(program.pid());
       program.signal(SIGINT);
       std::this_thread::sleep_for(500ms);
       program.signal(SIGINT);
     },
     130, "(this run's guardian scales them back)", "refused-token", 1, false},
    {"killed during the helper, put right by ostrell recover", 60,
     [&](Background& program) {
       ASSERT_TRUE(program.wait_for_line(service("db") + " stopped", 60s)) << program.output();
       ASSERT_TRUE(helper_running(program));
       kill_guardian(program.pid());
       program.signal(SIGKILL);
     },
     128 + SIGKILL, "", "fault-token", 0, true},
  };
  for (const auto& c : cases) {
    stack_->wait_converged();
    helper_sleeps(c.helper_sleep);
    auto program = start();
    choose_stack_backup(*program);
    c.end(*program);
    EXPECT_EQ(program->wait(120s), c.status) << c.name << "\n" << program->output() << errors();
    EXPECT_NE(errors().find(c.err), std::string::npos) << c.name << ": " << errors();
    if (!c.err.empty()) {
      EXPECT_NE(errors().find("left stopped: "), std::string::npos) << errors();
      EXPECT_NE(errors().find(service("db") + "=2"), std::string::npos) << errors();
      EXPECT_NE(errors().find(service("web") + "=1"), std::string::npos) << errors();
    }
    proxy_.command("clear");
    EXPECT_EQ(testing_support::service_replicas(service("db")), "0") << c.name << ": nothing brought it back yet";
    {
      // `list` names what is left at 0 and how it comes back. (The check, which takes longest, goes
      // meanwhile: a start of another checkout's tests clears what ended runs left on the swarm.)
      EnvOverride env(environment("fault-token", dir_.path() / "lock"));
      auto checked = std::async(std::launch::async, [] { return ostrell::run_process({OSTRELL_BINARY, "check"}); });
      const auto list = ostrell::run_process({OSTRELL_BINARY, "list", "--stack", stack_->name()});
      EXPECT_EQ(list.status, 0) << list.err;
      EXPECT_NE(list.out.find("services held at 0:\n  " + service("db") + " (scale 2) held at 0 by process " +
                              std::to_string(program->pid()) + " on node "),
                std::string::npos)
          << c.name << ": " << list.out;
      EXPECT_NE(list.out.find("that run has ended: ostrell recover or the next start of ostrell on this node brings "
                              "it back, or docker service update --detach --replicas 2 --label-rm "
                              "ostrell.stopped-scale --label-rm ostrell.stopped-by " + service("db") + "\n"),
                std::string::npos)
          << c.name << ": " << list.out;
      // Monitoring hears of it: status --max-age and check fail, naming the service.
      const auto status = ostrell::run_process({OSTRELL_BINARY, "status", "--stack", stack_->name(), "--max-age", "26h"});
      EXPECT_EQ(status.status, 1) << status.out << status.err;
      EXPECT_NE(status.err.find("ostrell: error: services held at 0 by runs that have ended: " + service("db") +
                                " (scale 2)"),
                std::string::npos)
          << c.name << ": " << status.err;
      const auto check = checked.get();
      EXPECT_EQ(check.status, 1) << check.out;
      EXPECT_NE(check.out.find("FAILED  held services: held at 0 by runs that have ended: "), std::string::npos)
          << c.name << ": " << check.out;
      EXPECT_NE(check.out.find(service("db") + " (scale 2)"), std::string::npos) << c.name << ": " << check.out;
    }

    // The next start puts it right before it asks Vault anything: cancelled at the menu, or
    // even refused by Vault; ostrell recover does the same and nothing else.
    auto next = c.recover ? start("next-stderr", c.next_token, {"recover"}) : start("next-stderr", c.next_token);
    next->close_input();
    EXPECT_EQ(next->wait(120s), c.next_status) << c.name << "\n" << next->output() << errors();
    EXPECT_NE(next->output().find("Service '" + service("db") + "' was left at 0 by an earlier run (process " +
                                  std::to_string(program->pid()) + " on node "),
              std::string::npos)
        << c.name << ": " << next->output();
    EXPECT_NE(next->output().find("that has ended; scaled back to 2."), std::string::npos) << next->output();
    // A copy that a killed run left in the staging folder is gone too.
    if (c.status == 128 + SIGKILL) {
      EXPECT_NE(next->output().find("Removed the staging folder " + (dir_.path() / "staging").string() +
                                    "/ostrell-staging-" + std::to_string(program->pid()) + "-"),
                std::string::npos)
          << next->output();
    }
    if (c.recover) {
      EXPECT_NE(next->output().find("No service is held at 0 by a run that has ended."), std::string::npos)
          << next->output();
      EXPECT_EQ(next->output().find("Connected to Vault"), std::string::npos) << next->output();
      std::ifstream metrics(dir_.path() / "backups/.ostrell-metrics.prom");
      EXPECT_NE(std::string(std::istreambuf_iterator<char>(metrics), {}).find("\nostrell_services_held 0\n"),
                std::string::npos);
    }
    EXPECT_EQ(staging_left(), std::vector<std::string>{}) << c.name;
    stack_->wait_converged();
    expect_back(program->pid(), c.name);
  }
}

// A run that dies with its services stopped has them back within seconds, without a start of
// ostrell: its guardian, which the terminal's signals do not end, puts right what it left.
// A run that ends on its own feet leaves no guardian behind.
TEST_F(Faults, TheGuardianOfAKilledRunBringsTheStackBackWithoutAStart)
{
  for (const Phase phase : {Phase::stop, Phase::helper, Phase::restart}) {
    const std::string context = std::string("killed during the ") + name_of(phase);
    stack_->wait_converged();
    helper_sleeps(phase == Phase::helper ? 60 : 0);
    auto program = start();
    choose_stack_backup(*program);
    if (phase == Phase::stop) {
      ASSERT_TRUE(program->wait_for_line(service("db") + ": stopping", 60s)) << context << program->output();
    } else {
      ASSERT_TRUE(program->wait_for_line(service("db") + " stopped", 60s)) << context << program->output();
    }
    if (phase == Phase::helper) {
      ASSERT_TRUE(helper_running(*program)) << context;
    } else if (phase == Phase::restart) {
      proxy_.command(R"(delay ^POST\s\S*/services/\S+/update 2)");
      ASSERT_TRUE(program->wait_for_line("^Starting services in the stack", 60s)) << context;
    }
    const pid_t guardian = guardian_of(program->pid());
    ASSERT_GT(guardian, 0) << context << ": no guardian";
    EXPECT_NE(::getsid(guardian), ::getsid(program->pid())) << context << ": the guardian is in the run's session";
    if (phase == Phase::helper) {
      // Sent to it and its process group, as a terminal or an operator's kill would.
      for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
        ::kill(-guardian, signal_number);
      }
    }
    program->signal(SIGKILL);
    EXPECT_EQ(program->wait(60s), 128 + SIGKILL) << context;
    proxy_.command("clear");
    EXPECT_TRUE(back_within(120s)) << context << "\n" << guardian_log();
    EXPECT_TRUE(testing_support::guardian_ended(program->pid(), 120s))
        << context << ": the guardian did not end\n" << guardian_log();
    const std::string log = guardian_log();
    EXPECT_NE(log.find("The run (process " + std::to_string(program->pid()) + " on node "), std::string::npos)
        << context << "\n" << log;
    if (phase != Phase::stop) {
      EXPECT_NE(log.find("Service '" + service("db") + "' was left at 0 by an earlier run (process " +
                         std::to_string(program->pid()) + " on node "),
                std::string::npos)
          << context << "\n" << log;
    }
    EXPECT_EQ(staging_left(), std::vector<std::string>{}) << context << ": the killed run's copy is left\n" << log;
    std::ifstream metrics(dir_.path() / "backups/.ostrell-metrics.prom");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(metrics), {}).find("\nostrell_services_held 0\n"),
              std::string::npos)
        << context;
    stack_->wait_converged();
    expect_back(program->pid(), context);
  }
  helper_sleeps(0);

  // On its own feet: the guardian is told and gone with the run.
  auto clean = start("clean-stderr", "fault-token", {"backup", "--stack", stack_->name()});
  clean->close_input();
  EXPECT_EQ(clean->wait(120s), 0) << clean->output() << errors();
  EXPECT_NE(clean->output().find("Services started"), std::string::npos) << clean->output();
  EXPECT_EQ(guardian_of(clean->pid()), 0) << "a guardian outlived a run that ended cleanly";
  EXPECT_EQ(guardian_log().find("(process " + std::to_string(clean->pid()) + " "), std::string::npos)
      << guardian_log();
  expect_back(clean->pid(), "a run that ended cleanly");
}

// Hung up and then interrupted, as a closed terminal and a second Ctrl+C would do to the run's
// process group: the run ends at once leaving its services at 0, and its guardian, in a session
// of its own, brings them back.
TEST_F(Faults, TheGuardianOutlivesTheSignalsOfTheRunsProcessGroup)
{
  stack_->wait_converged();
  helper_sleeps(60);
  std::unique_ptr<Background> program;
  {
    EnvOverride env(environment("fault-token", dir_.path() / "lock"));
    program = std::make_unique<Background>(
        std::vector<std::string>{"setsid", OSTRELL_BINARY, "backup", "--stack", stack_->name()}, err_file("stderr"));
  }
  program->close_input();
  ASSERT_TRUE(program->wait_for_line(service("db") + " stopped", 60s)) << program->output();
  ASSERT_TRUE(helper_running(*program));
  ASSERT_EQ(::getpgid(program->pid()), program->pid()) << "setsid made the run a process group of its own";
  ASSERT_GT(guardian_of(program->pid()), 0);
  // The restarts wait in the proxy, so that the second signal finds the services still at 0.
  proxy_.command(R"(delay ^POST\s\S*/services/\S+/update 3)");
  ::kill(-program->pid(), SIGHUP);
  ASSERT_TRUE(program->wait_for_line("Bringing stopped services back", 60s)) << program->output();
  ::kill(-program->pid(), SIGINT);
  EXPECT_EQ(program->wait(60s), 128 + SIGHUP) << program->output() << errors();
  EXPECT_NE(errors().find("left stopped: "), std::string::npos) << errors();
  proxy_.command("clear");
  EXPECT_TRUE(back_within(120s)) << guardian_log();
  EXPECT_TRUE(testing_support::guardian_ended(program->pid(), 120s)) << guardian_log();
  EXPECT_NE(guardian_log().find("was left at 0 by an earlier run (process " + std::to_string(program->pid()) + " "),
            std::string::npos)
      << guardian_log();
  helper_sleeps(0);
  stack_->wait_converged();
  expect_back(program->pid(), "hung up, then interrupted");
}

TEST_F(Faults, APartialFileOfAKilledRunIsRemovedAtTheNextStart)
{
  stack_->wait_converged();
  compression_sleeps(60);
  auto program = start();
  choose_stack_backup(*program);
  ASSERT_TRUE(program->wait_for_line("^Services started", 90s)) << program->output();
  ASSERT_TRUE(helper_running(*program));
  const auto partials = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "backups")) {
      if (entry.path().string().find(".partial") != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  };
  ASSERT_FALSE(partials().empty()) << "the compression writes its partial file";
  kill_guardian(program->pid()); // else it removes the partial file at once
  program->signal(SIGKILL);
  EXPECT_EQ(program->wait(60s), 128 + SIGKILL);
  compression_sleeps(0);
  auto next = start("next-stderr");
  next->close_input();
  EXPECT_EQ(next->wait(120s), 0) << next->output() << errors("next-stderr");
  EXPECT_NE(next->output().find("Removed the partial file " + (dir_.path() / "backups").string()), std::string::npos)
      << next->output();
  EXPECT_EQ(partials(), std::vector<std::string>{}) << "nothing of the killed run's archive is left";
  stack_->wait_converged();
  expect_back(program->pid(), "killed during the compression");
}

TEST_F(Faults, ASignalWhileAHelperIsCreatedEndsTheRunWithoutIt)
{
  // Every container start reaches the engine 8 s late: the helper sits created meanwhile. Were
  // it started later, its tar would go on for 60 s.
  const auto created = [](pid_t pid) {
    return ostrell::run_process({"docker", "ps", "-a", "--filter", "label=ostrell.run", "--filter", "status=created",
                                 "--format", "{{.Label \"ostrell.run\"}}"})
               .out.find("pid=" + std::to_string(pid) + " ") != std::string::npos;
  };
  for (const int signal_number : {SIGINT, SIGHUP}) {
    const std::string context = std::string(strsignal(signal_number)) + " while the helper is created";
    stack_->wait_converged();
    helper_sleeps(60);
    proxy_.command(R"(delay ^POST\s\S*/containers/\S+/start 8)");
    auto program = start();
    choose_stack_backup(*program);
    ASSERT_TRUE(program->wait_for_line(service("db") + " stopped", 90s)) << context << program->output();
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
      seen = created(program->pid());
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen) << context << ": no created helper\n" << program->output();
    program->signal(signal_number);
    EXPECT_EQ(program->wait(30s), 128 + signal_number) << context << "\n" << program->output() << errors();
    proxy_.command("clear");
    const auto left = ostrell::run_process({"docker", "ps", "-a", "--filter", "label=ostrell.run", "--format",
                                            "{{.Label \"ostrell.run\"}} {{.State}}"})
                          .out;
    EXPECT_EQ(left.find("pid=" + std::to_string(program->pid()) + " "), std::string::npos)
        << context << ": a container of the run is left: " << left;
    EXPECT_EQ(staging_left(), std::vector<std::string>{}) << context;
    stack_->wait_converged();
    expect_back(program->pid(), context);
  }
  helper_sleeps(0);
}

TEST_F(Faults, AnInterruptedOrKilledRestoreLeavesTheVolumeAsItWas)
{
  const fs::path data = "/var/lib/docker/volumes/" + service("data") + "/_data";
  fs::remove_all(data / "r");
  fs::create_directories(data / "r");
  for (int i = 0; i < 20; ++i) {
    testing_support::write_file(data / "r" / ("file" + std::to_string(i)), "before the restore " + std::to_string(i));
  }
  fs::create_hard_link(data / "r/file0", data / "r/link0");
  testing_support::must_run({"setfacl", "-m", "u:4321:r", (data / "r/file1").string()});
  TempDir source;
  fs::create_directories(source.path() / "r");
  for (int i = 0; i < 30; ++i) {
    testing_support::write_file(source.path() / "r" / ("file" + std::to_string(i)), "from the archive");
  }
  const fs::path folder = dir_.path() / "backups" / stack_->name() / service("data");
  fs::create_directories(folder);
  const std::string archive = (folder / (service("data") + "_backup_29991231_235959.tar.gz")).string();
  testing_support::must_run({"tar", "czf", archive, "-C", source.path().string(), "."});

  // A restore unpacks the archive beside the volume while the services still run; a merge
  // lays it over hard links of the volume's entries once they are stopped.
  struct Case {
    const char* name;
    int signal_number;
    bool merge;
  } cases[] = {{"interrupted while unpacking ahead", SIGINT, false},
               {"killed while unpacking ahead", SIGKILL, false},
               {"killed while laying a merge over links, services stopped", SIGKILL, true}};
  for (const auto& c : cases) {
    stack_->wait_converged();
    helper_sleeps(c.merge ? 0 : 60);
    testing_support::write_file(data / ".ostrell-test-sleep-merge", c.merge ? "60\n" : "0\n");
    const auto before = testing_support::snapshot(data);
    const std::string web_task = testing_support::must_run({"docker", "service", "ps", "-q", "--filter",
                                                            "desired-state=running", service("web")})
                                     .out;
    auto program = c.merge ? start("stderr", "fault-token", {"restore", "--stack", stack_->name(), "--merge", "--yes"})
                           : start();
    if (!c.merge) {
      choose_stack_backup(*program, "4");
      program->write_line("");  // the newest backup run
      program->write_line("y"); // the plan's confirmation
    }
    // The whole archive is unpacked beside the volume's content when the signal comes.
    bool overwritten = false;
    for (int i = 0; i < 600 && !overwritten; ++i) {
      for (const auto& entry : fs::directory_iterator(data)) {
        std::ifstream in(entry.path() / "tree/r/file29");
        overwritten = overwritten || (entry.path().filename().string().starts_with(".ostrell-restore-") &&
                                      std::string(std::istreambuf_iterator<char>(in), {}) == "from the archive");
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(overwritten) << c.name << "\n" << program->output() << errors();
    if (c.merge) {
      // Unpacked before the stop; the swap waits once the volume's entries are linked in.
      ASSERT_TRUE(program->wait_for_line(service("web") + " stopped", 90s)) << program->output();
      bool linked = false;
      for (int i = 0; i < 600 && !linked; ++i) {
        for (const auto& entry : fs::directory_iterator(data)) {
          linked = linked || (entry.path().filename().string().starts_with(".ostrell-restore-") &&
                              fs::exists(entry.path() / "tree/r/link0"));
        }
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(linked) << program->output() << errors();
      kill_guardian(program->pid()); // the next start puts it right here
    }
    program->signal(c.signal_number);
    EXPECT_EQ(program->wait(120s), 128 + c.signal_number) << c.name << "\n" << program->output() << errors();
    if (!c.merge) {
      EXPECT_EQ(testing_support::must_run({"docker", "service", "ps", "-q", "--filter", "desired-state=running",
                                           service("web")})
                    .out,
                web_task)
          << c.name << ": the services were stopped before the archive was unpacked";
    }
    // What the volume holds, with the state folders' insides, for a failure's message.
    const auto volume_state = [&] {
      return "\nthe volume now:\n" +
             ostrell::run_process({"sh", "-c", "cd \"$1\" && find . -printf '%M %u %s %p\\n' | sort", "sh",
                                   data.string()})
                 .out;
    };
    std::string next_said; // what the next start said, on both its streams
    if (c.signal_number == SIGKILL) {
      // The next start undoes it (before it brings the services back), or removes what was
      // unpacked beside the running services.
      auto next = start("next-stderr");
      next->close_input();
      EXPECT_EQ(next->wait(120s), 0) << next->output() << errors("next-stderr");
      next_said = "\nthe next start said:\n" + next->output() + errors("next-stderr");
      EXPECT_NE(next->output().find(c.merge ? "Volume '" + service("data") + "' held a restore that an earlier run "
                                              "left unfinished; it was put back as it was before that restore."
                                            : "Removed what a restore of an earlier run that has ended had unpacked "
                                              "beside volume '" + service("data") + "'."),
                std::string::npos)
          << next_said << volume_state();
    }
    for (const auto& entry : fs::directory_iterator(data)) {
      ASSERT_FALSE(entry.path().filename().string().starts_with(".ostrell-restore"))
          << c.name << "\n" << program->output() << errors() << next_said << volume_state();
    }
    EXPECT_EQ(testing_support::snapshot(data), before)
        << c.name << ": the volume is not as it was" << next_said << volume_state();
    stack_->wait_converged();
    expect_back(program->pid(), c.name);
  }
  helper_sleeps(0);
  fs::remove(data / ".ostrell-test-sleep-merge");
}

TEST_F(Faults, ASecondRunEndsAtOnceWhileTheFirstGoesOn)
{
  auto first = start("first-stderr");
  ASSERT_TRUE(first->wait_for_line(R"(^  4\) Restore a Docker application$)", 30s)) << first->output() << errors();
  auto second = start("second-stderr");
  second->close_input();
  EXPECT_EQ(second->wait(30s), 1);
  const std::string refused = errors();
  EXPECT_NE(refused.find("another run of ostrell (process " + std::to_string(first->pid()) + ") holds "),
            std::string::npos)
      << refused;
  EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
  EXPECT_EQ(second->output(), "") << "it touched nothing";

  first->close_input();
  EXPECT_EQ(first->wait(30s), 0) << first->output();
}

TEST_F(Faults, OneRunInTheWholeSwarm)
{
  // A second manager: its own host name and lock file, the same swarm. It is turned away
  // before it touches anything while the first stops the stack, and the first ends as usual.
  stack_->wait_converged();
  helper_sleeps(5);
  auto first = start("first-stderr");
  choose_stack_backup(*first);
  ASSERT_TRUE(first->wait_for_line(service("db") + " stopped", 90s)) << first->output();
  auto second = start_elsewhere("second-stderr", {"backup", "--stack", stack_->name()});
  second->close_input();
  EXPECT_EQ(second->wait(60s), 1) << second->output();
  const std::string refused = errors("second-stderr");
  EXPECT_NE(refused.find("another ostrell run holds the swarm: process " + std::to_string(first->pid()) + " on node "),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("(host "), std::string::npos) << refused;
  EXPECT_EQ(second->output(), "") << "it touched nothing";
  first->close_input();
  EXPECT_EQ(first->wait(120s), 0) << first->output() << errors("first-stderr");
  helper_sleeps(0);
  stack_->wait_converged();
  expect_back(first->pid(), "the first run, beside a refused second one");

  // The claim of a run killed on the other host is taken over at once: its process is gone.
  auto killed = start_elsewhere("killed-stderr");
  ASSERT_TRUE(killed->wait_for_line(R"(^  4\) Restore a Docker application$)", 30s)) << killed->output();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait(30s), 128 + SIGKILL);
  auto next = start("next-stderr");
  next->close_input();
  EXPECT_EQ(next->wait(60s), 0) << next->output() << errors("next-stderr");
  EXPECT_NE(next->output().find("Took over the run claim of process " + std::to_string(killed->pid()) + " on node "),
            std::string::npos)
      << next->output();
  EXPECT_NE(next->output().find("that run has ended."), std::string::npos) << next->output();

  // Ctrl+C at the menu ends the run at once, and its claim with it: no other node waits.
  const std::string claim = std::getenv("OSTRELL_RUN_CLAIM");
  auto interrupted = start("interrupted-stderr");
  ASSERT_TRUE(interrupted->wait_for_line(R"(^  4\) Restore a Docker application$)", 30s)) << interrupted->output();
  EXPECT_EQ(ostrell::run_process({"docker", "config", "inspect", claim}).status, 0) << "held while at the menu";
  interrupted->signal(SIGINT);
  EXPECT_EQ(interrupted->wait(30s), 130);
  EXPECT_NE(ostrell::run_process({"docker", "config", "inspect", claim}).status, 0) << "given back on the way out";

  // A run on a node out of sight holds the claim until its lease runs out without a renewal.
  testing_support::write_file(dir_.path() / "claim", "faraway\n");
  testing_support::must_run({"docker", "config", "create", "--label",
                             "ostrell.run=node=f4r4w4y boot=b ns=1 pid=77 start=7 host=faraway", "--label",
                             "ostrell.lease=3", "--label", "ostrell.since=2026-12-16T18:00:00Z", claim,
                             (dir_.path() / "claim").string()});
  auto early = start("early-stderr");
  early->close_input();
  EXPECT_EQ(early->wait(60s), 1);
  EXPECT_NE(errors("early-stderr").find("another ostrell run holds the swarm: process 77 on node f4r4w4y (host "
                                        "faraway), since 2026-12-16 18:00:00 UTC"),
            std::string::npos)
      << errors("early-stderr");
  std::this_thread::sleep_for(4s);
  auto late = start("late-stderr");
  late->close_input();
  EXPECT_EQ(late->wait(60s), 0) << late->output() << errors("late-stderr");
  EXPECT_NE(late->output().find("Took over the run claim of process 77 on node f4r4w4y (host faraway)"),
            std::string::npos)
      << late->output();
  EXPECT_NE(late->output().find("it was not renewed within its lease of 3 s."), std::string::npos) << late->output();
  EXPECT_NE(ostrell::run_process({"docker", "config", "inspect", claim}).status, 0)
      << "the run that took it over removed it at its end";
}

// Two managers whose clocks differ by ten minutes: the one ahead sees the claim as stale by its
// own clock, watches it for a whole lease, sees it renewed and is turned away. The holder, whose
// renewals then no longer reach the swarm, starts no more work once three quarters of its lease
// have passed without one: nothing is stopped, status 1 naming the cause.
TEST_F(Faults, AClaimHoldsWhateverTheClocksSayAndARunThatCannotRenewStartsNoWork)
{
  stack_->wait_converged();
  EnvOverride lease(EnvOverride::Values{{"OSTRELL_CLAIM_LEASE", "12"}});
  auto holder = start("holder-stderr");
  ASSERT_TRUE(holder->wait_for_line(R"(^  4\) Restore a Docker application$)", 30s)) << holder->output();
  std::unique_ptr<Background> ahead;
  {
    const char* asan = std::getenv("ASAN_OPTIONS");
    EnvOverride skew(EnvOverride::Values{{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
                      {"FAKETIME", "+10m"},
                      {"DONT_FAKE_MONOTONIC", "1"},
                      {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                           "verify_asan_link_order=0"}});
    ahead = start_elsewhere("ahead-stderr", {"backup", "--stack", stack_->name()}, true);
  }
  ahead->close_input();
  EXPECT_EQ(ahead->wait(60s), 1) << ahead->output() << errors("ahead-stderr");
  EXPECT_NE(ahead->output().find("looks stale by this host's clock; watching it for 12 s"), std::string::npos)
      << ahead->output();
  EXPECT_NE(errors("ahead-stderr").find("another ostrell run holds the swarm: process " +
                                        std::to_string(holder->pid()) + " on node "),
            std::string::npos)
      << errors("ahead-stderr");

  proxy_.command(R"(fail ^POST\s\S*/configs/\S+/update)");
  std::this_thread::sleep_for(10s); // past three quarters of the lease without a renewal
  choose_stack_backup(*holder);
  holder->close_input();
  EXPECT_EQ(holder->wait(60s), 1) << holder->output() << errors("holder-stderr");
  proxy_.command("clear");
  EXPECT_NE(errors("holder-stderr").find("this run could not renew its claim on the swarm for "), std::string::npos)
      << errors("holder-stderr");
  EXPECT_EQ(holder->output().find("Stopping services"), std::string::npos) << holder->output();
  expect_back(holder->pid(), "a run that cannot renew its claim");
}

TEST_F(Faults, RestartsWaitForAnEngineThatComesBack)
{
  helper_sleeps(3);
  auto program = start();
  choose_stack_backup(*program);
  ASSERT_TRUE(program->wait_for_line(service("db") + " stopped", 60s)) << program->output();
  ASSERT_TRUE(helper_running(*program));
  proxy_.command("refuse");
  ASSERT_TRUE(program->wait_for_line("The engine does not answer .*; trying again until it does", 60s))
      << program->output() << errors();
  std::this_thread::sleep_for(3s); // a few more tries (their pauses grow) find it gone too
  proxy_.command("accept");
  program->wait(120s);
  EXPECT_NE(program->output().find("Service '" + service("db") + "' scaled to 2 (tasks started).\n"),
            std::string::npos)
      << program->output();
  EXPECT_NE(program->output().find("Services started."), std::string::npos) << program->output();
  expect_back(program->pid(), "engine back after an outage");
}

TEST_F(Faults, AJobsPasswordSecretGoesEvenWhenTheJobCannotBeRemoved)
{
  EnvOverride env(EnvOverride::Values{{"DOCKER_HOST", proxy_.host()}});
  const engine::Connection connection = testing_support::connect();
  const std::string name = testing_support::unique_name("ostrelljobsecret");
  const std::string secret = engine::create_secret(connection, name, "password", "test");
  proxy_.command(R"(fail ^DELETE\s\S*/services/)");
  const auto failures = engine::remove_job_and_secret(connection, name, secret);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("the job could not be removed: ", 0), 0u) << failures[0];
  const bool left = ostrell::run_process({"docker", "secret", "inspect", name}).status == 0;
  ostrell::run_process({"docker", "secret", "rm", name});
  EXPECT_FALSE(left) << "the secret outlived a job removal that failed";
}

TEST_F(Faults, StalledEngineAndVaultEndWithAClearError)
{
  // Every request has a deadline unless it is set otherwise.
  EnvOverride env(EnvOverride::Values{{"DOCKER_HOST", proxy_.host()}});
  engine::Connection connection = testing_support::connect();
  EXPECT_GT(connection.http.timeout_ms, 0);
  EXPECT_GT(connection.http.connect_timeout_ms, 0);
  EXPECT_GT(vault::make_client("http://127.0.0.1:1", "t").http.timeout_ms, 0);

  proxy_.command(R"(stall ^GET\s\S*/services)");
  connection.http.timeout_ms = 1500;
  try {
    engine::list_services(connection);
    ADD_FAILURE() << "a stalled engine gave an answer";
  } catch (const Unavailable& e) {
    EXPECT_NE(std::string(e.what()).find("the Docker engine at " + proxy_.host() + " does not answer"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }

  // A Vault that takes the connection and never answers.
  const testing_support::SilentServer silent;
  auto client = vault::make_client(silent.address(), "t");
  client.http.timeout_ms = 1500;
  try {
    vault::token_accepted(client);
    ADD_FAILURE() << "a stalled Vault gave an answer";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Vault at http://127.0.0.1:"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}
