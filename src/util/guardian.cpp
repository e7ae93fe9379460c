#include "util/guardian.hpp"

#include "util/errors.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrell {

namespace {

const int TERMINAL_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE};

// The log file, opened for appending: a regular file of this user's (never through a link).
Fd open_log(const std::string& path)
{
  Fd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat facts {};
  if (!log || ::fstat(log.get(), &facts) != 0) {
    throw Error(fmt::format("its log {} could not be opened: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid() || (facts.st_mode & 022) != 0) {
    throw Error(fmt::format("its log {} is not a regular file of this user's that only it may write", path));
  }
  return log;
}

} // namespace

Guardian::Guardian(std::string program, std::string run_label, std::vector<std::string> log_files)
    : program_(std::move(program)), run_label_(std::move(run_label)), log_files_(std::move(log_files))
{
}

Guardian::~Guardian()
{
  if (pid_ <= 0) {
    return;
  }
  const char ended = 'e';
  [[maybe_unused]] const auto written = ::write(pipe_.get(), &ended, 1);
  pipe_.reset();
  // It exits at once; one that is stuck (its settings on a share that hangs) is not waited for: it reads the byte
  // whenever it gets there, and init reaps it once this process has ended.
  for (int tries = 0; tries < 100; ++tries) {
    const pid_t reaped = ::waitpid(pid_, nullptr, WNOHANG);
    if (reaped == pid_ || (reaped < 0 && errno != EINTR)) {
      return;
    }
    ::usleep(50 * 1000);
  }
}

std::string Guardian::start()
{
  if (pid_ > 0) {
    return {};
  }
  // Each above the standard descriptors and the pipe's place, so that none is overwritten by another's dup2.
  const auto high = [](Fd fd) {
    Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, GUARDIAN_PIPE_FD + 1));
    if (!moved) {
      throw Error(fmt::format("it could not be started: {}", std::strerror(errno)));
    }
    return moved;
  };
  std::string used;
  Fd opened;
  for (const auto& path : log_files_) {
    try {
      opened = open_log(path);
      used = path;
      break;
    } catch (const Error&) {
      // The next one (a backup root on a share that maps root to nobody, say).
    }
  }
  const Fd log = high(opened ? std::move(opened) : open_null());
  const Fd null = high(open_null());
  Pipe pipe = Pipe::make();
  const Fd readable = high(std::move(pipe.read));
  // Everything the child needs is made before the fork: after it, only calls safe in a forked child of a process
  // with threads.
  std::vector<std::string> args{"ostrell", GUARDIAN_ARGUMENT, run_label_};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "VAULT_TOKEN=", 12) != 0) {
      envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw Error(fmt::format("it could not be started: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    ::setsid(); // its own session and process group, without the terminal
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal_number : TERMINAL_SIGNALS) {
      ::sigaction(signal_number, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null.get(), STDIN_FILENO);
    ::dup2(log.get(), STDOUT_FILENO);
    ::dup2(log.get(), STDERR_FILENO);
    ::dup2(readable.get(), GUARDIAN_PIPE_FD);
    ::close_range(GUARDIAN_PIPE_FD + 1, ~0U, 0);
    ::execve(program_.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  pipe_ = std::move(pipe.write);
  return used;
}

RunEnd wait_for_run(pid_t pid, unsigned long long start, int pipe)
{
  // glibc's own wrapper lacks C linkage in some releases: the system call itself.
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The pid may have been taken by another process since: the start time tells.
  if (process_start(pid) != start) {
    char byte = 0;
    const int flags = ::fcntl(pipe, F_GETFL);
    ::fcntl(pipe, F_SETFL, flags | O_NONBLOCK);
    return ::read(pipe, &byte, 1) == 1 ? RunEnd::said_so : RunEnd::died;
  }
  for (;;) {
    // Without a pidfd (a kernel or sandbox without the call), the pipe's end alone tells.
    pollfd fds[2] = {{pipe, POLLIN, 0}, {process.get(), POLLIN, 0}};
    if (::poll(fds, process ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error(fmt::format("cannot watch process {}: {}", pid, std::strerror(errno)));
    }
    if (fds[0].revents != 0) {
      // A byte, or the pipe's end when the run is gone without one.
      char byte = 0;
      ssize_t got = 0;
      while ((got = ::read(pipe, &byte, 1)) < 0 && errno == EINTR) {
      }
      return got == 1 ? RunEnd::said_so : RunEnd::died;
    }
    if (fds[1].revents != 0) {
      // Ended: a byte it wrote on the way out is still in the pipe.
      fds[0].revents = 0;
      if (::poll(fds, 1, 0) == 1 && (fds[0].revents & POLLIN) != 0) {
        char byte = 0;
        return ::read(pipe, &byte, 1) == 1 ? RunEnd::said_so : RunEnd::died;
      }
      return RunEnd::died;
    }
  }
}

void ignore_terminal_signals()
{
  for (const int signal_number : TERMINAL_SIGNALS) {
    std::signal(signal_number, SIG_IGN);
  }
}

} // namespace ostrell
