#include "engine/claim.hpp"

#include "engine/services.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ostrell::engine {

namespace {

// "ostrell", the config's content: the labels say everything.
constexpr const char* CLAIM_DATA = "b3N0cmVsbA==";

using SystemClock = std::chrono::system_clock;

// "2026-12-16T18:00:05Z", the form the claim's time labels take.
std::string utc_text(SystemClock::time_point when)
{
  const std::time_t seconds = SystemClock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// "2026-12-16 18:00:05 UTC" from the label's form; the text as it stands otherwise.
std::string readable(const std::string& utc)
{
  if (utc.size() == 20 && utc[10] == 'T' && utc.back() == 'Z') {
    return utc.substr(0, 10) + " " + utc.substr(11, 8) + " UTC";
  }
  return utc;
}

std::string label_of(const Json& config, const char* label)
{
  const Json labels = config.value("Spec", Json::object()).value("Labels", Json::object());
  if (!labels.is_object()) {
    return "";
  }
  const auto found = labels.find(label);
  return found != labels.end() && found->is_string() ? found->get<std::string>() : "";
}

ClaimHolder holder_of(const Json& config)
{
  ClaimHolder holder;
  holder.label = label_of(config, CLAIM_RUN_LABEL);
  holder.run = parse_run_label(holder.label);
  holder.since = readable(label_of(config, CLAIM_SINCE_LABEL));
  const std::string lease = label_of(config, CLAIM_LEASE_LABEL);
  if (!lease.empty() && lease.size() < 7 && lease.find_first_not_of("0123456789") == std::string::npos) {
    holder.lease = std::chrono::seconds(std::stoll(lease));
  }
  if (const auto updated = engine_time(config.value("UpdatedAt", ""))) {
    holder.silent = std::max(std::chrono::seconds(0),
                             std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now() - *updated));
  }
  return holder;
}

Json claim_definition(const std::string& name, const std::string& label, const std::string& since, std::chrono::seconds lease)
{
  return Json{{"Name", name},
              {"Labels",
               {{CLAIM_RUN_LABEL, label},
                {CLAIM_SINCE_LABEL, since},
                {CLAIM_LEASE_LABEL, std::to_string(lease.count())},
                {CLAIM_RENEWED_LABEL, utc_text(SystemClock::now())}}},
              {"Data", CLAIM_DATA}};
}

// Watches the claim `config` for a whole `lease` on this host's monotonic clock: true when its
// object and version stayed the same all along (its holder did not renew it), false when it
// changed or went.
bool unchanged_for(const Connection& connection, const std::string& name, const Json& config, std::chrono::seconds lease)
{
  using Steady = std::chrono::steady_clock;
  // A claim removed and created again under the same name has a new id, and a renewal changes the
  // version, so the pair shows both.
  const std::string id = config.value("ID", "");
  const auto version = config.value("Version", Json::object()).value("Index", std::uint64_t{0});
  const auto start = Steady::now();
  // A tenth of the lease in whole seconds, held between 0.2 s and 2 s: 120 s gives 12 s, so 2 s;
  // 10 s gives 1 s; 5 s gives 0, so 0.2 s.
  const auto every = std::clamp<std::chrono::milliseconds>(lease / 10, std::chrono::milliseconds(200),
                                                           std::chrono::milliseconds(2000));
  while (Steady::now() - start < lease) {
    if (!interrupt::sleep_for(every)) {
      throw Interrupted(interrupt::signal_number());
    }
    try {
      // Errors other than NotFound leave through take(), since a claim that could not be read was
      // not seen unchanged.
      const Json now = request(connection, "GET", "/configs/" + name);
      if (now.value("ID", "") != id || now.value("Version", Json::object()).value("Index", std::uint64_t{0}) != version) {
        return false;
      }
    } catch (const NotFound&) {
      return false;
    }
  }
  return true;
}

} // namespace

std::optional<ClaimHolder> claim_holder(const Connection& connection, const std::string& name)
{
  try {
    return holder_of(request(connection, "GET", "/configs/" + name));
  } catch (const NotFound&) {
    return std::nullopt;
  }
}

SwarmNode swarm_node(const Connection& connection)
{
  const Json info = request(connection, "GET", "/info");
  const Json swarm = info.value("Swarm", Json::object());
  SwarmNode node;
  if (swarm.value("LocalNodeState", "") == "active") {
    node.id = swarm.value("NodeID", "");
    node.manager = swarm.value("ControlAvailable", false);
  }
  return node;
}

