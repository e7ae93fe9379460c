#include "menu.hpp"

#include "engine/operations.hpp"
#include "flows/backup.hpp"
#include "flows/restore.hpp"
#include "terminal/dialog.hpp"
#include "util/interrupt.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <regex>

namespace ostrell {

namespace {

using terminal::Selection;

// The stacks the application dialog names: the listing's names for "[Select ALL]".
std::vector<std::string> application_dialog(const Run& run)
{
  const auto stacks = engine::get_stack_names(run.docker_client);
  const Selection chosen = terminal::choose_many("Select Applications", "Choose one or more applications:",
                                                 terminal::make_selection_list(stacks));
  return terminal::resolve_selection(chosen, [&] { return engine::get_stack_names(run.docker_client); });
}

// Every visible volume of the engine's listing, for "[Select ALL]" in the volume dialog.
std::vector<std::string> all_volumes(const Run& run)
{
  const auto listing = engine::list_volumes_cli(run.docker_client);
  for (const auto& volume : listing) {
    spdlog::debug("Found volume: {}", volume);
  }
  return visible_volumes(listing);
}

std::vector<std::string> volume_dialog(const Run& run)
{
  const auto volumes = volume_dialog_items(engine::list_volume_names(run.docker_client));
  const Selection chosen = terminal::choose_many("Select Volumes", "Choose one or more volumes:",
                                                 terminal::make_selection_list(volumes));
  return terminal::resolve_selection(chosen, [&] { return all_volumes(run); });
}

} // namespace

const terminal::SelectionList& actions()
{
  static const terminal::SelectionList list{
    {"backup_vol", "Backup a Docker volume"},
    {"backup_app", "Backup a Docker application"},
    {"restore_vol", "Restore a Docker volume"},
    {"restore_app", "Restore a Docker application"},
  };
  return list;
}

bool hash_pattern_matches(const std::string& name)
{
  static const std::regex hash_pattern("^[0-9a-f]{64}$|^runner-");
  return std::regex_search(name, hash_pattern, std::regex_constants::match_continuous);
}

std::vector<std::string> visible_volumes(const std::vector<std::string>& names)
{
  std::vector<std::string> visible;
  std::copy_if(names.begin(), names.end(), std::back_inserter(visible),
               [](const std::string& name) { return !hash_pattern_matches(name); });
  return visible;
}

std::vector<std::string> volume_dialog_items(std::vector<std::string> names)
{
  std::sort(names.begin(), names.end());
  return visible_volumes(names);
}

int main(const Run& run)
{
  const auto selected_action = terminal::choose_one(std::string("Select one service - version: ") + VERSION,
                                                    "Choose a service:", actions());
  bool done = true;
  if (selected_action == "backup_vol") {
    done = flows::backup_volumes(run, volume_dialog(run));
  } else if (selected_action == "backup_app") {
    done = flows::backup_stacks(run, application_dialog(run));
  } else if (selected_action == "restore_vol") {
    done = flows::restore_volumes(run);
  } else if (selected_action == "restore_app") {
    done = flows::restore_stacks(run, application_dialog(run));
  }
  interrupt::check(); // an interrupt that came while services were being brought back
  spdlog::info("Operation complete.");
  return done ? 0 : 1;
}

} // namespace ostrell
