#include "flows/backup.hpp"

#include "archive/catalog.hpp"
#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/placement.hpp"
#include "flows/helper_run.hpp"
#include "flows/offsite.hpp"
#include "flows/reach.hpp"
#include "flows/backup_staging.hpp"
#include "flows/restore_into.hpp"
#include "flows/service_guard.hpp"
#include "flows/service_options.hpp"
#include "flows/stack_frame.hpp"
#include "flows/zip_keep.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

namespace ostrell::flows {

using terminal::say;

namespace {


// On a swarm of several nodes, the services that use a local volume come back on its node, not
// on another one with an empty volume of the same name.
void pin_to_volume(const Run& run, ServiceGuard& guard, const std::string& volume)
{
  try {
    if (const auto home = run.site(volume).home) {
      const auto mounts = engine::get_volume_services(run.docker_client);
      if (const auto found = mounts.find(volume); found != mounts.end()) {
        guard.pin(found->second, *home);
      }
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    // The backup goes on; the services come back wherever the swarm places them.
    say(fmt::format("The services of volume '{}' could not be placed on its node for their restart: {}", volume,
                    e.what()));
  }
}

// The folder a volume without services is archived under: the operator's answer, or the
// folder derived from its name when the answer is empty.
std::string ask_folder(const std::string& volume, const Answers& answers)
{
  if (answers.folder) {
    return *answers.folder;
  }
  if (!answers.from_menu) {
    return archive::volume_stack_folder(volume);
  }
  for (;;) {
    const auto answer = terminal::read_line(
        fmt::format("No services found using volume '{}'. Please enter a name for backup folder: ", volume));
    if (!answer) {
      throw Error(fmt::format("no backup folder given for volume '{}': the input ended", volume));
    }
    if (answer->empty()) {
      return archive::volume_stack_folder(volume);
    }
    // The rule --folder is held to.
    if (archive::valid_name(*answer)) {
      return *answer;
    }
    say(fmt::format("'{}' is not a valid folder name: letters, digits, \"_\", \".\" and \"-\", beginning with a "
                    "letter or digit; or nothing for '{}'.",
                    printable(*answer), archive::volume_stack_folder(volume)));
  }
}

// Reads a new archive back and writes its checksum file; an ERROR, and false, when it does
// not read back.
bool seal(const Run& run, const archive::NewArchive& archive)
{
  if (archive::is_encrypted(archive.path)) {
    return true; // read on its way in by the helper that wrote it, before it was encrypted
  }
  if (run_helper(run, run.helper.seal(archive), "Archive Check", archive.volume)) {
    return true;
  }
  spdlog::error("The new archive of volume '{}' did not read back; it was not kept.", archive.volume);
  return false;
}

Outcome backup_stack_volume(const Run& run, const std::string& stack, const std::string& volume,
                            std::map<std::string, std::string>& written, const std::vector<std::string>& exclude)
{
  if (!volume_known(run, volume)) {
    spdlog::error("Volume '{}' does not exist in the engine; no archive was written.", volume);
    return {volume, false, "no such volume"};
  }
  const archive::NewArchive archive = run.store().create(stack, volume, run.helper.ending(archive::TAR_GZ));
  bool ok = false;
  try {
    run.store().claim(archive);
    ok = run_helper(run, run.helper.tar_backup(volume, archive, run.helper.has_pigz(), exclude), "Volume Backup", volume,
                    {.folder = archive.folder, .reader = "tar"}) &&
         seal(run, archive);
  } catch (const Interrupted&) {
    run.store().discard(archive);
    throw;
  } catch (const Error& e) {
    say(fmt::format("Error during backup of volume '{}': {}", volume, e.what()));
  }
  const auto committed = run.store().commit(archive, ok);
  if (committed.ok) {
    written[volume] = archive.path;
  }
  return {volume, committed.ok, committed.detail, std::nullopt, committed.bytes};
}

// "while its services are stopped", or while_stopped()'s words for a volume a service that keeps running mounts.
std::string while_its_stopped(const Staging& staging, const std::string& volume)
{
  return staging.live.count(archive::volume_of(volume)) ? while_stopped(staging, volume)
                                                         : "while its services are stopped";
}

// The work on one volume of the stopped stack: its copy was made, or it is backed up directly
// (saying why when its copy failed).
Outcome staged_or_direct(const Run& run, const std::string& stack, const std::string& volume, const Staging& staging,
                         std::map<std::string, std::string>& written)
{
  if (staging.copies.count(volume)) {
    return {volume, true, "copied, to be compressed once the services are back"};
  }
  if (staging.chosen.count(volume) && staging.direct.count(volume)) {
    spdlog::warn("Volume '{}' is compressed {}: {}.", volume, while_its_stopped(staging, volume),
                 staging.direct.at(volume));
  }
  const auto excluded = staging.excluded.find(archive::volume_of(volume));
  return backup_stack_volume(run, stack, volume, written,
                             excluded == staging.excluded.end() ? std::vector<std::string>{} : excluded->second);
}

// One volume on its way through a volume backup: what its checks found before anything stops.
struct VolumeBackup {
  const Run& run;
  const Answers& answers;
  const std::string& volume;
  size_t attempt = 0;                  // its attempt in the run's journal
  std::vector<std::string> related;    // the services that use it
  std::vector<ServiceOptions> options; // their labels
  std::vector<std::string> to_stop;    // those their labels let stop
  std::optional<host::ZipLosses> losses = std::nullopt; // what its zip cannot keep, measured before the plan

  // The plan comes before anything stops: with services, before the stop line; without,
  // once the folder is known (nothing stops then).
  std::string show_plan(const std::string& stack_folder) const
  {
    std::vector<ServiceScale> scales;
    for (const auto& service : to_stop) {
      scales.emplace_back(service, engine::get_service_scale(run.docker_client, service));
    }
    return print_plan(run, "volume '" + volume + "'", scales,
                      {{volume,
                        "a new password " + run.helper.ending(archive::ZIP) + " in " +
                            run.store().volume_folder(stack_folder, volume),
                        std::nullopt, zip_loss_lines(losses)}},
                      run.store().root());
  }
};

// The checks before anything stops: the volume's name, its reach, that it exists, and its
// services' labels. The outcome that ends the volume's backup, or nothing when it goes on.
std::optional<Outcome> check_before_stop(VolumeBackup& pass, const engine::VolumeServices& mounts)
{
  const Run& run = pass.run;
  const std::string& volume = pass.volume;
  const auto found = mounts.find(archive::volume_of(volume));
  pass.related = found == mounts.end() ? std::vector<std::string>{} : found->second;
  say("Related services: " + archive::list_form(pass.related));
  if (!archive::valid_item_name(volume)) {
    spdlog::error("'{}' is not a valid volume name; it was skipped.", printable(volume));
    return Outcome{printable(volume), false, "not a valid volume name"};
  }
  if (const auto why = unreachable(run, volume, true)) {
    spdlog::error("Volume '{}' was not backed up: {}.", volume, *why);
    return Outcome{volume, false, "out of reach: " + *why};
  }
  if (!volume_known(run, volume)) {
    say(fmt::format("Volume '{}' does not exist.", volume));
    return Outcome{volume, false, "no such volume"};
  }
  // What the services' own labels ask, checked before anything stops (a volume named here
  // is backed up whatever ostrell.exclude says: that label chooses for stack runs).
  try {
    pass.options = service_options(run.docker_client, pass.related);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::error("Volume '{}' was not backed up: {}.", volume, e.what());
    return Outcome{volume, false, "a label of its services is in error"};
  }
  for (auto& option : pass.options) {
    option.exclude = false;
  }
  pass.to_stop = stopped_services(pass.options, Work::backup);
  say_backup_options(pass.options);
  run.helper.check_image(); // before anything stops: a helper that cannot run writes nothing
  return std::nullopt;
}

// The plan and the go-ahead; the outcome of a volume left as it is (not confirmed, or a dry
// run), or nothing when the backup goes on.
std::optional<Outcome> plan_and_go_ahead(const VolumeBackup& pass)
{
  const Run& run = pass.run;
  const Answers& answers = pass.answers;
  const std::string& volume = pass.volume;
  std::string plan;
  if (!pass.related.empty() || answers.dry_run) {
    plan = pass.show_plan(pass.related.empty() && answers.folder
                              ? *answers.folder
                              : archive::volume_stack_folder(archive::volume_of(volume)));
  }
  // One rule for every backup: from the menu on a terminal the plan is asked about before
  // services stop (Yes preselected); the command line goes ahead.
  if (!answers.dry_run && !pass.to_stop.empty() &&
      !go_ahead(answers, "Backup " + volume, plan,
                "Stop the services that use volume '" + volume + "' and back it up?", false)) {
    say(fmt::format("Volume '{}' was left as it is.", volume));
    run.journal.drop(pass.attempt);
    return Outcome{volume, true, "skipped: not confirmed"};
  }
  if (answers.dry_run) {
    say(fmt::format("Dry run: volume '{}' was left as it is; nothing was stopped or written.", volume));
    run.journal.drop(pass.attempt);
    return Outcome{volume, true, "dry run: planned only"};
  }
  return std::nullopt;
}

// What must hold just before the stop: no restore left half done in the volume, and the hooks
// before the backup passed. The outcome that ends the volume's backup, or nothing.
std::optional<Outcome> settle_and_run_pre_hooks(const VolumeBackup& pass)
{
  if (!settle_unfinished_restore(pass.run, pass.volume)) {
    return Outcome{pass.volume, false, "holds a restore that could not be put back"};
  }
  if (!run_hooks(pass.run, pass.options, BACKUP_PRE_LABEL, true).empty()) {
    say(fmt::format("Volume '{}' was left as it is: a hook before its backup failed (see above); nothing was "
                    "stopped.",
                    pass.volume));
    return Outcome{pass.volume, false, "not backed up: a hook before the backup failed"};
  }
  return std::nullopt;
}

// The stopped part: the services stop, the password .zip is written and read back, the
// services start again and the hooks after the backup run.
Outcome stop_and_back_up(const VolumeBackup& pass)
{
  const Run& run = pass.run;
  const std::string& volume = pass.volume;
  const auto started = std::chrono::steady_clock::now();
  // Made before the stop; removed once the services are back (a killed run's by the next start).
  std::optional<host::StagingFolder> work = zip_folder(run, volume);
  say("Stopping related services...");
  ServiceGuard guard(run);
  const std::string stack_folder = pass.related.empty() ? ask_folder(volume, pass.answers)
                                                        : archive::volume_stack_folder(archive::volume_of(volume));
  if (pass.related.empty()) {
    pass.show_plan(stack_folder);
    run.journal.relabel(pass.attempt, stack_folder);
  }
  // Together, as the stack flows stop theirs: the downtime is the slowest service's stop,
  // not the sum of them all.
  guard.locate({volume});
  stop_services_together(run, guard, pass.to_stop);
  pin_to_volume(run, guard, volume);
  const archive::NewArchive archive = run.store().create(stack_folder, volume, run.helper.ending(archive::ZIP));
  spdlog::info("Starting backup for volume '{}' to '{}'", volume, archive.path);
  // Shown once, as the INFO line of the run.
  const auto command = run.helper.zip_backup(volume, archive, work ? work->path() : std::string());
  bool ok = false;
  try {
    run.store().claim(archive);
    ok = run_helper(run, command, "Volume Backup", volume, {.folder = archive.folder, .reader = "zip"}) &&
         seal(run, archive);
  } catch (...) {
    run.store().discard(archive);
    throw;
  }
  const auto committed = run.store().commit(archive, ok);
  if (const auto lost = committed.ok ? zip_loss_warning(volume, pass.losses) : std::nullopt) {
    spdlog::warn(*lost);
  }
  say("Starting related services...");
  guard.restart();
  work.reset();
  // The hooks after the backup, also after a failure; one that fails fails the item (the
  // archive stays good).
  const bool hooks_ok = run_hooks(run, pass.options, BACKUP_POST_LABEL, false).empty();
  // Off-site once the services are back; a copy that failed fails the item, the archive stays.
  auto offsite = committed.ok ? copy_archive_offsite(run, stack_folder, volume, archive.path) : std::nullopt;
  if (committed.ok) {
    // Then what the remotes lack of the folder's earlier backups (a remote that failed is left alone).
    const auto caught = catch_up_offsite(run, stack_folder, pass.answers.keep);
    offsite = offsite ? offsite : caught;
  }
  return {volume, committed.ok && hooks_ok && !offsite,
          offsite ? committed.detail + " (" + offsite->detail + ")"
          : hooks_ok ? committed.detail
                     : committed.detail + " (a hook after the backup failed)",
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started),
          committed.bytes};
}

} // namespace

bool backup_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers)
{
  std::string started;                        // the time key of the stack's copy (its services stopped)
  std::chrono::system_clock::time_point started_at; // the same time
  std::map<std::string, std::string> written; // volume to its new archive, per stack
  Staging staging;                            // per stack
  StackSteps steps;
  steps.action = "backup";
  steps.dry_run = answers.dry_run;
  steps.heading = "Backing up stack: ";
  // Every copy of a volume on several nodes is kept, each under its node's name.
  steps.items = [&](const std::string&, const std::string& volume) { return volume_items(run, volume); };
  steps.check = [&](const std::string&, const std::string& volume) -> std::optional<Outcome> {
    if (const auto why = unreachable(run, volume, true)) {
      spdlog::error("Volume '{}' was not backed up: {}.", volume, *why);
      return Outcome{volume, false, "out of reach: " + *why};
    }
    if (!answers.dry_run && !settle_unfinished_restore(run, volume)) {
      return Outcome{volume, false, "holds a restore that could not be put back"};
    }
    return std::nullopt;
  };
  steps.gate = [&](const std::string& stack, const std::vector<ServiceScale>& services,
                   const std::vector<std::string>& volumes) {
    staging = Staging{};
    auto plan = choose_staged(run, stack, volumes, staging, answers.dry_run);
    note_running(run, services, staging);
    note_volumes(run, service_options(run.docker_client, engine::get_stack_services(run.docker_client, stack)),
                 services, staging, plan);
    const std::string text = print_plan(run, "stack '" + stack + "'", services, plan, run.store().root());
    for (const auto& [volume, why] : staging.direct) {
      spdlog::info("Volume '{}' is compressed {}, because {}.", volume, while_its_stopped(staging, volume), why);
    }
    if (answers.dry_run) {
      return true; // the frame leaves the stack as it is
    }
    run.helper.has_pigz(); // asked now, not while the services are down
    written.clear();
    return go_ahead(answers, "Backup " + stack, text, "Stop the services of stack '" + stack + "' and back it up?",
                    false);
  };
  steps.before_stop = [&](const std::string&, const std::vector<std::string>& volumes) {
    copy_ahead(run, volumes, staging);
  };
  steps.prepare = [&](const std::string& stack, const std::vector<std::string>& volumes) {
    started_at = std::chrono::system_clock::now(); // the run's time is its data's, not the plan's
    started = archive::timestamp(started_at);
    stage_volumes(run, stack, volumes, staging);
  };
  steps.work = [&](const std::string& stack, const std::string& volume, ServiceGuard& guard) {
    pin_to_volume(run, guard, volume);
    return staged_or_direct(run, stack, volume, staging, written);
  };
  steps.finish = [&](const std::string&, const Outcome& done) -> std::optional<Outcome> {
    const auto copy = staging.copies.find(done.item);
    if (copy == staging.copies.end()) {
      return std::nullopt;
    }
    return compress_staged(run, done.item, copy->second, staging, written);
  };
  steps.end = [&](const std::string& stack, const std::vector<Outcome>& outcomes) -> std::optional<Outcome> {
    const host::Exclusions excluded = staging.excluded;
    staging = Staging{}; // the staging folder goes with the stack
    // A run that wrote every volume of the stack is a point in time a restore can choose; without
    // its manifest a stack restore would take the run before, so the stack's backup failed.
    const bool whole = std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.ok; });
    if (!whole || written.empty()) {
      return std::nullopt;
    }
    try {
      // How the stack declares each volume, for a restore that makes them again (no option's value).
      std::map<std::string, archive::VolumeDriver> drivers;
      for (const auto& [volume, driver] : engine::get_stack_volume_drivers(run.docker_client, stack)) {
        drivers[volume] = {driver.name, driver.options};
      }
      archive::write_manifest(run.store(), stack, started, written, drivers, run.helper.recipients(), excluded);
    } catch (const Error& e) {
      spdlog::error("The backup of stack '{}' failed: {}. A stack restore cannot choose this run (it would take the "
                    "one before); its archives stay, each its volume's newest.",
                    stack, e.what());
      return Outcome{stack, false, "its run manifest could not be written"};
    }
    // The stack's record takes the run's time: the one the manifest and list show, and restore --at takes.
    run.journal.note_run("backup", stack, started,
                         std::chrono::duration_cast<std::chrono::seconds>(started_at.time_since_epoch()).count());
    // This run first, then what the remotes lack of the runs before (a run cut short, a remote that was down).
    const auto failed =
        copy_run_offsite(run, {stack, started, archive::manifest_path(run.store(), stack, started), written, {}, {}, {}, {}, 0, excluded});
    const auto caught = catch_up_offsite(run, stack, answers.keep);
    return failed ? failed : caught;
  };
  return for_each_stopped_stack(run, stacks, steps);
}

