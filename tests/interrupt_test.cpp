// Operator interrupts: outside clean-up they end the program at once; inside, the first one
// unwinds and the second one ends the program naming what it leaves behind.
#include "support/support.hpp"
#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace ostrell;

namespace {

struct Ended {
  int status;
  std::string err;
};

// Runs `body` in a child process with interrupt handling installed; its exit status and stderr.
Ended in_child(const std::function<void()>& body)
{
  Pipe err = Pipe::make();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err.write.get(), STDERR_FILENO);
    interrupt::install();
    body();
    _exit(0);
  }
  err.write.reset();
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(err.read.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

void wait_until_requested()
{
  for (int i = 0; i < 500 && !interrupt::requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

TEST(Interrupt, OutsideCleanUpEndsAtOnce)
{
  struct {
    int signal_number;
    const char* err;
  } cases[] = {
    {SIGINT, "\nostrell: error: interrupted\n"},
    {SIGTERM, "\nostrell: error: terminated\n"},
    {SIGHUP, "\nostrell: error: hung up\n"},
    {SIGQUIT, "\nostrell: error: quit\n"},
  };
  for (const auto& c : cases) {
    const auto ended = in_child([&] {
      ::kill(::getpid(), c.signal_number);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      _exit(0);
    });
    EXPECT_EQ(ended.status, 128 + c.signal_number) << c.err;
    EXPECT_EQ(ended.err, c.err);
  }
}

TEST(Interrupt, FirstUnwindsSecondEndsNamingWhatIsLeft)
{
  const auto first_only = in_child([] {
    interrupt::CleanupScope scope;
    interrupt::set_left_behind("shop_web, shop_db");
    ::kill(::getpid(), SIGTERM);
    wait_until_requested();
    // The waits end early and the code unwinds to its clean-up.
    const bool slept = interrupt::sleep_for(std::chrono::seconds(5));
    _exit(interrupt::requested() && !slept ? 7 : 1);
  });
  EXPECT_EQ(first_only.status, 7);
  EXPECT_EQ(first_only.err, "");

  const auto twice = in_child([] {
    interrupt::CleanupScope scope;
    interrupt::set_left_behind("shop_web, shop_db");
    ::kill(::getpid(), SIGINT);
    wait_until_requested();
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(0);
  });
  EXPECT_EQ(twice.status, 130);
  EXPECT_EQ(twice.err, "\nostrell: error: interrupted; left stopped: shop_web, shop_db\n");
}

TEST(Interrupt, FirstIsPassedToTheRunningChild)
{
  const auto ended = in_child([] {
    interrupt::CleanupScope scope;
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1)); // time for sh to set its trap
      ::kill(::getpid(), SIGINT);
    }).detach();
    ProcessOptions options;
    options.forward_interrupt = true;
    // A child that turns SIGINT into its own exit status.
    const auto result = run_process({"sh", "-c", "trap 'exit 42' INT; sleep 10 >/dev/null 2>&1 & wait"}, options);
    _exit(result.status == 42 && interrupt::requested() ? 0 : 1);
  });
  EXPECT_EQ(ended.status, 0) << ended.err;
}

TEST(Interrupt, FirstEndsARequestThatWaitsForAnAnswer)
{
  const auto ended = in_child([] {
    const testing_support::SilentServer server;
    interrupt::CleanupScope scope;
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::kill(::getpid(), SIGHUP);
    }).detach();
    try {
      http::request(http::Options{}, "GET", server.address() + "/");
      _exit(1);
    } catch (const Interrupted& e) {
      _exit(e.signal_number() == SIGHUP ? 0 : 2);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(3); // the deadline ended it, not the signal
    }
  });
  EXPECT_EQ(ended.status, 0) << ended.err;
}
