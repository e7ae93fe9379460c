#include "menu.hpp"

#include "engine/connection.hpp"
#include "engine/operations.hpp"
#include "flows/backup.hpp"
#include "flows/restore.hpp"
#include "interrupt.hpp"
#include "terminal/dialog.hpp"

#include <spdlog/spdlog.h>

namespace ostrell {

namespace {

Selection application_dialog()
{
  return terminal::choose_many("Select Applications", "Choose one or more applications:",
                               make_selection_list(engine::get_stack_names()));
}

} // namespace

const SelectionList& actions()
{
  static const SelectionList list{
    {"backup_vol", "Backup a Docker volume"},
    {"backup_app", "Backup a Docker application"},
    {"restore_vol", "Restore a Docker volume"},
    {"restore_app", "Restore a Docker application"},
  };
  return list;
}

int main(const Run& run)
{
  const auto selected_action = terminal::choose_one(
      std::string("Select one service - version: ") + VERSION, "Choose a service:", actions());
  // A connection of its own for the volume list, opened for every answer.
  const engine::Connection connection = engine::open_connection();
  bool done = true;
  if (selected_action == "backup_vol") {
    const auto volumes = volume_dialog_items(engine::list_volume_names(connection));
    const Selection value_in =
        terminal::choose_many("Select Volumes", "Choose one or more volumes:", make_selection_list(volumes));
    done = flows::backup(run, "volumes", value_in);
  } else if (selected_action == "backup_app") {
    done = flows::backup(run, "stacks", application_dialog());
  } else if (selected_action == "restore_vol") {
    done = flows::restore(run, "volumes");
  } else if (selected_action == "restore_app") {
    done = flows::restore(run, "stacks", application_dialog());
  }
  interrupt::check(); // an interrupt that came while services were being brought back
  spdlog::info("Operation complete.");
  return done ? 0 : 1;
}

} // namespace ostrell
