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

// One line per held service: who holds it, whether that run still goes, and how it comes back (the next start, or the
// command for a run out of `self`'s sight).
std::vector<std::string> describe_held(const std::vector<HeldService>& held, const RunId& self);

} // namespace ostrell::engine
