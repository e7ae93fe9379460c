#include "host/job_host.hpp"

#include "archive/store.hpp"
#include "host/exchange.hpp"
#include "host/scripts.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace ostrell::host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a job may take to start on its node.
constexpr std::chrono::minutes START_PATIENCE{2};

// Where the job sees the exchange folder.
constexpr const char* JOB_MOUNT = "/ostrell-job";

// How long a job that runs may stay silent (its beat unchanged) before its node counts as lost.
constexpr std::chrono::seconds JOB_SILENCE{60};

// How often the run asks the manager whether the job's node is still there.
constexpr std::chrono::seconds NODE_CHECK_EVERY{3};

// The files of a job in the exchange folder, "{id}{ending}".
constexpr const char* GO = ".go";                 // the run's go marker: the job runs only while it is there
constexpr const char* BEAT = ".beat";             // a count that grows every 5 s while the job runs
constexpr const char* OUT = ".out";               // the job's standard output
constexpr const char* ERR = ".err";               // its standard error
constexpr const char* STATUS = ".status";         // its exit status, once it has ended
constexpr const char* STATUS_NEW = ".status.new"; // the status while it is written
constexpr const char* EXCHANGE_FILES[] = {GO, OUT, ERR, STATUS, STATUS_NEW, BEAT};

// Runs the helper's command only while the run's go marker is there, its output and exit
// status into the exchange folder, with a beat while it runs (job.sh); handed the folder
// and the files' endings.
const std::string JOB_WRAPPER = host::script({{"d", JOB_MOUNT},
                                              {"GO", GO},
                                              {"BEAT", BEAT},
                                              {"OUT", OUT},
                                              {"ERR", ERR},
                                              {"STATUS", STATUS},
                                              {"STATUS_NEW", STATUS_NEW}},
                                             {host::JOB_SH});

// A job and the files and secret that go with it, removed on every path.
class Job {
public:
  Job(const JobContext& context, fs::path folder) : context_(context), folder_(std::move(folder)), id_(random_hex_id()) {}
  ~Job()
  {
    // The secret only once the job that uses it is gone, but also when its removal failed.
    for (const auto& failure : engine::remove_job_and_secret(context_.connection, service_, secret_)) {
      spdlog::warn("Helper job {}: {}.", name(), failure);
    }
    std::error_code ignored;
    for (const char* end : EXCHANGE_FILES) {
      fs::remove(folder_ / (id_ + end), ignored);
    }
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  std::string name() const { return "ostrell-job-" + id_; }
  fs::path file(const char* end) const { return folder_ / (id_ + end); }

  // `data_root`: the node engine's data root, when known ("" otherwise).
  void start(const engine::SwarmMember& node, const archive::HelperCall& parts, const std::optional<std::string>& input,
             const std::string& data_root)
  {
    write_file_atomically(file(GO).string(), "", {0600, false});
    engine::Job job = job_from(parts, name(), node.id, context_.run, data_root);
    job.mounts.push_back({folder_.string(), JOB_MOUNT, false, true});
    job.command.insert(job.command.begin(), {"sh", "-c", JOB_WRAPPER, "job", id_});
    if ((parts.input || parts.identity) && input) {
      secret_ = engine::create_secret(context_.connection, name(), *input, job.run_label);
      job.secret_id = secret_;
      job.secret_name = name();
      job.secret_file = id_;
    }
    service_ = engine::create_job(context_.connection, job);
  }

  const std::string& service() const { return service_; }
  // Whether the job has written its exit status.
  bool reported() const
  {
    try {
      const auto status = read_exchange_file(file(STATUS));
      return status && !status->empty() && status->back() == '\n';
    } catch (const Error&) {
      return true; // not the job's: reading it afterwards says so
    }
  }
  // The job's last beat ("" before the first).
  std::string beat() const
  {
    try {
      return read_exchange_file(file(BEAT)).value_or("");
    } catch (const Error&) {
      return "";
    }
  }
  // Takes the go marker away: a job that has not started yet does nothing when it does.
  void withdraw() const
  {
    std::error_code ignored;
    fs::remove(file(GO), ignored);
  }

private:
  const JobContext& context_;
  fs::path folder_;
  std::string id_;
  std::string service_;
  std::string secret_;
};

} // namespace

void NodeLedger::remember_data_root(const std::string& node, const std::string& out)
{
  const auto first = out.find('\n');
  std::string root = first == std::string::npos ? "" : out.substr(first + 1);
  while (!root.empty() && (root.back() == '\n' || root.back() == '/')) {
    root.pop_back();
  }
  const bool plain = root.starts_with('/') && root.find_first_of(",:\n\\") == std::string::npos &&
                     root.find("/../") == std::string::npos;
  const std::lock_guard lock(mutex_);
  if (plain) {
    data_roots_[node] = root;
  }
}

std::string NodeLedger::data_root(const std::string& node) const
{
  const std::lock_guard lock(mutex_);
  const auto found = data_roots_.find(node);
  return found == data_roots_.end() ? "" : found->second;
}

