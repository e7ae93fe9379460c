// Stop phase benchmark on the real swarm: a stack of 8 services, each taking about 2 s to
// stop. Prints the stop phase's wall time against the slowest single service's stop time
// (the goal is a ratio of at most 1.2) and the engine requests per second it caused.
#include "engine/connection.hpp"
#include "engine/inventory.hpp"
#include "engine/stop.hpp"
#include "support/support.hpp"
#include "terminal/progress.hpp"
#include "terminal/tty.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <sstream>

using namespace ostrell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int service_count = 8;

double seconds_since(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Brings the named services back to the one replica the compose text gives them, then waits for
// the whole stack to converge, so that the next measurement starts from running services. Both
// calls come after the clock was read, so none of this counts as stop time.
void restart(const engine::Connection& connection, const std::vector<std::string>& services,
             const testing_support::Stack& stack)
{
  testing_support::StdoutCapture quiet;
  for (const auto& name : services) {
    engine::start_service(connection, name, {engine::RecordedScale::Kind::replicas, 1}, terminal::say);
  }
  stack.wait_converged();
}

} // namespace

int main()
{
  std::string compose = "version: \"3.8\"\nservices:\n";
  for (int i = 0; i < service_count; ++i) {
    // With no init in the container, sleep is its first process and has no handler for SIGTERM, so
    // the container lasts the full 2 s grace period until it is killed. This gives the services a
    // known and nearly equal stop time.
    compose += fmt::format("  s{}:\n    image: {}\n    command: [\"sleep\", \"100000\"]\n    stop_grace_period: 2s\n"
                           "    deploy:\n      replicas: 1\n",
                           i, testing_support::helper_image());
  }
  testing_support::Stack stack(testing_support::unique_name("ostrellbench"), compose);
  stack.wait_converged();
  const auto connection = testing_support::connect();
  const auto services = engine::get_stack_services(connection, stack.name());

  double slowest = 0;
  for (const auto& name : services) {
    // The inner block destroys the display and the capture before the clock is read, so their
    // teardown is part of the time here just as in the phase of all services below.
    const auto start = Clock::now();
    {
      testing_support::StdoutCapture quiet;
      terminal::ProgressDisplay progress(terminal::Style{});
      engine::stop_stack_services_async(connection, {name}, {to_label(current_run("")), {}, {}}, progress);
    }
    slowest = std::max(slowest, seconds_since(start));
    restart(connection, {name}, stack);
  }

  const auto requests_before = engine::request_count();
  const auto start = Clock::now();
  {
    testing_support::StdoutCapture quiet;
    terminal::ProgressDisplay progress(terminal::Style{});
    engine::stop_stack_services_async(connection, services, {to_label(current_run("")), {}, {}}, progress);
  }
  const double phase = seconds_since(start);
  // Taken before the restart, so that bringing the services back adds nothing to the difference.
  const auto requests = engine::request_count() - requests_before;
  restart(connection, services, stack);

  // With a slowest stop of 2.50 s, a phase of 2.75 s and 55 requests, this prints a ratio of 1.10
  // and 20.0 requests per second.
  std::cout << fmt::format("services: {}\nslowest single service stop: {:.2f} s\nstop phase of all: {:.2f} s\n"
                           "ratio: {:.2f} (goal <= 1.2)\nengine requests: {} ({:.1f} per second)\n",
                           services.size(), slowest, phase, phase / slowest, requests, requests / phase);
  return 0;
}
