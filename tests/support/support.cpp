/*
 * Runs the real programs that tests depend on (servers, docker, openssl, the shell scripts) and
 * cleans up after them through destructors. Background is the base for long-lived children: its
 * pipes feed a line buffer that the waiting calls consume, and VaultServer finds its port through
 * it. Short commands go through must_run, which records a test failure but still returns, so
 * callers carry on after a failed step. Names made on the swarm come from test_tag and the process
 * id, so test binaries running side by side do not collide. Environment variables, std::cout and
 * the log are process-wide state here, so the objects that replace them must end in reverse order
 * of their creation.
 */
#include "support.hpp"

#include "host/scripts.hpp"
#include "settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The tests of several binaries run at the same time on one swarm: the runs a test process
// starts take a run claim of their own, removed when that process ends (not by a process that
// only listed its tests, nor by tests that use no engine: OSTRELL_TEST_SWARM=none).
struct OwnRunClaim {
  std::string name = "ostrell-test-" + testing_support::test_tag() + "-" + std::to_string(::getpid());
  // The last argument 0 keeps a claim that is already in the environment. The destructor compares
  // the variable with `name` for that reason: a claim handed in from outside belongs to someone
  // else and is not removed.
  OwnRunClaim() { ::setenv("OSTRELL_RUN_CLAIM", name.c_str(), 0); }
  ~OwnRunClaim()
  {
    const char* used = std::getenv("OSTRELL_RUN_CLAIM");
    const char* swarm = std::getenv("OSTRELL_TEST_SWARM");
    if (used && used == name && !GTEST_FLAG_GET(list_tests) && !(swarm && std::string(swarm) == "none")) {
      std::system(("docker config rm " + name + " >/dev/null 2>&1").c_str());
    }
  }
} own_run_claim;

} // namespace