void NodeLedger::used(const std::string& node)
{
  const std::lock_guard lock(mutex_);
  used_.insert(node);
}

std::set<std::string> NodeLedger::used_nodes() const
{
  const std::lock_guard lock(mutex_);
  return used_;
}

std::optional<bool> NodeLedger::presence(const std::string& node, const std::string& volume) const
{
  const std::lock_guard lock(mutex_);
  const auto found = presence_.find({node, volume});
  if (found == presence_.end()) {
    return std::nullopt; // not asked yet
  }
  return found->second;
}

void NodeLedger::remember_presence(const std::string& node, const std::string& volume, bool present)
{
  const std::lock_guard lock(mutex_);
  presence_[{node, volume}] = present;
}

std::optional<std::optional<std::string>> NodeLedger::refusal(const std::string& node) const
{
  const std::lock_guard lock(mutex_);
  const auto found = refusals_.find(node);
  if (found == refusals_.end()) {
    return std::nullopt; // not asked yet
  }
  return std::optional<std::optional<std::string>>(std::in_place, found->second);
}

void NodeLedger::remember_refusal(const std::string& node, const std::optional<std::string>& why)
{
  const std::lock_guard lock(mutex_);
  refusals_[node] = why;
}

RemoteResult JobHost::run_unlogged(const archive::HelperCall& parts, const archive::Tick& tick,
                                   const archive::Execution& how) const
{
  const engine::SwarmMember& node = *node_;
  Job job(context_, exchange_folder(context_.backup_root));
  const auto started = Clock::now();
  auto next_tick = started + std::chrono::seconds(1);
  bool cancelled = false;
  bool seen = false; // a new job has no task for a moment
  bool started_there = false;
  bool late = false; // cancelled because it did not start in time
  std::optional<Clock::time_point> cancelled_at;
  std::string lost;  // why the job's node counts as lost, when it does
  std::string beat;  // the job's last beat, and when it changed
  auto beat_changed = started;
  auto node_checked = started;
  engine::JobState state;
  const auto cancel = [&] {
    job.withdraw();
    try {
      engine::cancel_job(context_.connection, job.service());
    } catch (const Interrupted&) {
      engine::cancel_job(context_.connection, job.service());
    } catch (const Error& e) {
      if (lost.empty()) {
        throw;
      }
      spdlog::warn("The helper job {} on node {} could not be cancelled: {}", job.name(), engine::display_name(node),
                   e.what());
    }
    cancelled = true;
    cancelled_at = Clock::now();
  };
  {
    // Its creation and its end are the run's to see through, interrupt or not.
    ledger_.used(node.id);
    job.start(node, parts, archive::call_input(parts, how.secret, how.identity), ledger_.data_root(node.id));
    for (;;) {
      try {
        state = engine::job_state(context_.connection, job.service());
      } catch (const Interrupted&) {
        continue; // asked again at once: the interrupt is seen below
      } catch (const Unavailable&) {
        // The manager is away for a moment: the job goes on; ask again.
      }
      seen = seen || state.any;
      started_there = started_there || state.running || state.ended;
      // The job's own word ends the wait, whatever the manager says of a task on a node that
      // has gone meanwhile.
      if (job.reported()) {
        break;
      }
      if (!cancelled && !started_there && Clock::now() - started > START_PATIENCE) {
        // A node that went away, or one that cannot take the task: no helper will come.
        cancel();
        late = true;
      }
      // A cancelled job's task leaves the list; so does one that ended, after a while. One
      // on a node that is lost, or that an interrupt cancelled, is not waited for long.
      if (state.ended || (cancelled && !state.running) || (seen && !state.any) ||
          (cancelled_at && (!lost.empty() || Clock::now() - *cancelled_at > std::chrono::seconds(10)))) {
        break;
      }
      if (!cancelled && lost.empty()) {
        if (const std::string now = job.beat(); now != beat) {
          beat = now;
          beat_changed = Clock::now();
        } else if (!beat.empty() && Clock::now() - beat_changed > JOB_SILENCE) {
          lost = fmt::format("no word from the job on node {} for {} s", engine::display_name(node), JOB_SILENCE.count());
        }
        if (lost.empty() && Clock::now() - node_checked >= NODE_CHECK_EVERY) {
          node_checked = Clock::now();
          try {
            if (!engine::node_ready(context_.connection, node.id)) {
              lost = fmt::format("node {} went down during the job (the managers lost it)", engine::display_name(node));
            }
          } catch (const Interrupted&) {
          } catch (const Error&) {
            // The manager is away for a moment: asked again at the next check.
          }
        }
        if (!lost.empty()) {
          context_.say(fmt::format("The helper on node {} is given up: {}.", engine::display_name(node), lost));
          cancel();
          continue;
        }
      }
      if (!cancelled && !how.after_interrupt && interrupt::requested()) {
        cancel();
      }
      if (tick && Clock::now() >= next_tick) {
        tick(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started));
        next_tick += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  if (how.on_end) {
    how.on_end();
  }
  ProcessResult result;
  bool reported = false; // the job wrote its exit status
  try {
    const std::string status = read_exchange_file(job.file(STATUS)).value_or("");
    reported = !status.empty() && status.find_first_not_of("0123456789\n") == std::string::npos;
    if (reported) {
      result.status = std::stoi(status);
      result.out = read_exchange_file(job.file(OUT)).value_or("");
      result.err = read_exchange_file(job.file(ERR)).value_or("");
    }
  } catch (const Error& e) {
    // Not what the job writes there: nothing of it is taken for the job's word.
    return {{125, "", e.what()}, false};
  }
  if (!reported) {
    // No word from the job: it never ran its command (rejected, cancelled, a backup root
    // that is another folder there), whatever exit code the task reports.
    result.status = 125;
    result.err = !lost.empty() ? lost
               : late ? fmt::format("the job did not start on node {} within {} minutes ({}{})", engine::display_name(node),
                                    START_PATIENCE.count(), state.state.empty() ? "no task" : state.state,
                                    state.error.empty() ? "" : ": " + state.error)
               : cancelled ? "cancelled"
                           : fmt::format("the job on node {} ended ({}{}) without running its command{}", engine::display_name(node),
                                         state.state.empty() ? "no task" : state.state,
                                         state.error.empty() ? "" : ": " + state.error,
                                         state.state == "complete"
                                             ? " (is the backup root the same shared folder on that node?)"
                                             : "");
  }
  return {result, cancelled && !late && lost.empty()};
}

bool JobHost::run(const archive::HelperCall& helper, const std::string& action_name, const archive::Tick& tick,
                  const archive::Execution& how) const
{
  const archive::CommandLine command = archive::render(helper);
  spdlog::info("Executing {} command on node {}: {}", action_name, engine::display_name(*node_),
               archive::joined_form(archive::mask_command(command)));
  const RemoteResult ended = run_unlogged(helper, tick, how);
  return archive::report_outcome(command, action_name, ended.result, how, ended.interrupted);
}

std::optional<bool> JobHost::has_volume(const std::string& volume) const
{
  const engine::SwarmMember& node = *node_;
  if (ledger_.data_root(node.id).empty()) {
    return std::nullopt;
  }
  const std::string name = archive::volume_of(volume);
  if (const auto known = ledger_.presence(node.id, name)) {
    return known;
  }
  std::string out;
  archive::Execution how;
  how.output = &out;
  // Read-only, so that the job binds the volume's folder: a missing one fails it at once.
  const archive::HelperCall probe{{{name, "/volume", true}}, context_.image, {"sh", "-c", host::VOLUME_CHECK_SH}, false, false};
  const bool present = run(probe, "Volume Check", {}, how) && out.find("present") != std::string::npos;
  ledger_.remember_presence(node.id, name, present);
  return present;
}

std::optional<std::string> JobHost::refusal() const
{
  const engine::SwarmMember& node = *node_;
  if (const auto known = ledger_.refusal(node.id)) {
    return *known;
  }
  std::optional<std::string> why;
  if (!node.ready) {
    why = fmt::format("node {} is not ready", engine::display_name(node));
  } else if (!node.active) {
    why = fmt::format("node {} is not active (drained or paused): no job can run there", engine::display_name(node));
  } else {
    std::string out;
    archive::Execution how;
    how.output = &out;
    // The job also says where its engine keeps its data (from its own overlay mount).
    const archive::HelperCall probe{{}, context_.image, {"sh", "-c", host::NODE_CHECK_SH}, false, false};
    if (!run(probe, "Node Check", {}, how) || out.find("ready") == std::string::npos) {
      why = fmt::format("a helper job on node {} did not run (is the image {} there, and the backup root {} the same "
                        "shared folder?)",
                        engine::display_name(node), context_.image, context_.backup_root);
    } else {
      ledger_.remember_data_root(node.id, out);
    }
  }
  ledger_.remember_refusal(node.id, why);
  return why;
}

engine::Job job_from(const archive::HelperCall& parts, const std::string& name, const std::string& node,
                     const RunId& run, const std::string& data_root)
{
  engine::Job job;
  job.name = name;
  job.node = node;
  job.image = parts.image;
  job.run_label = to_label(run);
  for (const auto& mount : parts.mounts) {
    const bool bind = !mount.source.empty() && mount.source[0] == '/';
    if (!bind && mount.read_only && !data_root.empty()) {
      // A volume that is only read is bound by its folder: a missing one fails the job at once
      // instead of being made empty, and the container the engine keeps after the job does
      // not hold the volume.
      job.mounts.push_back({data_root + "/volumes/" + mount.source + "/_data", mount.target, true, true});
    } else {
      job.mounts.push_back({mount.source, mount.target, mount.read_only, bind});
    }
  }
  job.command = parts.args;
  return job;
}

} // namespace ostrell::host
