// How a guardian tells the end of its run: a byte on the run's pipe before the run ends, else its death, seen through
// a pidfd (or the pipe's end), also when the run ended before the guardian looked. Real processes, no engine.
#include "util/fd.hpp"
#include "util/guardian.hpp"
#include "util/identity.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

using namespace ostrell;

namespace {

// A child that runs `body` with the pipe's writing end, then exits 0; with `go`, only once a byte comes on it (so that
// its start time can be read while it still runs).
pid_t child(Pipe& pipe, const std::function<void(int)>& body, Pipe* go = nullptr)
{
  const pid_t pid = ::fork();
  if (pid == 0) {
    pipe.read.reset();
    if (go) {
      go->write.reset();
      char byte = 0;
      [[maybe_unused]] auto n = ::read(go->read.get(), &byte, 1);
    }
    body(pipe.write.get());
    _exit(0);
  }
  pipe.write.reset(); // the child's end alone
  if (go) {
    go->read.reset();
  }
  return pid;
}

} // namespace

TEST(Guardian, TellsARunThatSaidSoFromOneThatDied)
{
  struct Case {
    const char* name;
    std::function<void(int)> body; // the run
    bool kill;                     // SIGKILL once it runs
    RunEnd end;
  } cases[] = {
      {"a byte, then its end", [](int fd) { [[maybe_unused]] auto n = ::write(fd, "e", 1); }, false, RunEnd::said_so},
      {"its end without a byte", [](int) {}, false, RunEnd::died},
      {"killed while it runs", [](int) { ::pause(); }, true, RunEnd::died},
  };
  for (const auto& c : cases) {
    Pipe pipe = Pipe::make();
    Pipe go = Pipe::make();
    const pid_t pid = child(pipe, c.body, &go);
    const auto start = process_start(pid);
    ASSERT_TRUE(start) << c.name;
    go.write.reset(); // its end lets the child go on
    if (c.kill) {
      ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(wait_for_run(pid, *start, pipe.read.get()), c.end) << c.name;
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(Guardian, ARunGoneBeforeTheWatchOrAPidTakenByAnotherProcessHasEnded)
{
  Pipe pipe = Pipe::make();
  const pid_t pid = child(pipe, [](int) { ::pause(); });
  const auto start = process_start(pid);
  ASSERT_TRUE(start);
  // The same pid with another start time: another process, so the watched run is gone.
  EXPECT_EQ(wait_for_run(pid, *start + 1, pipe.read.get()), RunEnd::died);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // A run that wrote its byte and was reaped before the guardian looked.
  Pipe said = Pipe::make();
  Pipe go = Pipe::make();
  const pid_t quick = child(said, [](int fd) { [[maybe_unused]] auto n = ::write(fd, "e", 1); }, &go);
  const auto quick_start = process_start(quick);
  ASSERT_TRUE(quick_start);
  go.write.reset();
  ::waitpid(quick, nullptr, 0);
  EXPECT_EQ(wait_for_run(quick, *quick_start, said.read.get()), RunEnd::said_so);
}
