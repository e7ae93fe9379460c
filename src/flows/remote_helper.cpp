#include "flows/remote_helper.hpp"

#include "archive/store.hpp"
#include "engine/job.hpp"
#include "engine/operations.hpp"
#include "host/scripts.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/identity.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell::flows {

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

std::mutex job_nodes_mutex;
std::set<std::string> job_nodes; // the nodes this run's jobs ran on, by id

std::mutex data_root_mutex;
std::map<std::string, std::string> data_roots; // node id to its engine's data root

// Keeps the data root the node check printed on its second line, when it is a plain
// absolute path.
void remember_data_root(const std::string& node, const std::string& out)
{
  const auto first = out.find('\n');
  std::string root = first == std::string::npos ? "" : out.substr(first + 1);
  while (!root.empty() && (root.back() == '\n' || root.back() == '/')) {
    root.pop_back();
  }
  const bool plain = root.starts_with('/') && root.find_first_of(",:\n\\") == std::string::npos &&
                     root.find("/../") == std::string::npos;
  const std::lock_guard lock(data_root_mutex);
  if (plain) {
    data_roots[node] = root;
  }
}

std::string data_root_of(const std::string& node)
{
  const std::lock_guard lock(data_root_mutex);
  const auto found = data_roots.find(node);
  return found == data_roots.end() ? "" : found->second;
}

