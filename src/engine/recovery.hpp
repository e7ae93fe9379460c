// What start-up does about services and helpers that earlier runs left behind.
#pragma once

#include "engine/connection.hpp"
#include "util/identity.hpp"
#include "util/report.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell::engine {

// Clears what ended runs left (`self` holds the claim), a line each: kills their helpers, removes their jobs and
// secrets, and scales the services they held at 0 back (on their home node until they run there) once `settle_volume`
// put each named volume right (node "": this one's); other holds stay. Throws Error when the engine fails.
void recover(const Connection& docker_client, const RunId& self, const Say& say,
             const std::function<bool(const std::string& volume, const std::string& node)>& settle_volume = {});

// A service that a run left at 0, as its stop labels say.
struct HeldService {
  std::string name;
  std::string stack;                  // its stack's name, "" for none
  std::optional<std::uint64_t> scale; // the scale it goes back to, when its label holds one
  std::string stopped_by;             // the label of the run that holds it
  std::string home;                   // the node it must come back on, "" for any
};

// Every service that carries a stop label, by name; throws Error when the engine fails.
std::vector<HeldService> held_services(const Connection& docker_client);

// Those of `held` that runs which have ended left (seen from `self`, which need not hold the claim: a run of this node
// gone, or of an earlier boot of it), and those held by a label that names no run: nothing will bring them back but a
// start's recovery or an operator; a run out of sight (another node) is not counted.
std::vector<HeldService> left_by_ended_runs(const std::vector<HeldService>& held, const RunId& self);

// "shop_db (scale 2), shop_web (scale 1)": the names and scales of `held`, for one line.
std::string held_names(const std::vector<HeldService>& held);

// One line per held service: who holds it, whether that run still goes, and how it comes back (the next start, or the
// command for a run out of `self`'s sight).
std::vector<std::string> describe_held(const std::vector<HeldService>& held, const RunId& self);

} // namespace ostrell::engine
