/*
 * Starts programs over pipes, moves their bytes until the streams close, and turns the way each
 * ended into one number. spawn() hands back a Spawned whose open descriptors tell pump() which
 * streams are still live; pump() closes them one by one and returns when none is left. Only then
 * does run_process() wait, because a child blocked on a full pipe would not exit. The withholding
 * flag is process-wide and read at each spawn, so it must be set before the first child it should
 * cover.
 */
#include "util/process.hpp"

#include "util/errors.hpp"
#include "util/interrupt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrell {

Child::~Child()
{
  // A moved-from or already reaped Child holds -1. Passing that to kill() would signal every
  // process this one may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait; without the retry the killed child would stay a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int Child::wait()
{
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      throw Error(fmt::format("cannot wait for process {}: {}", pid_, std::strerror(errno)));
    }
  }
  // Forgotten only once reaped: the kernel may give the number to another process, which the
  // destructor would then kill.
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) gives 137, while one that exits with 3 gives 3.
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

std::string find_program(const std::string& program)
{
  auto executable = [](const std::string& path) {
    struct stat st;
    // The regular-file test is needed because a directory with search permission also passes
    // access() with X_OK.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    return executable(program) ? program : "";
  }
  // The search path is the one environment variable read outside the settings: it is the
  // child's own look-up, as a shell would do it.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry counts: for "/bin:" the second pass starts
  // at 5, the size, takes an empty name and tries the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (executable(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

namespace {

// Reads what is available from `fd` into `sink`; false at end of stream.
bool drain(int fd, std::string& sink)
{
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted or not-yet-ready read keeps the stream open; other errors end it just as end of
  // stream does. One read per call lets pump() go back to the other streams.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Nothing sets this back to false, so withholding lasts for the rest of the process.
std::atomic<bool> withholding{false};

// A child's environment: this program's without WITHHELD (once withheld) and what `added` sets ("NAME=value"), which
// wins.
std::vector<std::string> child_environment(const std::vector<std::string>& added)
{
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = name_of(text);
    // Whole names are compared, so a variable whose name merely begins with a withheld one is
    // still inherited. The filter covers inherited entries only, not those in `added`.
    const bool withheld = withholding && std::any_of(std::begin(WITHHELD), std::end(WITHHELD),
                                      [&](const char* secret) { return name == secret; });
    const bool replaced = std::any_of(added.begin(), added.end(),
                                      [&](const std::string& other) { return name_of(other) == name; });
    if (!withheld && !replaced) {
      entries.push_back(text);
    }
  }
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

} // namespace

void withhold_secrets_from_children()
{
  withholding = true;
}

Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options)
{
  if (argv.empty()) {
    throw Error("empty command line");
  }
  const std::string path = find_program(argv[0]);
  if (path.empty()) {
    throw CommandNotFound(fmt::format("{}: command not found", argv[0]));
  }

  Pipe out = Pipe::make();
  Pipe err = Pipe::make();
  Pipe in = Pipe::make();
  Fd null = open_null();

  // The pointers borrow the text of `argv`, and `envp` below that of `environment`, so both must
  // stay unchanged until the fork.
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // Made before the fork: the child only calls what is safe there.
  const std::vector<std::string> environment = child_environment(options.environment);
  std::vector<char*> envp;
  for (const auto& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  if (options.out == Output::inherit || options.err == Output::inherit) {
    std::cout.flush(); // what we printed comes before what the child prints
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(errno)));
  }
  if (pid == 0) {
    // Own process group: the terminal's Ctrl+C reaches this program, which decides
    // what the child gets.
    ::setpgid(0, 0);
    // A blocked signal mask and an ignored SIGPIPE both survive execve, so they are reset here;
    // otherwise the program would start with this process's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(options.input ? in.read.get() : null.get(), STDIN_FILENO);
    // Output::inherit matches neither branch, which leaves the descriptor the child got from this
    // process in place.
    auto route = [&](Output how, const Pipe& pipe, int target) {
      if (how == Output::capture) {
        ::dup2(pipe.write.get(), target);
      } else if (how == Output::discard) {
        ::dup2(null.get(), target);
      }
    };
    route(options.out, out, STDOUT_FILENO);
    route(options.err, err, STDERR_FILENO);
    ::execve(path.c_str(), args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent, and the caller sees the failure as status 127 from wait(), not as an
    // exception from spawn().
    _exit(127);
  }
  Spawned spawned{Child(pid), std::move(in.write), std::move(out.read), std::move(err.read)};
  // Ends that are not used are emptied so that pump() leaves them out of its poll. For `in` this
  // also keeps pump() from dereferencing an input that was not given.
  if (!options.input) {
    spawned.in.reset();
  }
  if (options.out != Output::capture) {
    spawned.out.reset();
  }
  if (options.err != Output::capture) {
    spawned.err.reset();
  }
  return spawned; // the child's ends close here, so end of stream means the child closed its own
}

void pump(Spawned& spawned, const ProcessOptions& options, ProcessResult& result)
{
  size_t written = 0;
  auto last_tick = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (spawned.out) {
      out_index = static_cast<int>(count);
      fds[count++] = {spawned.out.get(), POLLIN, 0};
    }
    if (spawned.err) {
      err_index = static_cast<int>(count);
      fds[count++] = {spawned.err.get(), POLLIN, 0};
    }
    if (spawned.in) {
      in_index = static_cast<int>(count);
      fds[count++] = {spawned.in.get(), POLLOUT, 0};
    }
    if (count == 0) {
      return;
    }
    // With a tick, a silent child still wakes the loop; without one, poll sleeps until a stream
    // changes.
    const int timeout = options.on_tick ? static_cast<int>(options.tick.count()) : -1;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      throw Error(fmt::format("cannot watch process {}: {}", spawned.child.pid(), std::strerror(errno)));
    }
    // Data can wake poll early, so the clock decides, not the wake-up. With a tick of 1000 ms and
    // output at 900 ms, the next silent wait ends at 1900 ms and the tick comes then.
    if (options.on_tick && std::chrono::steady_clock::now() - last_tick >= options.tick) {
      last_tick = std::chrono::steady_clock::now();
      options.on_tick();
    }
    // After a timeout or an interrupting signal there is no stream to serve.
    if (ready <= 0) {
      continue;
    }
    // Any event leads to a read, not just POLLIN: a hang-up alone must reach the read that returns
    // 0, or the loop would spin on it.
    if (out_index >= 0 && fds[out_index].revents && !drain(spawned.out.get(), result.out)) {
      spawned.out.reset();
    }
    if (err_index >= 0 && fds[err_index].revents && !drain(spawned.err.get(), result.err)) {
      spawned.err.reset();
    }
    if (in_index >= 0 && fds[in_index].revents) {
      const std::string& input = *options.input;
      // A write may take only part of the input, so `written` marks where the next one starts. An
      // empty input closes the pipe on the first pass, and a failed write ends the feeding without
      // throwing.
      const ssize_t n = (fds[in_index].revents & POLLOUT)
                          ? ::write(spawned.in.get(), input.data() + written, input.size() - written)
                          : -1;
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      if (n < 0 || written == input.size()) {
        spawned.in.reset();
      }
    }
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options)
{
  Spawned spawned = spawn(argv, options);
  // Declared after `spawned`, so it is destroyed first: if pump() throws, the interrupt target is
  // cleared before the child is killed and reaped.
  const ChildRegistration registration(spawned.child.pid(), options.forward_interrupt);
  ProcessResult result;
  pump(spawned, options, result);
  result.status = spawned.child.wait();
  return result;
}

ChildRegistration::ChildRegistration(pid_t pid, bool active) : active_(active)
{
  if (active_) {
    interrupt::set_child(pid);
  }
}

ChildRegistration::~ChildRegistration()
{
  // An inactive registration must not clear a child that another one has set.
  if (active_) {
    interrupt::set_child(0);
  }
}

} // namespace ostrell
