// Stopping and restarting services on the real swarm.
#include "engine/claim.hpp"
#include "engine/connection.hpp"
#include "engine/inventory.hpp"
#include "engine/recovery.hpp"
#include "engine/services.hpp"
#include "engine/stop.hpp"
#include "terminal/progress.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using namespace ostrell;
using testing_support::Stack;
using testing_support::StdoutCapture;

namespace {

// Builds a stack with one service for each case the tests need: `web` with three tasks and two
// volumes, `slow` with a longer grace period, `idle` already at 0 and without mounts, and
// `everywhere` in global mode, which has no replica count to change.
std::string compose(const std::string& image)
{
  auto service = [&](const std::string& name, const std::string& deploy, const std::string& grace,
                     const std::string& volumes) {
    // The deploy and volumes pieces come with their own indentation, since YAML nests by it: six
    // spaces put a line under `deploy:`. The grace period is how long a task may take to end
    // before it is killed, so `slow` can stay up for 4 seconds after a stop.
    return "  " + name + ":\n    image: " + image + "\n    command: [\"sleep\", \"100000\"]\n    stop_grace_period: " +
           grace + "\n    deploy:\n" + deploy + volumes;
  };
  return "version: \"3.8\"\nservices:\n" +
         service("web", "      replicas: 3\n", "1s", "    volumes:\n      - data:/data\n      - logs:/logs\n") +
         service("slow", "      replicas: 1\n", "4s", "    volumes:\n      - data:/data\n") +
         service("idle", "      replicas: 0\n", "1s", "") + service("everywhere", "      mode: global\n", "1s", "") +
         "volumes:\n  data:\n  logs:\n";
}

// All tests share one deployed stack, so a test that scales a service down has to bring it back
// and wait for it before it ends. The connection and the mark are made anew for each test.
class StopAndRestart : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The unique name keeps the services apart from those of another run on the same swarm.
    stack_ = new Stack(testing_support::unique_name("ostrellstop"), compose(testing_support::helper_image()));
    stack_->wait_converged();
  }
  static void TearDownTestSuite()
  {
    // If the deployment threw, the pointer is still null and this does nothing.
    delete stack_;
  }
  static std::string service(const std::string& name) { return stack_->name() + "_" + name; }
  static Stack* stack_;
  engine::Connection connection = testing_support::connect();
  // This test process, as the labels of the services it stops name it.
  engine::StopMark mark{to_label(current_run("")), {}, {}};
};

Stack* StopAndRestart::stack_ = nullptr;

} // namespace

TEST_F(StopAndRestart, InventoryOfTheStack)
{
  auto services = engine::get_stack_services(connection, stack_->name());
  // The services are sorted before the comparison, so their order of arrival does not matter; the
  // volumes below are compared in the order they are returned.
  std::sort(services.begin(), services.end());
  EXPECT_EQ(services, (std::vector<std::string>{service("everywhere"), service("idle"), service("slow"), service("web")}));
  EXPECT_EQ(engine::get_stack_volumes(connection, stack_->name()),
            (std::vector<std::string>{stack_->name() + "_data", stack_->name() + "_logs"}));
  // An unknown stack gives empty lists, while an unknown service makes get_service_scale throw.
  EXPECT_TRUE(engine::get_stack_services(connection, stack_->name() + "_none").empty());
  EXPECT_TRUE(engine::get_stack_volumes(connection, stack_->name() + "_none").empty());

  using K = engine::RecordedScale::Kind;
  EXPECT_EQ(engine::get_service_scale(connection, service("web")), (engine::RecordedScale{K::replicas, 3}));
  // A replicated service at 0 and a global one carry the same number, so the kind is what tells
  // them apart.
  EXPECT_EQ(engine::get_service_scale(connection, service("idle")), (engine::RecordedScale{K::replicas, 0}));
  EXPECT_EQ(engine::get_service_scale(connection, service("everywhere")), (engine::RecordedScale{K::global, 0}));
  EXPECT_THROW(engine::get_service_scale(connection, service("missing")), NotFound);

  // The records cover the whole swarm, so other stacks may appear among them. The flag makes sure
  // that `web` was seen; without it the loop would also pass on an empty list.
  bool web_found = false;
  for (const auto& record : engine::get_services_using_volumes(connection)) {
    EXPECT_NE(record.service_name, service("idle")) << "a service without mounts has no record";
    if (record.service_name == service("web")) {
      web_found = true;
      ASSERT_EQ(record.mounts.size(), 2u);
      EXPECT_EQ(record.mounts[0].source, stack_->name() + "_data");
      EXPECT_EQ(record.mounts[0].type, "volume");
    }
  }
  EXPECT_TRUE(web_found);
}