bool backup_volumes(const Run& run, const std::vector<std::string>& volumes, const Answers& answers)
{
  if (answers.folder && !archive::valid_name(*answers.folder)) {
    spdlog::error("'{}' is not a valid folder name; no volume was backed up.", printable(*answers.folder));
    return false;
  }
  if (!archive::zip_password_usable(run.BACKUP_PASSWORD)) {
    spdlog::error("The {}. No volume was backed up; change the password in Vault.", archive::UNUSABLE_ZIP_PASSWORD);
    return false;
  }
  const auto mounts = engine::get_volume_services(run.docker_client);
  // A volume with a copy on each of several nodes is backed up copy by copy.
  std::vector<std::string> items;
  for (const auto& volume : volumes) {
    if (archive::valid_name(volume)) {
      const auto copies = volume_items(run, volume);
      items.insert(items.end(), copies.begin(), copies.end());
    } else {
      items.push_back(volume);
    }
  }
  // One volume's backup; the attempt in the run's journal is labelled with the folder its
  // archives go to.
  const auto back_up = [&](const std::string& volume, size_t attempt) -> Outcome {
    VolumeBackup pass{run, answers, volume, attempt, {}, {}, {}};
    if (auto ended = check_before_stop(pass, mounts)) {
      return std::move(*ended);
    }
    pass.losses = measure_zip_losses(run, volume); // once, read-only, before anything stops
    if (auto ended = plan_and_go_ahead(pass)) {
      return std::move(*ended);
    }
    if (auto ended = settle_and_run_pre_hooks(pass)) {
      return std::move(*ended);
    }
    return stop_and_back_up(pass);
  };
  std::vector<Outcome> outcomes;
  for (const auto& volume : items) {
    interrupt::check_before_work(); // nothing new is stopped after an interrupt
    say("Backing up volume: " + volume);
    const size_t attempt = run.journal.begin("backup", archive::volume_stack_folder(archive::volume_of(volume)), volume);
    outcomes.push_back(back_up(volume, attempt));
    run.journal.end(attempt, outcomes.back().ok, outcomes.back().bytes);
  }
  return print_summary(outcomes);
}

} // namespace ostrell::flows
