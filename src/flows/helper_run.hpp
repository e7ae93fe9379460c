// One helper container run with a live status line.
#pragma once

#include "archive/runner.hpp"
#include "engine/placement.hpp"
#include "run.hpp"

#include <optional>
#include <string>

namespace ostrell::flows {

// What a helper's live line shows beyond its name and time, and where its output goes.
struct Watch {
  // The folder the helper writes into: the bytes written so far (zip writes a temporary file
  // before its final name, so the folder is watched, not one file).
  std::string folder{};
  // The helper's program that reads the volume ("tar", "zip"): how much it has read, with the
  // time left.
  std::string reader{};
  // The bytes to read; with no reader, the bytes written into the folder count as read (a copy).
  std::optional<std::uintmax_t> total{};
  // Receives its standard output.
  std::string* output = nullptr;
  // The node it runs on, when `volume` names several volumes of another node.
  std::optional<engine::SwarmMember> on_node{};
};

// Runs one helper for `volume` on its site's host (see host::Swarm::site()) with, on a live
// terminal, one status line naming the volume, the time elapsed and what `watch` asks; the
// run's password reaches the host, which hands it to a helper that reads it. True when the
// helper succeeded; throws Interrupted when the operator interrupted it.
bool run_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                const std::string& volume, Watch watch = {});

// Runs a helper that puts right what an earlier one left in `volume`, also after an interrupt
// (which it does not pass on; a second one ends the program); its standard output goes to
// `output` when given. True when it succeeded; never throws Error (a failure is logged).
bool run_cleanup_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                        const std::string& volume, std::string* output = nullptr);

} // namespace ostrell::flows