bool run_ended(const RunId& other, const RunId& self)
{
  // `self` holds the claim, so a run elsewhere holds none and starts no work.
  return run_state(other, self) != RunState::alive;
}

std::chrono::seconds fence_margin(std::chrono::seconds lease)
{
  // The quarter is in whole seconds: 120 s gives 30 s, while 3 s would give 0, which the minimum
  // raises to 1 s.
  return std::max(std::chrono::seconds(1), lease / 4);
}

Takeover may_take_over(const ClaimHolder& holder, const RunId& self)
{
  // A label that does not parse gives unknown, so only the lease can free such a claim. A run
  // known to be alive keeps its claim however long it was silent.
  const RunState state = holder.run ? run_state(*holder.run, self) : RunState::unknown;
  if (state == RunState::ended) {
    return Takeover::holder_ended;
  }
  if (state == RunState::unknown && holder.silent > holder.lease) {
    return Takeover::lease_expired;
  }
  return Takeover::no;
}

std::string describe_holder(const ClaimHolder& holder)
{
  return fmt::format("{}, since {}, renewed {} s ago", holder.run ? describe_run(*holder.run) : "'" + holder.label + "'",
                     holder.since.empty() ? "an unknown time" : holder.since, holder.silent.count());
}

std::unique_ptr<SwarmClaim> SwarmClaim::take(const Connection& connection, const std::string& name, const RunId& self,
                                             const Say& say, std::chrono::seconds lease)
{
  const std::string label = to_label(self);
  const std::string since = utc_text(SystemClock::now());
  // A run that takes over races any other that saw the same ended claim: the engine's
  // create-if-absent decides, and the loser reads who won.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto taken = std::chrono::steady_clock::now();
    try {
      const Json created = request(connection, "POST", "/configs/create", claim_definition(name, label, since, lease).dump());
      return std::unique_ptr<SwarmClaim>(
          new SwarmClaim(connection, name, created.at("ID").get<std::string>(), label, lease, taken));
    } catch (const Conflict&) {
    }
    Json config;
    try {
      config = request(connection, "GET", "/configs/" + name);
    } catch (const NotFound&) {
      continue; // its holder has just removed it
    }
    ClaimHolder holder = holder_of(config);
    const Takeover takeover = may_take_over(holder, self);
    const auto held = [&] {
      return ClaimHeld(fmt::format("another ostrell run holds the swarm: {}; nothing was changed (its claim is the "
                                   "engine's config '{}'; it ends with that run, or {} s after its last renewal)",
                                   describe_holder(holder), name, holder.lease.count()));
    };
    if (takeover == Takeover::no) {
      throw held();
    }
    if (takeover == Takeover::lease_expired) {
      // This host's clock says the lease ran out, but clocks differ: the claim is taken only
      // once this host has seen it unrenewed for a whole lease by its own monotonic clock.
      say(fmt::format("The run claim of {} looks stale by this host's clock; watching it for {} s before taking it "
                      "over...",
                      describe_holder(holder), holder.lease.count()));
      if (!unchanged_for(connection, name, config, holder.lease)) {
        try {
          holder = holder_of(request(connection, "GET", "/configs/" + name));
        } catch (const NotFound&) {
          continue; // its holder has just removed it
        }
        throw held();
      }
    }
    say(fmt::format("Took over the run claim of {}: {}.", describe_holder(holder),
                    takeover == Takeover::holder_ended
                        ? "that run has ended"
                        : fmt::format("it was not renewed within its lease of {} s", holder.lease.count())));
    try {
      // By id: a claim someone else took in between is not the one removed.
      request(connection, "DELETE", "/configs/" + config.value("ID", name));
    } catch (const NotFound&) {
    }
  }
  throw ClaimHeld(fmt::format("the run claim '{}' changed hands while this run tried to take it; nothing was changed",
                              name));
}

SwarmClaim::SwarmClaim(const Connection& connection, std::string name, std::string id, std::string label,
                       std::chrono::seconds lease, std::chrono::steady_clock::time_point taken)
    : connection_(connection), name_(std::move(name)), id_(std::move(id)), label_(std::move(label)), lease_(lease),
      renewed_(taken)
{
  // Started in the body, once the mutex, condition variable and flags it uses exist. The thread
  // and both hooks hold `this`, so the object must stay at its address while they are in place.
  renewer_ = std::thread([this] { renew_until_dropped(); });
  // Ctrl+C at a prompt ends the program at once: the claim goes with it.
  interrupt::set_release([this] { release_now(); });
  interrupt::set_fence([this] { return fence(); });
}

