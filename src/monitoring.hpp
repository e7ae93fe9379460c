// What a run leaves for whoever watches it: the status record and metrics text brought up to date, the notify
// command told of a failure; the status command reads the record back.
#pragma once

#include "archive/status.hpp"
#include "run.hpp"
#include "settings.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// The text the notify command reads: the result line, the error when there is one, then one line per attempt.
std::string outcome_text(const std::vector<archive::Attempt>& attempts, int status, const std::string& error);

// Enters the run's attempts into the status record, writes the metrics (backup root, metrics file), calls notify();
// `error`: what ended the run, if any. Never throws nor changes the run's status: a failure is one warning.
void report_action(const Run& run, int status, const std::string& error);

// Runs the notify command when set and `status` is not 0 (or always), `text` on its input, killed after its
// timeout; a failure is one warning on standard error.
void notify(const MonitorSettings& settings, const std::string& text, int status);

// Writes the status record's metrics again (backup root, metrics file) with `held` as ostrell_services_held, after a
// recovery; a failure is one warning.
void refresh_metrics(const Settings& settings, std::size_t held);

// status --forget: removes `name`'s entries (a stack's with its volumes', or STACK/VOLUME one volume's) from the
// record and writes the metrics again, saying each it removed; 0. Throws Error when the record holds none.
int forget_status(const Settings& settings, const std::string& name);

// The status command: each stack's (deployed or on record, or `stacks`) last good backup and age, the services runs
// left at 0, the swarm's run; with `max_age` 1 when a last good backup is older or missing (not for a stack deployed
// within it: new, not due yet), else 0. Throws Error for a named stack neither deployed, in the store nor on record.
int show_status(const Settings& settings, const std::vector<std::string>& stacks,
                std::optional<std::chrono::seconds> max_age);

} // namespace ostrell
