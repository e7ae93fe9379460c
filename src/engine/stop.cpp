#include "engine/stop.hpp"

#include "engine/services.hpp"
#include "engine/tasks.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/worker_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ostrell::engine {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_pause = std::chrono::milliseconds(150);
constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr size_t max_workers = 16;

// The tasks of `tasks` (a GET /tasks answer) but those on a node the managers see down: such a
// task stays "running" in their list for as long as its node is away, and its node can be
// reached by nothing the run does (its volume's helpers fail there, naming the node).
Json on_live_nodes(const Connection& docker_client, const Json& tasks)
{
  if (!tasks.is_array() || tasks.empty()) {
    return tasks;
  }
  std::set<std::string> away;
  for (const auto& node : request(docker_client, "GET", "/nodes")) {
    if (node.value("Status", Json::object()).value("State", "") != "ready") {
      away.insert(node.value("ID", ""));
    }
  }
  Json kept = Json::array();
  for (const auto& task : tasks) {
    if (!away.count(task.value("NodeID", ""))) {
      kept.push_back(task);
    }
  }
  return kept;
}

// What a worker hands back to the coordinating thread.
struct Completion {
  size_t task = 0;
  Json result;
  std::exception_ptr failure;
};

// Completions from the workers, taken in order by the coordinating thread.
class Mailbox {
public:
  void put(Completion completion)
  {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(completion));
    }
    ready_.notify_one();
  }
  std::optional<Completion> take(Clock::time_point deadline)
  {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
      return std::nullopt;
    }
    Completion completion = std::move(queue_.front());
    queue_.pop_front();
    return completion;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Completion> queue_;
};

// The stop task of one service: lookup, update to 0 replicas, then polls until no task runs.
struct StopTask {
  enum class Phase { lookup, update, poll, pause, done };
  std::string service;
  size_t row = 0;
  int step = 0;
  Phase phase = Phase::lookup;
  Clock::time_point wake;
};

// The stop of a stack's services under way: the stop tasks, the workers that run their engine
// requests, and what came back. All but the requests runs on the thread that calls run().
class StackStop {
public:
  StackStop(const Connection& docker_client, const StopMark& mark, ProgressRows& progress,
            std::vector<StopTask>& tasks)
      : docker_client_(docker_client), mark_(mark), progress_(progress), tasks_(tasks),
        pool_(std::min(std::max<size_t>(tasks.size(), 1), max_workers))
  {
  }

  // Looks every service up and moves the tasks on until all are done; the first failure (or an
  // interrupt) cancels the rest and is handed back once the requests under way have ended.
  std::exception_ptr run()
  {
    for (size_t i = 0; i < tasks_.size(); ++i) {
      submit(i, [&docker_client = docker_client_, name = tasks_[i].service] {
        return inspect_service(docker_client, name);
      });
    }
    while (in_flight_ > 0 || (!cancelled_ && pausing())) {
      if (auto done = mailbox_.take(next_deadline())) {
        receive(*done);
      }
      if (!cancelled_ && interrupt::requested()) {
        failure_ = std::make_exception_ptr(Interrupted(interrupt::signal_number()));
        cancelled_ = true;
      }
      if (!cancelled_) {
        wake_paused();
      }
      progress_.refresh();
    }
    return failure_;
  }

private:
  // Runs one blocking engine request on a worker; its completion comes back through the mailbox.
  void submit(size_t index, std::function<Json()> request)
  {
    ++in_flight_;
    pool_.post([&mailbox = mailbox_, index, request = std::move(request)] {
      Completion done{index, nullptr, nullptr};
      try {
        done.result = request();
      } catch (...) {
        done.failure = std::current_exception();
      }
      mailbox.put(std::move(done));
    });
  }

  void poll(size_t index)
  {
    tasks_[index].phase = StopTask::Phase::poll;
    submit(index, [&docker_client = docker_client_, name = tasks_[index].service] {
      const Json service = inspect_service(docker_client, name);
      return on_live_nodes(docker_client, list_tasks(docker_client, service.at("ID").get<std::string>()));
    });
  }

  // Moves a task on with the answer to its last request; runs on this thread only.
  void advance(size_t index, const Json& answer)
  {
    StopTask& task = tasks_[index];
    ProgressRow row = progress_.row(task.row);
    switch (task.phase) {
    case StopTask::Phase::lookup:
      if (!is_replicated(answer)) {
        row.standing = STAYS_RUNNING;
        progress_.update(task.row, row);
        task.phase = StopTask::Phase::done;
        return;
      }
      task.phase = StopTask::Phase::update;
      submit(index, [&docker_client = docker_client_, &mark = mark_, answer, home = mark_.home_of(task.service)] {
        stop_replicas(docker_client, answer, mark.stopped_by, home);
        return Json();
      });
      return;
    case StopTask::Phase::update:
      if (mark_.scaled_down) {
        mark_.scaled_down(task.service);
      }
      task.step = 0;
      poll(index);
      return;
    case StopTask::Phase::poll:
      if (count_tasks(answer, {"running"}) == 0) {
        row.completed = 100;
        row.description = task.service + " stopped";
        row.colour = Colour::green;
        task.phase = StopTask::Phase::done;
      } else {
        task.step = std::min(task.step + 1, 100);
        row.completed = task.step;
        task.phase = StopTask::Phase::pause;
        task.wake = Clock::now() + poll_pause;
      }
      progress_.update(task.row, row);
      return;
    default:
      return;
    }
  }

