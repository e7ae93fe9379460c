// What a run leaves for whoever watches it: the status record under the backup root and the
// metrics text brought up to date with its attempts, and the operator's notify command told of
// a failure. The status command reads the record back.
#pragma once

#include "archive/status.hpp"
#include "run.hpp"
#include "settings.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// The text the notify command reads: the result line, the error when there is one, then one
// line per attempt.
std::string outcome_text(const std::vector<archive::Attempt>& attempts, int status, const std::string& error);

// Enters the run's attempts into the status record and writes the metrics text (into the
// backup root, and at OSTRELL_METRICS_FILE when set), then runs the notify command when
// `status` is not 0 (or always, when asked). `error`: what ended the run, if anything. Never
// throws and never changes the run's status: a failure is one warning on standard error.
void report_action(const Run& run, int status, const std::string& error);

// Runs the notify command of `settings` (when set, and when `status` is not 0 or it is asked
// always) with `text` on its standard input and the result in its environment, killed after
// its timeout. A failure is one warning on standard error.
void notify(const MonitorSettings& settings, const std::string& text, int status);

// The status command: each stack's last good backup and its age (the deployed stacks and
// those on record, or `stacks`), the services runs left at 0 and the run that holds the swarm.
// With `max_age`: 1 when a stack's last good backup is older or there is none, else 0.
int show_status(const Settings& settings, const std::vector<std::string>& stacks,
                std::optional<std::chrono::seconds> max_age);

} // namespace ostrell
