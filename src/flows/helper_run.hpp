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
  std::string folder{};                  // the folder it writes into: the bytes written so far
  std::string reader{};                  // its program that reads the volume ("tar", "zip"): read so far, time left
  std::optional<std::uintmax_t> total{}; // the bytes to read; with no reader, the bytes written count as read
  std::string* output = nullptr;         // receives its standard output
  // The node it runs on, when `volume` names several volumes of another node.
  std::optional<engine::SwarmMember> on_node{};
};

// Runs one helper for `volume` on its site's host, handing the run's password to one that reads it, with a live
// status line on a terminal; true when it succeeded; throws Interrupted when the operator interrupted it.
bool run_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                const std::string& volume, Watch watch = {});

// Runs a helper that puts right what an earlier one left in `volume`, also after an interrupt (not passed on; a
// second one ends the program); true when it succeeded; never throws Error (a failure is logged).
bool run_cleanup_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                        const std::string& volume, std::string* output = nullptr);

} // namespace ostrell::flows
