// One helper container run with a live status line.
#pragma once

#include "archive/runner.hpp"
#include "engine/placement.hpp"
#include "run.hpp"

#include <optional>
#include <string>

namespace ostrell::flows {

// Runs one helper for `volume` (as a job on the node that holds it, when that is another
// node of the swarm: see host::Swarm::site()) with, on a live terminal, one status line naming the
// volume, the time elapsed and, when `watch_folder` is set, the bytes written into that folder
// so far (zip writes a temporary file before its final name, so the folder is watched, not one
// file), and with `reader` (the helper's program that reads the volume: "tar", "zip") how
// much of the volume (or of `total` bytes, when given) it has read, with the time left; with
// `total` and no `reader`, the bytes written into the folder count as read (a copy). `input`
// goes to its standard input; its standard output goes to `output` when given. `on_node`: the
// node it runs on, when `volume` names several volumes of another node.
// True when the helper succeeded; throws Interrupted when the operator interrupted it.
bool run_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                const std::string& volume, const std::string& watch_folder,
                const std::optional<std::string>& input = {}, const std::string& reader = {},
                std::optional<std::uintmax_t> total = {}, std::string* output = nullptr,
                const std::optional<engine::SwarmMember>& on_node = {});

// Runs a helper that puts right what an earlier one left in `volume`, also after an interrupt
// (which it does not pass on; a second one ends the program); its standard output goes to
// `output` when given. True when it succeeded; never throws Error (a failure is logged).
bool run_cleanup_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                        const std::string& volume, std::string* output = nullptr);

} // namespace ostrell::flows
