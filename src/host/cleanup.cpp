/*
 * Runs a helper call in one of two ways and reduces the result to one ok flag: directly as a
 * process against this node's engine, or as an engine job pinned to another node. Both carry the
 * starting run's label.
 */
#include "host/cleanup.hpp"

#include "engine/volumes.hpp"
#include "host/job_host.hpp"

#include <fmt/format.h>

#include <chrono>

namespace ostrell::host {

bool EngineCleanups::has_volume(const std::string& volume) const
{
  return engine::volume_exists(connection_, volume);
}

CleanupOutcome EngineCleanups::run_here(const archive::HelperCall& helper) const
{
  const archive::Execution execution{engine::cli_flags(connection_),
                                     {"--label", std::string(HELPER_RUN_LABEL) + "=" + to_label(self_)},
                                     {}, {}, false, {}};
  CleanupOutcome outcome;
  outcome.here = run_process(archive::executed_form(archive::render(helper), execution));
  outcome.ok = outcome.here.status == 0;
  return outcome;
}

// The kind, pid and rising count keep one object's job names apart; the fixed text takes 14 of the
// 63 characters.
CleanupOutcome EngineCleanups::run_there(const archive::HelperCall& helper, const std::string& node,
                                         const std::string& kind)
{
  // A service name holds 63 characters.
  const auto job = job_from(helper, fmt::format("ostrell-job-{}-{}-{}", kind, self_.pid, ++count_),
                            node, self_);
  CleanupOutcome outcome;
  outcome.there = engine::run_job(connection_, job, std::chrono::minutes(2));
  // A job that completed without reporting an exit code counts as failed.
  outcome.ok = outcome.there.state == "complete" && outcome.there.exit_code.value_or(1) == 0;
  return outcome;
}

} // namespace ostrell::host
