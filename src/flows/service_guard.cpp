/*
 * Remembers the services a run scales to 0, with their former scales, and scales them back when
 * the flow ends. The two stop functions first refuse services held by another run, then record
 * what they find in the guard and hand mark() to the engine, whose callback flags an entry as
 * stopped. restart() and the destructor share restart_all(), which starts the entries in order and
 * then lifts temporary node constraints. locate() has to run before mark(), because the mark
 * carries the homes it found. After changes to the stopped flags, publish() renews the text an
 * interrupt would show.
 */
#include "flows/service_guard.hpp"

#include "archive/store.hpp"
#include "engine/services.hpp"
#include "terminal/progress.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

namespace ostrell::flows {

using terminal::say;

std::string left_stopped(const std::vector<std::pair<std::string, std::uint64_t>>& services)
{
  std::string text;
  for (const auto& [service, scale] : services) {
    // The separator depends on the text so far, so the first pair gets none and an empty list
    // gives an empty string.
    text += fmt::format("{}{}={}", text.empty() ? "" : ", ", service, scale);
  }
  return text;
}

ServiceGuard::~ServiceGuard()
{
  // restart() empties the list whether it succeeds or throws, so the clean-up below serves flows
  // that never got that far.
  if (services_.empty()) {
    return;
  }
  // The flow ended early: nothing may stay stopped.
  say("Bringing stopped services back to their scales...");
  // An exception that leaves a destructor ends the program, so a failed restart has to stop here.
  try {
    restart_all();
  } catch (const std::exception&) {
    // restart_all() has said what is left and how to bring it back.
  }
  services_.clear();
  interrupt::set_left_behind("");
}

// The first record wins: a scale read again after the stop could already be 0 and must not replace
// the one to return to.
void ServiceGuard::add(const std::string& service, const engine::RecordedScale& scale)
{
  for (const auto& entry : services_) {
    if (entry.service == service) {
      return;
    }
  }
  // Created with the first service, so a guard that holds nothing does not change how an interrupt
  // ends the program. restart() leaves it in place; it lasts as long as the guard.
  if (!scope_) {
    scope_.emplace();
  }
  services_.push_back({service, scale, false, false, ""});
}

void ServiceGuard::hold(const std::vector<std::string>& services, const std::string& volume)
{
  for (auto& entry : services_) {
    // An entry already held is passed over, so a second volume in trouble does not print the line
    // again for the same service.
    if (entry.held || std::find(services.begin(), services.end(), entry.service) == services.end()) {
      continue;
    }
    entry.held = true;
    say(fmt::format("Service '{}' stays at 0: volume '{}' holds a restore that could not be put back. Find the cause "
                    "above, then run ostrell again: its start puts the volume back and scales the service back to {}.",
                    entry.service, volume, entry.scale.replicas));
  }
}

void ServiceGuard::pin(const std::vector<std::string>& services, const std::string& node)
{
  // Only notes the node in the entry; the constraint itself is handed to the engine by
  // restart_all(). A node set here takes precedence over the one from locate(), since place_back()
  // leaves a filled pin alone.
  for (auto& entry : services_) {
    if (entry.scale.kind != engine::RecordedScale::Kind::replicas ||
        std::find(services.begin(), services.end(), entry.service) == services.end()) {
      continue;
    }
    try {
      if (!engine::pinned_by_its_definition(engine::inspect_service(run_.docker_client, entry.service))) {
        entry.pin = node;
      }
    } catch (const Interrupted&) {
      // An interrupt goes on to the caller, while another Error costs just the placement: the
      // service is still restarted, without a pin.
      throw;
    } catch (const Error& e) {
      say(fmt::format("Service '{}' could not be placed on the node of its volume for its restart: {}", entry.service,
                      e.what()));
    }
  }
}

void ServiceGuard::locate(const std::vector<std::string>& volumes)
{
  // Split services are collected and erased after the loop. With volumes on n1, n2 and n1 again,
  // the first adds home n1 and the second marks the service as split; erasing it at once would let
  // the third add n1 back.
  std::set<std::string> split; // services with volumes on different nodes
  const auto mounts = engine::get_volume_services(run_.docker_client);
  for (const auto& volume : volumes) {
    const auto users = mounts.find(archive::volume_of(volume));
    // A home is set only if the volume was found among the mounts, which is what makes
    // users->second valid below.
    const auto home = users == mounts.end() ? std::nullopt : run_.site(volume).home;
    if (!home) {
      continue;
    }
    for (const auto& service : users->second) {
      const auto [at, added] = homes_.emplace(service, *home);
      if (!added && at->second != *home) {
        split.insert(service);
      }
    }
  }
  for (const auto& service : split) {
    homes_.erase(service);
  }
}

// Called as an argument of the engine's stop, so the guardian is started before the service goes
// down. The pid test keeps the repeated calls from stop_volume_services() from starting one that
// already runs.
engine::StopMark ServiceGuard::mark()
{
  // Whatever ends the run from here on, its services come back.
  if (run_.guardian && run_.guardian->pid() == 0) {
    // A guardian that cannot start does not end the run; the user is told what brings the services
    // back instead.
    try {
      if (run_.guardian->start().empty()) {
        say("The guardian of this run has no log file it may write (under the backup root or TMPDIR): what it "
            "would do should the run die is not written down.");
      }
    } catch (const Error& e) {
      say(fmt::format("No guardian watches this run ({}): should it die, ostrell recover or the "
                      "next start of ostrell brings its services back",
                      e.what()));
    }
  }
  // The callback captures this guard by pointer, so the guard must outlive the stop that uses the
  // mark.
  return {to_label(run_.id),
          [this](const std::string& service) {
            for (auto& entry : services_) {
              if (entry.service == service) {
                entry.stopped = true;
              }
            }
            publish();
          },
          homes_};
}

void ServiceGuard::restart()
{
  try {
    restart_all();
  } catch (...) {
    // What could be done is done and what is left was named: no second attempt on unwinding.
    publish();
    // Cleared after publish(), which reads the stopped flags: the interrupt text goes on naming
    // what is left, while the destructor finds nothing to retry.
    services_.clear();
    throw;
  }
  // Cleared before publish() here, so that the interrupt text becomes empty.
  services_.clear();
  publish();
}

void ServiceGuard::restart_all()
{
  // One deadline for the whole list, not one per service: if the first start uses four of the five
  // minutes, the others share the last one.
  const auto patience_ends = std::chrono::steady_clock::now() + RESTART_PATIENCE;
  std::exception_ptr first_failure;
  std::optional<std::vector<engine::SwarmMember>> members; // asked once, for the first service with a home
  // Entries are started whether or not their stopped flag is set, so a stop that failed before
  // reporting back is covered too.
  for (auto& entry : services_) {
    if (entry.held) {
      continue;
    }
    if (!place_back(entry, members)) {
      continue;
    }
    try {
      engine::start_service(run_.docker_client, entry.service, entry.scale, say, patience_ends, entry.pin,
                            to_label(run_.id));
      // Reset only once the start has returned, so a service that fails stays in the list of those
      // left at 0.
      entry.stopped = false;
      publish();
    } catch (const Unavailable&) {
      // An engine that stays away would fail the remaining services as well, so the loop ends
      // here. With shop_db at 3 and shop_web at 1 left, the command reads "docker service scale
      // shop_db=3 shop_web=1".
      const auto left = stopped_now();
      if (!left.empty()) {
        std::string command = "docker service scale";
        for (const auto& [service, scale] : left) {
          command += fmt::format(" {}={}", service, scale);
        }
        say(fmt::format("The engine did not answer for {} minutes; left at 0: {}. Bring them back with: {} "
                        "(or start ostrell again).",
                        RESTART_PATIENCE.count(), left_stopped(left), command));
      }
      throw;
    } catch (const std::exception& e) {
      // Any other failure: the ones after it are still owed a restart.
      say(fmt::format("Service '{}' could not be scaled back: {}", entry.service, e.what()));
      // Later failures are printed but not kept; the first is thrown after the loops, when the
      // constraints have been dealt with.
      if (!first_failure) {
        first_failure = std::current_exception();
      }
    }
  }
  // A second pass, so that waiting for one service's task does not delay the start of the others.
  for (auto& entry : services_) {
    if (entry.pin.empty() || entry.stopped || entry.held) {
      continue;
    }
    // A service without a place of its own would otherwise start on any node, on an empty
    // volume of the same name.
    try {
      if (engine::unpin(run_.docker_client, entry.service, entry.pin)) {
        say(fmt::format("Service '{}' runs on the node of its volume.", entry.service));
      } else {
        say(fmt::format("Service '{}' did not start on the node of its volume within a minute; it stays "
                        "placed there (constraint node.id=={}) until it does: remove that constraint by hand then.",
                        entry.service, entry.pin));
      }
    } catch (const std::exception& e) {
      say(fmt::format("Service '{}' keeps the constraint node.id=={}: {}", entry.service, entry.pin, e.what()));
    }
    entry.pin.clear();
  }
  if (first_failure) {
    std::rethrow_exception(first_failure);
  }
}

// True means go on with the start, even if no placement could be worked out. The member list is
// filled by the first service that needs it and reused for the rest; if that request fails it
// stays empty and the next service asks again.
bool ServiceGuard::place_back(Entry& entry, std::optional<std::vector<engine::SwarmMember>>& members)
{
  const auto home = homes_.find(entry.service);
  if (!entry.pin.empty() || home == homes_.end() || entry.scale.kind != engine::RecordedScale::Kind::replicas) {
    return true;
  }
  try {
    if (!members) {
      members = engine::swarm_members(run_.docker_client);
    }
    const auto node = std::find_if(members->begin(), members->end(),
                                   [&](const engine::SwarmMember& m) { return m.id == home->second; });
    if (node != members->end() && !node->ready) {
      // Started anywhere else, it would run on a new, empty volume of the same name.
      entry.held = true;
      say(fmt::format("Service '{}' stays at 0: its volume lies on node {}, which is down. Once that node is back, "
                      "run ostrell again: its start brings the service back there, at its scale of {}.",
                      entry.service, engine::display_name(*node), entry.scale.replicas));
      return false;
    }
    if (!engine::pinned_by_its_definition(engine::inspect_service(run_.docker_client, entry.service))) {
      entry.pin = home->second;
    }
  } catch (const NotFound&) {
    // Gone: the restart says so.
  } catch (const Interrupted&) {
    // The restarts are the clean-up an interrupt unwinds to: the service comes back unplaced
    // rather than not at all.
  } catch (const Error& e) {
    say(fmt::format("Service '{}' could not be placed on the node of its volume for its restart: {}", entry.service,
                    e.what()));
  }
  return true;
}

std::vector<std::pair<std::string, std::uint64_t>> ServiceGuard::stopped_now() const
{
  std::vector<std::pair<std::string, std::uint64_t>> left;
  for (const auto& entry : services_) {
    if (entry.stopped) {
      left.emplace_back(entry.service, entry.scale.replicas);
    }
  }
  return left;
}

void ServiceGuard::publish() const
{
  const auto left = stopped_now();
  // A run may have no guardian at all, or one that was never started; in both cases the text
  // points to the next start instead.
  const bool guarded = run_.guardian && run_.guardian->pid() > 0;
  interrupt::set_left_behind(left.empty() ? ""
                             : guarded    ? left_stopped(left) + " (this run's guardian scales them back)"
                                          : left_stopped(left) + " (the next start of ostrell scales them back)");
}

void refuse_held_services(const Run& run, const std::vector<std::string>& services)
{
  // Goes through the whole list before the caller stops anything, so a refusal for the last
  // service leaves the first ones running.
  for (const auto& service : services) {
    std::optional<std::string> other;
    try {
      other = engine::held_by_other(engine::inspect_service(run.docker_client, service), to_label(run.id));
    } catch (const NotFound&) {
      continue; // the stop reports it
    }
    if (other) {
      const auto holder = parse_run_label(*other);
      throw Error(fmt::format("service '{}' is held at 0 by another run ({}); nothing was stopped. That run brings it "
                              "back, or the next start of ostrell once that run has ended",
                              service, holder ? describe_run(*holder) : "'" + *other + "'"));
    }
  }
}

void stop_volume_services(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services)
{
  refuse_held_services(run, services);
  for (const auto& service : services) {
    interrupt::check_before_work(); // nothing new is stopped after an interrupt
    try {
      // Recorded before the stop, so a stop that fails halfway is still undone by the guard.
      guard.add(service, engine::get_service_scale(run.docker_client, service));
    } catch (const NotFound&) {
      // stop_service reports it
    }
    engine::stop_service(run.docker_client, service, guard.mark(), say);
  }
}

void stop_services_together(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services)
{
  interrupt::check_before_work(); // nothing new is stopped after an interrupt
  refuse_held_services(run, services);
  // Services that are gone are left out here, so the joint stop gets only names whose scale was
  // recorded.
  std::vector<std::string> known;
  for (const auto& service : services) {
    try {
      guard.add(service, engine::get_service_scale(run.docker_client, service));
      known.push_back(service);
    } catch (const NotFound&) {
      say(fmt::format("Service '{}' no longer exists; nothing to stop.", service));
    }
  }
  terminal::ProgressDisplay progress(run.screen);
  engine::stop_stack_services_async(run.docker_client, known, guard.mark(), progress);
}

} // namespace ostrell::flows