TEST_F(StopAndRestart, ConcurrentStopAndRestartToRecordedScales)
{
  stack_->wait_converged();
  const std::vector<std::string> services{service("web"), service("slow"), service("idle"), service("everywhere")};
  // Has to be filled before the stop: afterwards the services report 0 and the scale to go back to
  // could no longer be read from them.
  std::map<std::string, engine::RecordedScale> scales;
  for (const auto& name : services) {
    scales[name] = engine::get_service_scale(connection, name);
  }
  std::string printed;
  {
    // The capture lives in a block of its own, so it has ended before the checks run. It is made
    // before the display and so also outlives it.
    StdoutCapture out;
    terminal::ProgressDisplay progress(terminal::Style{}); // standard output is no terminal here
    engine::stop_stack_services_async(connection, services, mark, progress);
    printed = out.text();
  }
  // Without a terminal each row prints a line per state change.
  EXPECT_NE(printed.find(service("web") + ": stopping\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(service("web") + " stopped\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(service("slow") + " stopped\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(service("idle") + " stopped\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(service("idle") + ": stopping"), std::string::npos) << "already at 0: straight to stopped";
  EXPECT_NE(printed.find(service("everywhere") + ": stays running (global service)\n"), std::string::npos) << printed;
  EXPECT_EQ(testing_support::running_tasks(service("web")), 0);
  EXPECT_EQ(testing_support::running_tasks(service("slow")), 0);
  EXPECT_EQ(testing_support::service_replicas(service("web")), "0");
  // At least one and not exactly one, since a global service runs a task on each node that suits
  // it.
  EXPECT_GE(testing_support::running_tasks(service("everywhere")), 1) << "a global service is left running";

  {
    StdoutCapture out;
    for (const auto& name : services) {
      // These calls run one after another, so the whole text can be compared, order included. A
      // service recorded at 0 goes through the same path and gets the same message as the others.
      engine::start_service(connection, name, scales[name], terminal::say);
    }
    printed = out.text();
  }
  EXPECT_EQ(printed, "Service '" + service("web") + "' scaled to 3 (tasks started).\n" + "Service '" + service("slow") +
                         "' scaled to 1 (tasks started).\n" + "Service '" + service("idle") +
                         "' scaled to 0 (tasks started).\n" + "Service '" + service("everywhere") +
                         "' runs in global mode; it was left as it is.\n");
  EXPECT_EQ(testing_support::service_replicas(service("web")), "3");
  EXPECT_EQ(testing_support::service_replicas(service("idle")), "0");
  // The replica count is part of the definition and can be read at once; the number of running
  // tasks is compared only after the stack has settled.
  stack_->wait_converged();
  EXPECT_EQ(testing_support::running_tasks(service("web")), 3);

  StdoutCapture out;
  // A service that is gone is reported as a line and not thrown, so a caller that restarts several
  // can go on with the next.
  engine::start_service(connection, service("missing"), scales[service("web")], terminal::say);
  EXPECT_EQ(out.text(), "Service '" + service("missing") + "' not found.\n");
}

TEST_F(StopAndRestart, ConcurrentStopFailsOnAMissingService)
{
  StdoutCapture out;
  terminal::ProgressDisplay progress(terminal::Style{});
  // The concurrent stop throws for a missing service, unlike stop_service, which prints a line.
  // The other service named here is already at 0, so nothing has to be restored after the failure.
  EXPECT_THROW(engine::stop_stack_services_async(connection, {service("idle"), service("missing")}, mark, progress),
               NotFound);
  terminal::ProgressDisplay empty(terminal::Style{});
  // No services means nothing to wait for, and the call returns.
  EXPECT_NO_THROW(engine::stop_stack_services_async(connection, {}, mark, empty));
}

TEST_F(StopAndRestart, StopServicePrintsItsWaits)
{
  stack_->wait_converged();
  std::string printed;
  {
    StdoutCapture out;
    engine::stop_service(connection, service("slow"), mark, terminal::say);
    engine::stop_service(connection, service("missing"), mark, terminal::say);
    engine::stop_service(connection, service("everywhere"), mark, terminal::say);
    printed = out.text();
  }
  // Only the first wait line is certain. How many follow depends on how fast the task ends, so the
  // rest is searched for from the line that says all tasks have stopped.
  const std::string head = "Stopping service " + service("slow") + "\nWaiting... 1 tasks still running\n";
  EXPECT_EQ(printed.rfind(head, 0), 0u) << printed;
  EXPECT_NE(printed.find("All tasks for service '" + service("slow") + "' have stopped.\nStopping service " +
                         service("missing") + "\nService '" + service("missing") + "' not found.\nStopping service " +
                         service("everywhere") + "\nService '" + service("everywhere") +
                         "' is not in replicated mode; it was left running.\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(testing_support::running_tasks(service("slow")), 0);
  StdoutCapture out;
  // The other tests share the stack and expect `slow` at 1 again.
  engine::start_service(connection, service("slow"), {engine::RecordedScale::Kind::replicas, 1}, terminal::say);
  stack_->wait_converged();
}

// The start-up recovery scales back only what a run that has ended left at 0: a service held
// by a run that still goes on this node (said nothing of: that run brings it back) keeps its
// scale and its labels; one held by a run on another node is brought back, since the run that
// recovers holds the swarm's claim and a run without it starts no work.
TEST_F(StopAndRestart, RecoveryLeavesAloneWhatALiveRunHolds)
{
  // Carries this node's id, so the runs copied from it below count as runs on this node.
  const RunId self = current_run(engine::swarm_node(connection).id);
  RunId live = self; // the process that started this test still goes
  // The parent process outlives the test, and with its real start time the label names a process
  // that can be found running.
  live.pid = ::getppid();
  live.start = process_start(live.pid).value();
  RunId elsewhere = live;
  // Same process id and start time as the live run: only the node differs, so the node alone
  // decides the outcome.
  elsewhere.node = "anothernodeid0000000000000";
  RunId ended = live; // the same pid, but not the process that started then
  // A process id can be used again, so the start time is compared as well; one step off and the
  // label no longer names the running process.
  ended.start += 1;
  // `line` is what the recovery must say. Empty means that the service is not mentioned at all, as
  // for the live run.
  struct Case {
    const char* name;
    RunId holder;
    bool scaled_back;
    std::string line;
  } cases[] = {
      {"a run that still goes", live, false, ""},
      {"a run on another node", elsewhere, true, "that has ended; scaled back to 3."},
      {"a run that has ended", ended, true, "that has ended; scaled back to 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from three running tasks, brought back either by the recovery or by the end
    // of the case before.
    stack_->wait_converged();
    {
      StdoutCapture out;
      engine::stop_service(connection, service("web"), {to_label(live), {}, {}}, terminal::say);
    }
    // Stopped in a live run's name and only then handed to the holder: a start of ostrell elsewhere on this swarm
    // (another suite's, a guardian's) never scales it back while the stop waits for its tasks.
    if (to_label(c.holder) != to_label(live)) {
      engine::update_definition(connection, engine::inspect_service(connection, service("web")), [&](engine::Json& spec) {
        // Only the holder changes; whatever else the stop wrote stays, and the recovery still
        // finds the 3 to scale back to.
        spec["Labels"][engine::STOPPED_BY_LABEL] = to_label(c.holder);
      });
    }
    std::string said;
    engine::recover(connection, self, [&](const std::string& line) { said += line + "\n"; });
    const auto held = engine::held_services(connection);
    // Read after the recovery: a service that was brought back must be free of its hold, and one
    // left alone must still have it.
    const bool still_held = std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.name == service("web"); });
    EXPECT_EQ(testing_support::service_replicas(service("web")), c.scaled_back ? "3" : "0");
    EXPECT_EQ(still_held, !c.scaled_back);
    EXPECT_EQ(said.find(service("web")) != std::string::npos, !c.line.empty()) << said;
    // An empty text is found in any string, so for the live run it is the check above that proves
    // the silence.
    EXPECT_NE(said.find(c.line), std::string::npos) << said;
    // Only the live run's case leaves the service at 0, so the test itself brings it back for the
    // next one.
    if (still_held) {
      StdoutCapture out;
      engine::start_service(connection, service("web"), {engine::RecordedScale::Kind::replicas, 3}, terminal::say);
    }
  }
  stack_->wait_converged();
}
