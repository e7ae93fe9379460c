// Test fixtures: temporary folders, background processes, the Vault test server, swarm stacks.
#pragma once

#include "engine/connection.hpp"
#include "util/process.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A TCP listener on loopback that takes connections (the kernel completes them) and never
// answers: a stalled server.
class SilentServer {
public:
  SilentServer();
  // "http://127.0.0.1:PORT".
  std::string address() const { return address_; }

private:
  ostrell::Fd listener_;
  std::string address_;
};

// A fresh folder under /tmp, removed with everything in it when dropped.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A program running in the background with its standard input and output on pipes (its
// standard error goes to `err_file` when given); killed and reaped when dropped.
class Background {
public:
  explicit Background(const std::vector<std::string>& argv, const std::string& err_file = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  // Reads one line of the program's standard output (blocking); "" at its end.
  std::string read_line();
  // Reads lines until one matches `pattern`; that line, or nothing when the output ends or
  // `timeout` passes first.
  std::optional<std::string> wait_for_line(const std::string& pattern, std::chrono::seconds timeout);
  // Everything read from its standard output so far.
  const std::string& output() const { return seen_; }
  // Writes a line to its standard input.
  void write_line(const std::string& line);
  // Closes its standard input.
  void close_input() { in_.reset(); }
  // Closes the reading end of its standard output: its writes fail from now on.
  void close_output() { out_.reset(); }
  // Sends it a signal (unless it has been reaped).
  void signal(int signal_number) const;
  // Waits for it to end: its exit status, 128 + the signal that ended it, or -1 after `timeout`
  // (it is then killed).
  int wait(std::chrono::seconds timeout);

private:
  // Reads what is there within `timeout`; false at the end of the output or on timeout.
  bool fill(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  bool reaped_ = false;
  ostrell::Fd in_;
  ostrell::Fd out_;
  std::string buffer_;
  std::string seen_;
};

// The project's Vault test server on loopback, configured from a JSON state.
class VaultServer {
public:
  struct Tls {
    std::string cert;
    std::string key;
  };
  explicit VaultServer(const std::string& state_json, const std::vector<std::string>& extra = {},
                       const Tls* tls = nullptr);
  std::string address() const { return address_; }

private:
  TempDir dir_;
  std::unique_ptr<Background> process_;
  std::string address_;
};

// A CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl in `dir`.
struct TestCa {
  std::string ca_cert, server_cert, server_key, client_cert, client_key;
};
TestCa make_test_ca(const std::filesystem::path& dir);

// Writes `text` to `path`.
void write_file(const std::filesystem::path& path, const std::string& text);

// The text the program gives the shell for the helper script NAME (the name it runs as:
// "restore", "precopy", "stage", "staging-probe", ...), once it is checked to hold what
// src/host/scripts/{NAME}.sh holds below its header ("-" in NAME is "_" there): a test runs
// that file, with what the program hands it. Throws for a name of no such script.
std::string helper_script(const std::string& name);

// Runs a command line and returns it; fails the test when it exits non-zero.
ostrell::ProcessResult must_run(const std::vector<std::string>& argv);

// This build's test tag (OSTRELL_TEST_TAG, else the one the build drew): a few lower-case
// letters in the name of everything the tests make on the swarm.
std::string test_tag();

// A name unique to this test process of this build: "{prefix}{tag}{pid}x{counter}".
std::string unique_name(const std::string& prefix);

// Sets or unsets environment variables for its lifetime.
class EnvOverride {
public:
  using Values = std::map<std::string, std::optional<std::string>>;
  explicit EnvOverride(const Values& values);
  ~EnvOverride();

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The run's engine connection as start-up makes it, from the present environment.
ostrell::engine::Connection connect();

// The helper image the tests use (OSTRELL_HELPER_IMAGE, default ostrell-helper:latest).
std::string helper_image();

// A deployed swarm stack, removed with its volumes when dropped.
class Stack {
public:
  // Deploys the stack; unless `keep`, it is removed with its volumes at the end.
  Stack(const std::string& name, const std::string& compose_yaml, bool keep = false);
  // A suite's stack: the one OSTRELL_SHARED_STACK names, deployed (or updated to the same
  // file) and kept for the suite's next process, where CTest runs each case in a process of
  // its own; otherwise one of this process's own, named from `tag`.
  static std::unique_ptr<Stack> for_suite(const std::string& tag, const std::string& compose_yaml);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  const std::string& name() const { return name_; }
  // Waits until every replicated service runs its wanted replicas.
  void wait_converged() const;

private:
  std::string name_;
  bool keep_ = false;
  TempDir dir_;
};

// The guardian of the run with process `pid` (the program's process whose arguments name that run), 0 when none runs.
pid_t guardian_of(pid_t pid);

// Waits until the guardian of the run with process `pid` has ended (its work done), at most `timeout`; whether it has.
bool guardian_ended(pid_t pid, std::chrono::seconds timeout);

// Running tasks of a service, by the engine's own account (docker CLI).
int running_tasks(const std::string& service);

// The replica count the service asks for, "global" for a global service.
std::string service_replicas(const std::string& service);

// Every entry below a folder: relative path to kind and mode, owner, link count, extended
// attributes (ACLs among them), link target or content, and for a large file whether it is
// still sparse.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// snapshot() with each entry's mtime (in seconds, as an archive keeps it) and which entries
// share an inode.
std::map<std::string, std::string> snapshot_with_times(const std::filesystem::path& root);

} // namespace testing_support

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace testing_support {

// Sends the log (in its line form) to a string for the lifetime of the capture.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  std::string text() const { return stream_.str(); }

private:
  std::ostringstream stream_;
};

// Captures what is written to std::cout for its lifetime.
class StdoutCapture {
public:
  StdoutCapture();
  ~StdoutCapture();
  std::string text() const { return stream_.str(); }

private:
  std::ostringstream stream_;
  std::streambuf* saved_;
};

} // namespace testing_support