// A job and the files and secret that go with it, removed on every path.
class Job {
public:
  Job(const Run& run, fs::path folder) : run_(run), folder_(std::move(folder)), id_(random_hex_id()) {}
  ~Job()
  {
    // The secret only once the job that uses it is gone, but also when its removal failed.
    for (const auto& failure : engine::remove_job_and_secret(run_.docker_client, service_, secret_)) {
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
  void start(const engine::SwarmMember& node, const archive::HelperParts& parts, const std::optional<std::string>& input,
             const std::string& data_root)
  {
    const int fd = ::open(file(GO).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw Error(fmt::format("cannot write {}: {}", file(GO).string(), std::strerror(errno)));
    }
    ::close(fd);
    engine::Job job;
    job.name = name();
    job.node = node.id;
    job.image = parts.image;
    job.run_label = to_label(run_.id);
    for (const auto& mount : parts.mounts) {
      const bool bind = !mount.source.empty() && mount.source[0] == '/';
      if (!bind && mount.read_only && !data_root.empty()) {
        // A volume that is only read is bound by its folder: a missing one fails the job at
        // once instead of being made empty, and the container the engine keeps after the job
        // does not hold the volume.
        job.mounts.push_back({data_root + "/volumes/" + mount.source + "/_data", mount.target, true, true});
      } else {
        job.mounts.push_back({mount.source, mount.target, mount.read_only, bind});
      }
    }
    job.mounts.push_back({folder_.string(), JOB_MOUNT, false, true});
    job.command = {"sh", "-c", JOB_WRAPPER, "job", id_};
    job.command.insert(job.command.end(), parts.args.begin(), parts.args.end());
    if (parts.input && input) {
      secret_ = engine::create_secret(run_.docker_client, name(), *input, job.run_label);
      job.secret_id = secret_;
      job.secret_name = name();
      job.secret_file = id_;
    }
    service_ = engine::create_job(run_.docker_client, job);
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
  const Run& run_;
  fs::path folder_;
  std::string id_;
  std::string service_;
  std::string secret_;
};

} // namespace

namespace {

// Where a volume's helpers run and where its services must come back.
struct Placement {
  std::optional<engine::SwarmMember> helper; // another node's; nothing: this node's
  std::optional<std::string> home;           // the node its services use; nothing: any
  std::string where;                         // its node's name on a swarm of several nodes, else ""
};

// The volume's placement, asked of the engine once per run: the first look-up comes before
// any stop, and once its services are at 0 their tasks leave the engine's list within seconds
// (and an engine that is away then must not fail a copy that needs nothing of it).
struct Placements {
  std::mutex mutex;
  std::map<std::string, Placement> known; // per volume, for the whole run
};

Placements& placements()
{
  static Placements all;
  return all;
}

// The member of `members` whose id is `node`; throws Error naming `volume` when there is none.
engine::SwarmMember member_of(const std::vector<engine::SwarmMember>& members, const std::string& node,
                              const std::string& volume)
{
  const auto member =
      std::find_if(members.begin(), members.end(), [&node](const engine::SwarmMember& m) { return m.id == node; });
  if (member == members.end()) {
    throw Error(fmt::format("volume '{}' lives on node {}, which is no longer in the swarm", volume, node.substr(0, 12)));
  }
  return *member;
}

Placement placement_of(const Run& run, const std::string& volume)
{
  auto& [mutex, known] = placements();
  const std::lock_guard lock(mutex);
  if (const auto found = known.find(volume); found != known.end()) {
    return found->second;
  }
  Placement placement;
  const auto members = engine::swarm_members(run.docker_client);
  if (const auto item = archive::split_item(volume); item.node) {
    // One copy of several, on the node its name says. Its services are not placed: a global
    // service runs on every node, and one that moved may come back on any node that keeps a
    // copy.
    const auto member = engine::member_of_label(members, *item.node);
    if (!member) {
      throw Error(fmt::format("the copy '{}' is of a node {} that the swarm does not have", volume, *item.node));
    }
    if (member->id != run.id.node) {
      placement.helper = *member;
    }
    placement.where = engine::node_label(members, *member);
  } else if (members.size() > 1) {
    const auto place = engine::locate_volume(run.docker_client, volume);
    if (!place.anywhere && place.nodes.size() > 1) {
      throw Error(fmt::format("volume '{}' has copies on several nodes", volume));
    }
    if (!place.anywhere) {
      placement.home = place.nodes.empty() ? run.id.node : *place.nodes.begin();
    }
    if (placement.home && *placement.home != run.id.node) {
      placement.helper = member_of(members, *placement.home, volume);
    }
    placement.where = "any node";
    for (const auto& member : members) {
      if (placement.home && member.id == *placement.home) {
        placement.where = engine::node_label(members, member);
      }
    }
  }
  known[volume] = placement;
  return placement;
}

} // namespace

std::optional<engine::SwarmMember> helper_node(const Run& run, const std::string& volume)
{
  if (!archive::valid_item_name(volume)) {
    return std::nullopt; // several volumes in one helper (the staging copy): this node's
  }
  return placement_of(run, volume).helper;
}

std::optional<std::string> volume_home(const Run& run, const std::string& volume)
{
  return placement_of(run, volume).home;
}

std::string volume_node(const Run& run, const std::string& volume)
{
  if (!archive::valid_item_name(volume)) {
    return "";
  }
  return placement_of(run, volume).where;
}

void place_volume(const Run& run, const std::string& volume, const std::string& node)
{
  const auto members = engine::swarm_members(run.docker_client);
  const auto member = member_of(members, node, volume);
  Placement placement;
  placement.home = node;
  if (node != run.id.node) {
    placement.helper = member;
  }
  placement.where = engine::node_label(members, member);
  auto& [mutex, known] = placements();
  const std::lock_guard lock(mutex);
  known[volume] = placement;
}

RemoteResult run_on_node(const Run& run, const engine::SwarmMember& node, const archive::CommandLine& command,
                         const archive::Tick& tick, const archive::Execution& how)
{
  const archive::HelperParts parts = archive::helper_parts(command);
  Job job(run, exchange_folder(run.store().root()));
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
      engine::cancel_job(run.docker_client, job.service());
    } catch (const Interrupted&) {
      engine::cancel_job(run.docker_client, job.service());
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
    {
      const std::lock_guard lock(job_nodes_mutex);
      job_nodes.insert(node.id);
    }
    job.start(node, parts, how.input, data_root_of(node.id));
    for (;;) {
      try {
        state = engine::job_state(run.docker_client, job.service());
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
            if (!engine::node_ready(run.docker_client, node.id)) {
              lost = fmt::format("node {} went down during the job (the managers lost it)", engine::display_name(node));
            }
          } catch (const Interrupted&) {
          } catch (const Error&) {
            // The manager is away for a moment: asked again at the next check.
          }
        }
        if (!lost.empty()) {
          terminal::say(fmt::format("The helper on node {} is given up: {}.", engine::display_name(node), lost));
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

void sweep_job_containers(const Run& run)
{
  std::set<std::string> nodes;
  {
    const std::lock_guard lock(job_nodes_mutex);
    nodes = job_nodes;
  }
  if (nodes.empty()) {
    return;
  }
  for (const auto& member : engine::swarm_members(run.docker_client)) {
    if (!nodes.count(member.id)) {
      continue;
    }
    if (!member.ready) {
      spdlog::warn("The containers of this run's helper jobs on node {} stay there: the node is down.",
                   engine::display_name(member));
      continue;
    }
    const auto ended = run_on_node(run, member,
                                   archive::sweep_command(run.settings.HELPER_IMAGE, run.settings.node_engine_socket),
                                   {}, archive::Execution{});
    if (ended.result.status != 0) {
      spdlog::warn("The containers of helper jobs on node {} could not be removed: {}", engine::display_name(member),
                   printable(archive::output_tail(ended.result.err)));
    } else {
      spdlog::debug("Helper job containers on node {}: {}", engine::display_name(member), printable(ended.result.out));
    }
  }
}

bool run_remote(const Run& run, const engine::SwarmMember& node, const archive::CommandLine& command,
                const std::string& action_name, const archive::Tick& tick, const archive::Execution& how)
{
  spdlog::info("Executing {} command on node {}: {}", action_name, engine::display_name(node),
               archive::joined_form(archive::mask_command(command)));
  const RemoteResult ended = run_on_node(run, node, command, tick, how);
  return archive::report_outcome(command, action_name, ended.result, how, ended.interrupted);
}

std::filesystem::path exchange_folder(const std::string& root)
{
  return private_folder(fs::path(root) / JOB_FOLDER);
}

std::optional<std::string> read_exchange_file(const std::filesystem::path& path)
{
  // Without blocking on a FIFO; a regular file reads the same either way.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    if (errno == ELOOP) {
      throw Error(fmt::format("{} in the exchange folder is a symbolic link; it was not read", path.string()));
    }
    throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw Error(fmt::format("{} in the exchange folder is not a regular file; it was not read", path.string()));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) {
      return text;
    }
    if (n < 0 && errno != EINTR) {
      throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    text.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
}

std::filesystem::path private_folder(const std::filesystem::path& folder)
{
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error(fmt::format("cannot make the folder {}: {}", folder.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw Error(fmt::format("{} is not a folder of this user's", folder.string()));
  }
  return folder;
}

engine::Job job_from(const archive::HelperParts& parts, const std::string& name, const std::string& node,
                     const RunId& run)
{
  engine::Job job;
  job.name = name;
  job.node = node;
  job.image = parts.image;
  job.run_label = to_label(run);
  for (const auto& mount : parts.mounts) {
    job.mounts.push_back({mount.source, mount.target, mount.read_only, !mount.source.empty() && mount.source[0] == '/'});
  }
  job.command = parts.args;
  return job;
}

void write_marker(const fs::path& path, const std::vector<std::string>& lines, const RunId& run)
{
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    throw Error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  }
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  text += to_label(run) + "\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw Error(fmt::format("cannot write {}", path.string()));
  }
}

std::vector<EndedMarker> ended_markers(const fs::path& folder, const std::string& prefix, size_t count,
                                       const RunId& self)
{
  std::vector<EndedMarker> ended;
  std::error_code error;
  if (fs::is_symlink(folder, error) || !fs::is_directory(folder, error)) {
    return ended;
  }
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const std::string name = it->path().filename().string();
    if (it->symlink_status(ignored).type() != fs::file_type::regular || !name.starts_with(prefix)) {
      continue;
    }
    std::ifstream in(it->path());
    std::vector<std::string> lines;
    for (std::string line; lines.size() <= count && std::getline(in, line);) {
      lines.push_back(line);
    }
    const std::string label = lines.size() > count ? lines[count] : "";
    lines.resize(count);
    const auto owner = parse_run_label(label);
    if (!owner || run_state(*owner, self) != RunState::alive) {
      ended.push_back({it->path(), name, std::move(lines)});
    }
  }
  return ended;
}

void remove_job_leftovers(const std::string& root)
{
  const fs::path folder = fs::path(root) / JOB_FOLDER;
  std::error_code error;
  if (fs::is_symlink(folder, error) || !fs::is_directory(folder, error)) {
    return;
  }
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::regular) {
      fs::remove(it->path(), ignored);
    }
  }
}