  // Takes one completion: the first failure cancels the stop; after that the tasks only end.
  void receive(const Completion& done)
  {
    --in_flight_;
    if (done.failure && !failure_) {
      failure_ = done.failure;
      cancelled_ = true;
    }
    if (cancelled_) {
      end_cancelled(done);
    } else {
      advance(done.task, done.result);
    }
  }

  // Ends the task of a completion that came back once the stop was cancelled.
  void end_cancelled(const Completion& done)
  {
    StopTask& task = tasks_[done.task];
    // An update that was on its way may have scaled the service down all the same (a
    // request cut short too): it is named among those left at 0, should a second signal
    // end the program before the restarts.
    bool cut_short = false;
    try {
      if (done.failure) {
        std::rethrow_exception(done.failure);
      }
    } catch (const Interrupted&) {
      cut_short = true;
    } catch (...) {
    }
    if (task.phase == StopTask::Phase::update && (!done.failure || cut_short) && mark_.scaled_down) {
      mark_.scaled_down(task.service);
    }
    task.phase = StopTask::Phase::done;
  }

  bool pausing() const
  {
    return std::any_of(tasks_.begin(), tasks_.end(),
                       [](const StopTask& t) { return t.phase == StopTask::Phase::pause; });
  }

  // The next redraw, or the end of the first pause before it.
  Clock::time_point next_deadline() const
  {
    auto deadline = Clock::now() + redraw_interval;
    for (const auto& task : tasks_) {
      if (task.phase == StopTask::Phase::pause) {
        deadline = std::min(deadline, task.wake);
      }
    }
    return deadline;
  }

  // Polls again every task whose pause is over.
  void wake_paused()
  {
    const auto now = Clock::now();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].phase == StopTask::Phase::pause && tasks_[i].wake <= now) {
        poll(i);
      }
    }
  }

  const Connection& docker_client_;
  const StopMark& mark_;
  ProgressRows& progress_;
  std::vector<StopTask>& tasks_;
  Mailbox mailbox_;
  std::exception_ptr failure_;
  size_t in_flight_ = 0;
  bool cancelled_ = false;
  WorkerPool pool_; // the last member: its workers end before the mailbox they answer to
};

} // namespace

void stop_service(const Connection& docker_client, const std::string& service_name, const StopMark& mark,
                  const Say& say)
{
  say("Stopping service " + service_name);
  try {
    const Json service = inspect_service(docker_client, service_name);
    if (!is_replicated(service)) {
      say(fmt::format("Service '{}' is not in replicated mode; it was left running.", service_name));
      return;
    }
    stop_replicas(docker_client, service, mark.stopped_by, mark.home_of(service_name));
    if (mark.scaled_down) {
      mark.scaled_down(service_name);
    }
    const std::string id = service.at("ID").get<std::string>();
    for (;;) {
      const int running = count_tasks(on_live_nodes(docker_client, list_tasks(docker_client, id)), {"running", "starting"});
      if (running == 0) {
        break;
      }
      say(fmt::format("Waiting... {} tasks still running", running));
      if (!interrupt::sleep_for(std::chrono::seconds(2))) {
        throw Interrupted(interrupt::signal_number());
      }
    }
    say(fmt::format("All tasks for service '{}' have stopped.", service_name));
  } catch (const NotFound&) {
    say(fmt::format("Service '{}' not found.", service_name));
  }
}

void stop_stack_services_async(const Connection& docker_client, const std::vector<std::string>& services,
                               const StopMark& mark, ProgressRows& progress)
{
  progress.start();
  std::vector<StopTask> tasks;
  for (const auto& name : services) {
    StopTask task;
    task.service = name;
    task.row = progress.add_row(name);
    tasks.push_back(task);
  }
  progress.refresh(true);

  std::exception_ptr failure;
  {
    StackStop stop(docker_client, mark, progress, tasks);
    failure = stop.run();
  }
  progress.stop();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void start_service(const Connection& docker_client, const std::string& service_name, const RecordedScale& scale,
                   const Say& say, std::chrono::steady_clock::time_point patience_ends, const std::string& pin_node,
                   const std::string& pinned_by)
{
  if (scale.kind == RecordedScale::Kind::global) {
    say(fmt::format("Service '{}' runs in global mode; it was left as it is.", service_name));
    return;
  }
  if (scale.kind == RecordedScale::Kind::none) {
    say(fmt::format("Service '{}' has no recorded replica count; it was left as it is.", service_name));
    return;
  }
  auto pause = std::chrono::milliseconds(500);
  bool waiting = false;
  for (;;) {
    try {
      scale_service(docker_client, service_name, scale.replicas, pin_node, pinned_by);
      say(fmt::format("Service '{}' scaled to {} (tasks started).", service_name, scale.replicas));
      return;
    } catch (const NotFound&) {
      say(fmt::format("Service '{}' not found.", service_name));
      return;
    } catch (const Interrupted&) {
      // The first signal cut this request short; bringing the service back is the clean-up
      // that signal unwinds to, so it is sent again (a second signal ends the program).
      continue;
    } catch (const Unavailable& e) {
      if (Clock::now() + pause > patience_ends) {
        throw;
      }
      if (!waiting) {
        say(fmt::format("The engine does not answer ({}); trying again until it does...", e.what()));
        waiting = true;
      }
    }
    // Not cut short by the first interrupt: this is the clean-up it unwinds to.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(5000));
  }
}

} // namespace ostrell::engine
