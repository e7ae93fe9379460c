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

// Kills the helper containers of runs that have ended (run_ended: `self` holds the swarm's
// claim, so every run but a live one on this node has) and waits until they are gone, stops
// and removes such runs' helper jobs on other nodes and their secrets, then scales every
// service such a run left at 0 back to the scale it recorded, saying one line for each.
// Services held by a label this program cannot read are reported with the command that
// brings them back and left alone, as are those of a run that is still going. Before a
// service is scaled back,
// `settle_volume` is called once for each named volume it mounts, with the node its stop
// labels name ("" for none: this node's), to put right what an interrupted restore left in it;
// a service with a volume it could not settle stays at 0, with a line that says why and what
// to do. A service whose labels name a node comes back placed there, and the placement is
// taken away once a task runs there. Throws Error when the engine fails.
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

// One line per held service for people: who holds it, whether that run still goes, and how it
// comes back ("the next start of ostrell", or the command for a run out of `self`'s sight).
std::vector<std::string> describe_held(const std::vector<HeldService>& held, const RunId& self);

} // namespace ostrell::engine