std::optional<bool> exists_on_node(const Run& run, const engine::SwarmMember& node, const std::string& volume)
{
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, bool> known;
  if (data_root_of(node.id).empty()) {
    return std::nullopt;
  }
  const auto key = std::make_pair(node.id, archive::volume_of(volume));
  {
    const std::lock_guard lock(mutex);
    if (const auto found = known.find(key); found != known.end()) {
      return found->second;
    }
  }
  std::string out;
  archive::Execution how;
  how.output = &out;
  // Read-only, so that the job binds the volume's folder: a missing one fails it at once.
  const archive::CommandLine probe = {"docker", "run", "--rm", "-v", key.second + ":/volume:ro", run.helper.image(),
                                      "sh", "-c", host::VOLUME_CHECK_SH};
  const bool present = run_remote(run, node, probe, "Volume Check", {}, how) && out.find("present") != std::string::npos;
  const std::lock_guard lock(mutex);
  known[key] = present;
  return present;
}

bool volume_present(const Run& run, const std::string& volume)
{
  if (const auto node = helper_node(run, volume)) {
    return exists_on_node(run, *node, volume).value_or(true);
  }
  return engine::volume_exists(run.docker_client, archive::volume_of(volume));
}

std::optional<std::string> job_refusal(const Run& run, const engine::SwarmMember& node)
{
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>> answered; // per node, once a run
  const std::lock_guard lock(mutex);
  if (const auto found = answered.find(node.id); found != answered.end()) {
    return found->second;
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
    const archive::CommandLine probe = {"docker", "run", "--rm", run.helper.image(), "sh", "-c", host::NODE_CHECK_SH};
    if (!run_remote(run, node, probe, "Node Check", {}, how) || out.find("ready") == std::string::npos) {
      why = fmt::format("a helper job on node {} did not run (is the image {} there, and the backup root {} the same "
                        "shared folder?)",
                        engine::display_name(node), run.helper.image(), run.store().root());
    } else {
      remember_data_root(node.id, out);
    }
  }
  answered[node.id] = why;
  return why;
}

} // namespace ostrell::flows