SwarmClaim::~SwarmClaim()
{
  // The hooks go first because they point into this object. Renewal ends before the removal, or a
  // renewal under way could find the config gone and record the claim as lost.
  interrupt::set_fence({});
  interrupt::set_release({});
  stop_renewing();
  remove_if_mine(connection_);
}

void SwarmClaim::release_now()
{
  stop_renewing();
  Connection quick = connection_;
  quick.http.connect_timeout_ms = 2000;
  quick.http.timeout_ms = 3000;
  remove_if_mine(quick);
}

void SwarmClaim::stop_renewing()
{
  // Joining one thread from two others at once is undefined; the second caller waits here and then
  // finds it no longer joinable.
  const std::lock_guard<std::mutex> joining(join_mutex_); // the signal thread may be here too
  {
    // Set under the lock so that the renewer cannot miss it between its test and its wait. The
    // lock must be free again before join(), since the renewer needs it to leave that wait.
    const std::lock_guard<std::mutex> lock(mutex_);
    dropping_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) {
    renewer_.join();
  }
}

void SwarmClaim::remove_if_mine(const Connection& connection)
{
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (lost_ || removed_) {
      return;
    }
  }
  try {
    const Json config = request(connection, "GET", "/configs/" + id_);
    if (label_of(config, CLAIM_RUN_LABEL) == label_) {
      request(connection, "DELETE", "/configs/" + id_);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    removed_ = true;
  } catch (const std::exception&) {
    // Left to its lease: the next run on this node takes it over at once, since this
    // process will have ended.
  }
}

std::optional<std::string> SwarmClaim::lost() const
{
  const std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

std::optional<std::string> SwarmClaim::fence() const
{
  const std::lock_guard<std::mutex> lock(mutex_);
  if (lost_) {
    return "this run lost its claim on the swarm (" + *lost_ + "); it started no more work";
  }
  const auto silent =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - renewed_);
  // With a lease of 120 s the margin is 30 s: at 89 s work may still start, from 90 s on it may
  // not, until a renewal gets through.
  if (silent >= lease_ - fence_margin(lease_)) {
    return fmt::format("this run could not renew its claim on the swarm for {} s (its lease is {} s, after which "
                       "another run may take it over); it started no more work",
                       silent.count(), lease_.count());
  }
  return std::nullopt;
}

void SwarmClaim::renew_until_dropped()
{
  // A lease of 120 s gives a try every 20 s, so about four can fail in a row before fence() closes
  // at 90 s.
  const auto every = std::max(std::chrono::seconds(1), lease_ / 6);
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for() returns false on a timeout, which means renew, and true once dropping_ is set. The
  // lock is let go for renew_once(), which takes it itself and waits for the engine.
  while (!lost_ && !wake_.wait_for(lock, every, [this] { return dropping_; })) {
    lock.unlock();
    renew_once();
    lock.lock();
  }
}

bool SwarmClaim::renew_once()
{
  try {
    const Json config = request(connection_, "GET", "/configs/" + id_);
    if (label_of(config, CLAIM_RUN_LABEL) != label_) {
      throw NotFound("taken by another run");
    }
    Json definition = config.at("Spec");
    definition["Labels"][CLAIM_RENEWED_LABEL] = utc_text(SystemClock::now());
    const auto version = config.at("Version").at("Index").get<std::uint64_t>();
    const auto sent = std::chrono::steady_clock::now();
    request(connection_, "POST", fmt::format("/configs/{}/update?version={}", id_, version), definition.dump());
    const std::lock_guard<std::mutex> lock(mutex_);
    renewed_ = sent;
    return true;
  } catch (const NotFound&) {
    std::string by = "its config was removed";
    try {
      by = "taken over by " + describe_holder(holder_of(request(connection_, "GET", "/configs/" + name_)));
    } catch (const std::exception&) {
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    lost_ = by;
    return false;
  } catch (const std::exception&) {
    return false; // the engine is away or the request was cut short: the next tick tries again
  }
}

} // namespace ostrell::engine
