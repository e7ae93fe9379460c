// What the four flows share: bringing stopped services back on every path, running one
// helper with a live status line, and the per-item outcome summary.
#pragma once

#include "archive/runner.hpp"
#include "engine/connection.hpp"
#include "engine/inventory.hpp"
#include "interrupt.hpp"
#include "selection.hpp"
#include "startup.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::flows {

// Services a flow has stopped, with the scales they ran at. restart() brings them back on the
// normal path; should the flow end early (failure, interrupt), the destructor does it instead.
// Once it holds a service, a first interrupt unwinds to that clean-up rather than ending the
// program (until then, say at a prompt, an interrupt ends the program at once).
class ServiceGuard {
public:
  // `connection` serves the restarts; nullptr opens a fresh one per service.
  explicit ServiceGuard(const engine::Connection* connection);
  ~ServiceGuard();
  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;

  // Records a service (once) before it is stopped.
  void add(const std::string& service, const engine::RecordedScale& scale);
  // Scales every recorded service back, in the order added, printing a line each.
  void restart();

private:
  void publish() const;
  const engine::Connection* connection_;
  std::vector<std::pair<std::string, engine::RecordedScale>> services_;
  std::optional<interrupt::CleanupScope> scope_;
};

// The result of one chosen item, for the summary.
struct Outcome {
  std::string item;
  bool ok = false;
  std::string detail; // the archive and its size, or what failed
};

// Prints the summary lines; true when every outcome is ok.
bool print_summary(const std::vector<Outcome>& outcomes);

// "12.3 MiB" and the like.
std::string human_size(std::uintmax_t bytes);

// Runs one helper through run_command with, on a terminal, one live line naming the volume,
// the time elapsed and, when `watch_folder` is set, the bytes written into that folder so far
// (zip writes a temporary file before its final name, so the folder is watched, not one file).
// Throws Interrupted when the operator interrupted it.
bool run_helper(const archive::CommandLine& command, const std::string& action_name, const std::string& volume,
                const std::string& watch_folder);

// Total size of the files directly in a folder, 0 when it cannot be read.
std::uintmax_t folder_size(const std::string& path);

// Renames the finished "{archive}.partial" to the archive; the outcome names the archive and
// its size, or the partial file left behind when the helper failed.
Outcome finish_archive(const std::string& volume, bool helper_ok, const std::string& archive_path);

// The frame of both stack flows: for each stack `names` asks for, prints "{heading}{stack}",
// records every service's scale, stops them all at once, runs `work` for each of the stack's
// volumes, and scales the services back; then prints the summary. True when every item was done.
bool for_each_stopped_stack(const Run& run, const Selection& names, const std::string& heading,
                            const std::function<Outcome(const std::string& stack, const std::string& volume)>& work);

// Volume name to the services that mount it, in listing order, once per mount entry.
std::map<std::string, std::vector<std::string>> volume_services(const engine::Connection& docker_client);

// True when the volume's data folder exists on this host.
bool volume_data_present(const std::string& volume);

// The host folder that holds a volume's data.
std::string volume_data_path(const std::string& volume);

} // namespace ostrell::flows
