/*
 * Assembles the run context in dependency order: the run's identity first, then the helper
 * labelled with it, then the swarm view built on that helper.
 */
#include "run.hpp"

namespace ostrell {

Run make_run(Settings settings, std::string password, engine::Connection docker_client)
{
  const terminal::Style screen = terminal::detect_style(settings.terminal);
  RunId id = current_run(engine::swarm_node(docker_client).id);
  host::Helper helper(settings.HELPER_IMAGE,
                         archive::Store(settings.backup_dir, to_label(id), {settings.backup_group}),
                         engine::cli_flags(docker_client), to_label(id), settings.tmp_dir, settings.age_recipients);
  auto swarm = std::make_unique<host::Swarm>(
      helper, host::JobContext{docker_client, id, helper.store().root(), helper.image(), terminal::say});
  // The moves come last because the helper and swarm above still read these values; nullptr leaves
  // the claim empty.
  return Run{std::move(settings), Secret(std::move(password)), std::move(id), std::move(docker_client), screen,
             std::move(helper), nullptr, std::move(swarm)};
}

} // namespace ostrell
