#include "flows/helper_run.hpp"

#include "archive/store.hpp"
#include "engine/helpers.hpp"
#include "flows/plan.hpp"
#include "terminal/live_line.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/proc.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>

namespace ostrell::flows {

namespace {

// Stops the run's helper containers through the engine and waits until none runs, whatever
// became of the `docker run` that started them.
void stop_helpers(const Run& run)
{
  try {
    engine::stop_helpers(run.docker_client, run.helper.container_label());
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    terminal::say(fmt::format("The helper container could not be stopped: {}", e.what()));
  }
}

} // namespace

bool run_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                const std::string& volume, Watch watch)
{
  const std::string& watch_folder = watch.folder;
  const std::string& reader = watch.reader;
  auto& total = watch.total;
  interrupt::check_before_work(); // no helper starts after an interrupt
  // A folder, not a file, is watched: zip writes a temporary file before its final name.
  const std::uintmax_t size_before = watch_folder.empty() ? 0 : archive::folder_size(watch_folder);
  interrupt::CleanupScope scope; // an interrupt stops the helper rather than abandoning it
  bool ok = false;
  try {
    terminal::LiveLine line(run.screen);
    // How much of the volume the reader has read, from the host's /proc (a live line only).
    if (!line.live() || (reader.empty() && watch_folder.empty())) {
      total.reset();
    } else if (!total && !reader.empty()) {
      total = volume_bytes(run, volume);
    }
    std::optional<pid_t> reader_pid;
    const auto read_so_far = [&]() -> std::optional<std::uintmax_t> {
      if (!total) {
        return std::nullopt;
      }
      if (!reader_pid) {
        try {
          if (const auto root = engine::helper_process(run.docker_client, run.helper.container_label())) {
            reader_pid = find_descendant(*root, reader);
          }
        } catch (const Error&) {
          return std::nullopt; // the live line goes on without it
        }
      }
      return reader_pid ? bytes_read(*reader_pid) : std::nullopt;
    };
    const archive::Tick tick = [&](std::chrono::seconds elapsed) {
      if (interrupt::requested()) {
        // `docker run` passed the interrupt on; a helper that ignores it, or one that is only
        // being created now, is removed here (on every tick until `docker run` has ended).
        stop_helpers(run);
      }
      if (!line.live()) {
        return;
      }
      std::optional<std::uintmax_t> written;
      if (!watch_folder.empty()) {
        const auto size = archive::folder_size(watch_folder);
        written = size > size_before ? size - size_before : 0;
      }
      line.show(terminal::status_text(action_name, volume, elapsed, written, reader.empty() ? written : read_so_far(),
                                      total));
    };
    archive::Execution how;
    how.secret = &run.BACKUP_PASSWORD;
    how.identity = run.AGE_IDENTITY ? &*run.AGE_IDENTITY : nullptr;
    how.on_end = [&line] { line.clear(); }; // the live line never runs into the log
    how.output = watch.output;
    const host::Host& host = watch.on_node ? run.swarm->host_of(*watch.on_node) : run.site(volume).host();
    ok = host.run(command, action_name, tick, how);
  } catch (...) {
    stop_helpers(run);
    throw;
  }
  if (interrupt::requested()) {
    stop_helpers(run);
  }
  interrupt::check();
  return ok;
}

bool run_cleanup_helper(const Run& run, const archive::HelperCall& command, const std::string& action_name,
                        const std::string& volume, std::string* output)
{
  const interrupt::CleanupScope scope;
  try {
    archive::Execution how;
    how.secret = &run.BACKUP_PASSWORD;
    how.identity = run.AGE_IDENTITY ? &*run.AGE_IDENTITY : nullptr;
    how.after_interrupt = true;
    how.output = output;
    return run.site(volume).host().run(command, action_name, {}, how);
  } catch (const Error& e) {
    spdlog::error("{} failed: {}", action_name, e.what());
    return false;
  }
}

} // namespace ostrell::flows