namespace testing_support {

// The port is left at 0, so the kernel picks a free one and getsockname reads it back for the
// address. Nothing calls accept: clients connect into the listen queue and then wait for an
// answer.
SilentServer::SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0))
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0
      || ::listen(listener_.get(), 8) != 0
      || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  address_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TempDir::TempDir()
{
  // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string, and path_ is
  // taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "ostrell-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir()
{
  // With an error_code remove_all reports failure instead of throwing; an exception leaving a
  // destructor would end the test process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// The argument pointers are collected before the fork, so the child only rewires its descriptors
// and executes. They point into `argv`, which outlives the call.
Background::Background(const std::vector<std::string>& argv, const std::string& err_file)
{
  ostrell::Pipe out = ostrell::Pipe::make();
  ostrell::Pipe in = ostrell::Pipe::make();
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A signal mask is inherited through fork and exec. Without this reset, a signal the test
    // process blocks would stay blocked in the program, and signal() would seem to have no effect.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out.write.get(), STDOUT_FILENO);
    ::dup2(in.read.get(), STDIN_FILENO);
    if (!err_file.empty()) {
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    // Reached only when execvp fails; 127 is the shell's status for a command not found. _exit
    // skips static destructors, which in this forked copy would otherwise remove the parent's run
    // claim.
    _exit(127);
  }
  // The parent keeps only its own two ends. End of output can be seen only once no process holds
  // the pipe's write end.
  out_ = std::move(out.read);
  in_ = std::move(in.write);
}

Background::~Background()
{
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Does at most one read of up to 4096 bytes, so a line may arrive over several calls. Each chunk
// goes into buffer_, which the line readers consume, and into seen_, which keeps everything for
// output().
bool Background::fill(std::chrono::milliseconds timeout)
{
  if (!out_) {
    // After close_output() there is nothing to poll; sleeping the timeout keeps the loop in wait()
    // from spinning.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd fd{out_.get(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  char chunk[4096];
  const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
  if (n <= 0) {
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  seen_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string Background::read_line()
{
  while (buffer_.find('\n') == std::string::npos) {
    // If the output ends without a newline, the rest is returned as a last line and the buffer is
    // emptied, so the next call gives "". An hour without output ends the wait in the same way.
    if (!fill(std::chrono::hours(1))) {
      return std::exchange(buffer_, "");
    }
  }
  const auto end = buffer_.find('\n');
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return line;
}

// Lines that do not match are dropped from the buffer, so later calls look only at what follows;
// output() still has them. The pattern may match anywhere in a line, and an unfinished last line
// is not tested.
std::optional<std::string> Background::wait_for_line(const std::string& pattern, std::chrono::seconds timeout)
{
  const std::regex wanted(pattern);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (std::regex_search(line, wanted)) {
        return line;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The check for `left` comes first because poll takes a negative timeout as "wait for ever".
    if (left.count() <= 0 || !fill(left)) {
      return std::nullopt;
    }
  }
}

void Background::write_line(const std::string& line)
{
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(in_.get(), text.data(), text.size());
}

void Background::signal(int signal_number) const
{
  // Once reaped, the process id may be given to another process, which must not get the signal.
  if (!reaped_) {
    ::kill(pid_, signal_number);
  }
}

// Polls with WNOHANG between reads until the deadline. On timeout it returns -1 and leaves the
// process unreaped, so the destructor still kills it. The status is not stored: a second call
// after a successful one also gives -1.
int Background::wait(std::chrono::seconds timeout)
{
  if (reaped_) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Keep its output flowing so it never blocks on a full pipe.
    fill(std::chrono::milliseconds(50));
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Collects what was still in the pipe when the program ended, so output() is complete. The
      // zero timeout avoids blocking if a descendant still holds the pipe open.
      while (fill(std::chrono::milliseconds(0))) {
      }
      // Follows the shell: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
  }
  return -1;
}

void write_file(const fs::path& path, const std::string& text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The constructor returns only after the server has printed its port, so the address can be used
// at once. The state file lies in dir_, which is declared before process_ and therefore removed
// after the server is killed.
VaultServer::VaultServer(const std::string& state_json, const std::vector<std::string>& extra, const Tls* tls)
{
  const fs::path state = dir_.path() / "state.json";
  write_file(state, state_json);
  std::vector<std::string> argv{"python3", VAULT_SERVER_SCRIPT, "--state", state.string()};
  if (tls) {
    argv.insert(argv.end(), {"--cert", tls->cert, "--key", tls->key});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<Background>(argv);
  const std::string line = process_->read_line();
  if (line.rfind("listening on ", 0) != 0) {
    throw std::runtime_error("the Vault test server did not start: " + line);
  }
  // "listening on " is 13 characters long, so "listening on 8200" leaves "8200".
  address_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + line.substr(13);
}

// The order matters: the CA's key and certificate must exist before they can sign the two
// requests. Keys are written without a passphrase (-nodes) so that no step prompts, and the
// certificates last two days.
TestCa make_test_ca(const fs::path& dir)
{
  TestCa ca{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server-key.pem").string(),
            (dir / "client.pem").string(), (dir / "client-key.pem").string()};
  const std::string ca_key = (dir / "ca-key.pem").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string ext = (dir / "ext.cnf").string();
  // TLS clients match the address they dial against the subjectAltName, not just the CN. It is
  // given at signing through -extfile.
  write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=ostrell test CA",
            "-keyout", ca_key, "-out", ca.ca_cert});
  must_run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            ca.server_key, "-out", csr});
  must_run({"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-days",
            "2", "-extfile", ext, "-out", ca.server_cert});
  const std::string client_csr = (dir / "client.csr").string();
  must_run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=ostrell client", "-keyout",
            ca.client_key, "-out", client_csr});
  must_run({"openssl", "x509", "-req", "-in", client_csr, "-CA", ca.ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-out", ca.client_cert});
  return ca;
}

// Returns the text compiled into the program, not the file's. The file is read only to prove that
// the build still contains it, so a stale build fails loudly rather than testing an old script.
std::string helper_script(const std::string& name)
{
  namespace host = ostrell::host;
  static const std::map<std::string, std::string> scripts{
      {"check", host::CHECK_SH},
      {"seal", host::SEAL_SH},
      {"precopy", host::PRECOPY_SCRIPT},
      {"stage", host::STAGE_SCRIPT},
      {"staging-probe", host::STAGING_PROBE_SH},
      {"unstage", host::UNSTAGE_SH},
      {"compress", host::COMPRESS_SCRIPT},
      {"zip", host::ZIP_SH},
      {"tar", host::TAR_SH},
      {"restore", host::RESTORE_SCRIPT},
  };
  const auto found = scripts.find(name);
  if (found == scripts.end()) {
    throw std::runtime_error("no helper script is named " + name);
  }
  // "staging-probe" is read from staging_probe.sh.
  std::string file_name = name;
  std::replace(file_name.begin(), file_name.end(), '-', '_');
  const std::string path = std::string(HOST_SCRIPTS_DIR) + "/" + file_name + ".sh";
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Below the header (its comment lines up to the first empty line), as the build takes it.
  const auto header_end = text.find("\n\n");
  if (!in || header_end == std::string::npos) {
    throw std::runtime_error("cannot read the script " + path);
  }
  std::string body = text.substr(header_end + 2);
  // Drops one final newline, so the comparison does not depend on how the compiled text ends.
  if (!body.empty() && body.back() == '\n') {
    body.pop_back();
  }
  // A search rather than an equality test, as the compiled text may hold more than the file's
  // body.
  if (found->second.find(body) == std::string::npos) {
    throw std::runtime_error(path + " is not what the program runs: this build is older than the file");
  }
  return found->second;
}

// ADD_FAILURE marks the test as failed without leaving the function, so the caller gets the result
// either way.
ostrell::ProcessResult must_run(const std::vector<std::string>& argv)
{
  auto result = ostrell::run_process(argv);
  if (result.status != 0) {
    std::string line;
    for (const auto& arg : argv) {
      line += arg + " ";
    }
    ADD_FAILURE() << line << "failed with " << result.status << ": " << result.err << result.out;
  }
  return result;
}

std::string test_tag()
{
  const char* tag = std::getenv("OSTRELL_TEST_TAG");
  // A variable that is set but empty counts as unset.
  return tag && *tag ? tag : OSTRELL_BUILD_TEST_TAG;
}

// With prefix "vol", tag "abc" and process 123 the first name is "volabc123x0", the next
// "volabc123x1". The counter is atomic, so threads get different names too.
std::string unique_name(const std::string& prefix)
{
  static std::atomic<int> counter{0};
  return prefix + test_tag() + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

EnvOverride::EnvOverride(const Values& values)
{
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv. An empty optional records that the variable was unset, so the destructor unsets it
    // instead of leaving an empty string.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

EnvOverride::~EnvOverride()
{
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ostrell::engine::Connection connect()
{
  return ostrell::engine::open_connection(ostrell::settings_from_environment().engine);
}

std::string helper_image()
{
  const char* image = std::getenv("OSTRELL_HELPER_IMAGE");
  return image && *image ? image : "ostrell-helper:latest";
}

Stack::Stack(const std::string& name, const std::string& compose_yaml, bool keep) : name_(name), keep_(keep)
{
  const fs::path file = dir_.path() / "stack.yml";
  write_file(file, compose_yaml);
  // A failed deploy does not throw, so the object still exists and its destructor removes whatever
  // was created.
  must_run({"docker", "stack", "deploy", "-c", file.string(), name_});
}

std::unique_ptr<Stack> Stack::for_suite(const std::string& tag, const std::string& compose_yaml)
{
  const char* shared = std::getenv("OSTRELL_SHARED_STACK");
  if (shared && *shared) {
    // `keep` is true here because another process may use the shared stack next; the destructor
    // then leaves it alone.
    return std::make_unique<Stack>(shared, compose_yaml, true);
  }
  return std::make_unique<Stack>(unique_name(tag), compose_yaml);
}

Stack::~Stack()
{
  if (!keep_) {
    ostrell::run_process({"bash", REMOVE_STACK_SCRIPT, name_});
  }
}

// Asks up to 240 times with half a second between, so about two minutes plus docker's own time,
// then fails the test without throwing.
void Stack::wait_converged() const
{
  for (int i = 0; i < 240; ++i) {
    auto result = ostrell::run_process(
        {"docker", "service", "ls", "--filter", "label=com.docker.stack.namespace=" + name_, "--format",
         "{{.Mode}} {{.Replicas}}"});
    // An empty list means that no service is visible yet, which must not pass as converged.
    bool done = !result.out.empty();
    std::string line;
    for (char c : result.out) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      // "replicated 3/3" or "global 1/1"
      const auto space = line.find(' ');
      const auto slash = line.find('/');
      // Compares the text on both sides of the slash. "replicated 2/3" gives "2" and "3", so it is
      // not done. The right side stops at the next space, so "3/3 (max 1 per node)" still compares
      // "3" with "3".
      if (space == std::string::npos || slash == std::string::npos
          || line.substr(space + 1, slash - space - 1) != line.substr(slash + 1, line.find_first_of(" ", slash) - slash - 1)) {
        done = false;
      }
      line.clear();
    }
    if (done) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ADD_FAILURE() << "stack " << name_ << " did not converge";
}

pid_t guardian_of(pid_t pid)
{
  // The trailing space keeps process 12 from matching "pid=123 ".
  const std::string mark = "pid=" + std::to_string(pid) + " ";
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry->path() / "cmdline");
    const std::string arguments(std::istreambuf_iterator<char>(in), {});
    // Arguments in cmdline each end in a NUL, so the added '\0' requires the argument to end right
    // after "--guardian". A process that vanishes during the scan reads as empty and does not
    // match.
    if (arguments.find(std::string("--guardian") + '\0') != std::string::npos &&
        arguments.find(mark) != std::string::npos) {
      return std::stoi(name);
    }
  }
  return 0;
}

// Also true at once when no guardian is found at the first look, so a caller that needs to see one
// end must know that it had started.
bool guardian_ended(pid_t pid, std::chrono::seconds timeout)
{
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (guardian_of(pid) != 0) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The filter selects tasks that should be running, which includes those still being prepared;
// counting "Running" in their current state leaves these out.
int running_tasks(const std::string& service)
{
  auto result = ostrell::run_process({"docker", "service", "ps", "-q", "--filter", "desired-state=running", "--format",
                                      "{{.CurrentState}}", service});
  int count = 0;
  size_t pos = 0;
  while ((pos = result.out.find("Running", pos)) != std::string::npos) {
    ++count;
    pos += 7;
  }
  return count;
}

std::string service_replicas(const std::string& service)
{
  auto result = ostrell::run_process(
      {"docker", "service", "inspect", "--format",
       "{{if .Spec.Mode.Replicated}}{{.Spec.Mode.Replicated.Replicas}}{{else}}global{{end}}", service});
  std::string out = result.out;
  // The trailing newline is cut so that callers can compare with "3" or "global" directly.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

} // namespace testing_support

namespace testing_support {

// Builds one comparable string per entry, so two trees are equal when their maps are. Paths are
// relative to `root`, which lets trees in different places be compared; `root` itself has no
// entry.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root)
{
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st;
    ::lstat(path.c_str(), &st);
    // The octal mode includes the file type: a regular file with 0644 shows as 100644, a folder
    // with 0755 as 40755.
    std::string value = fmt::format("{:o} {}:{} links={}", st.st_mode, st.st_uid, st.st_gid, st.st_nlink);
    char names[4096];
    const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    // The names come back to back, each ended by a NUL, so each step is the name's length plus
    // one. On an error `size` is -1 and the loop does not run.
    for (ssize_t i = 0; i < size; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
      char attribute[4096];
      const ssize_t length = ::lgetxattr(path.c_str(), names + i, attribute, sizeof attribute);
      attributes.push_back(std::string(names + i) + "=" + std::string(attribute, length > 0 ? length : 0));
    }
    // The listing order is up to the filesystem; sorting keeps equal sets of attributes equal as
    // text.
    std::sort(attributes.begin(), attributes.end());
    for (const auto& attribute : attributes) {
      value += " [" + attribute + "]";
    }
    // Symlinks are tested first because is_regular_file follows them and would record the target's
    // content.
    if (entry.is_symlink()) {
      value += " -> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      value += ":" + std::string(std::istreambuf_iterator<char>(in), {});
      if (st.st_size > (1 << 20)) {
        // st_blocks counts units of 512 bytes: a 10 MiB file with 8 blocks takes up 4096 bytes,
        // below 1 MiB, and is marked sparse.
        value += st.st_blocks * 512 < (1 << 20) ? " sparse" : " allocated";
      }
    }
    entries[std::filesystem::relative(entry.path(), root).string()] = value;
  }
  return entries;
}

} // namespace testing_support

#include "util/log.hpp"

#include <iostream>

namespace testing_support {

LogCapture::LogCapture()
{
  ostrell::log::setup(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
}

LogCapture::~LogCapture()
{
  // Sets the log up afresh before stream_ is destroyed, so later messages do not go to a dead
  // stream.
  ostrell::log::setup();
}

// rdbuf installs the new buffer and returns the old one. The destructor must put that back before
// stream_ goes, or std::cout would write to a destroyed buffer.
StdoutCapture::StdoutCapture() : saved_(std::cout.rdbuf(stream_.rdbuf())) {}

StdoutCapture::~StdoutCapture()
{
  std::cout.rdbuf(saved_);
}

std::map<std::string, std::string> snapshot_with_times(const std::filesystem::path& root)
{
  auto entries = snapshot(root);
  std::map<ino_t, std::string> first_path;
  for (auto& [path, value] : entries) {
    struct stat st;
    ::lstat((root / path).c_str(), &st);
    value += fmt::format(" mtime={}", st.st_mtim.tv_sec);
    if (!S_ISDIR(st.st_mode)) {
      // Names the first path in map order with the same inode, not the inode number, which would
      // differ in a restored copy. Hard links "a" and "b" both get "inode-of=a"; a file with no
      // other link names itself.
      value += " inode-of=" + first_path.emplace(st.st_ino, path).first->second;
    }
  }
  return entries;
}

} // namespace testing_support
