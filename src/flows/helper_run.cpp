#include "flows/helper_run.hpp"

#include "archive/store.hpp"
#include "terminal/live_line.hpp"
#include "util/interrupt.hpp"

#include <optional>

namespace ostrell::flows {

bool run_helper(const Run& run, const archive::CommandLine& command, const std::string& action_name,
                const std::string& volume, const std::string& watch_folder)
{
  const std::uintmax_t size_before = watch_folder.empty() ? 0 : archive::folder_size(watch_folder);
  interrupt::CleanupScope scope; // an interrupt stops the helper rather than abandoning it
  bool ok = false;
  {
    terminal::LiveLine line(run.screen);
    archive::Tick tick;
    if (line.live()) {
      tick = [&](std::chrono::seconds elapsed) {
        std::optional<std::uintmax_t> written;
        if (!watch_folder.empty()) {
          const auto size = archive::folder_size(watch_folder);
          written = size > size_before ? size - size_before : 0;
        }
        line.show(terminal::status_text(action_name, volume, elapsed, written));
      };
    }
    ok = run.helper.run(command, action_name, tick);
  }
  interrupt::check();
  return ok;
}

} // namespace ostrell::flows
