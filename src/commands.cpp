/*
 * Turns command-line requests into backups, restores, listings and retention, leaving the work
 * itself to the flows, the engine calls and the archive store. Backup and restore go through
 * run_invocation(), which settles the node and stacks, checks the request, calls one flow and then
 * applies retention with prune_archives() and prune_remotes(). The remote commands wrap a remote
 * in a ShadowStore, so one listing and one retention plan serve local and remote archives alike. A
 * file that cannot be removed locally turns into exit status 1, while trouble with a remote's
 * retention stays a warning. No state is kept here between calls.
 */
#include "commands.hpp"

#include "archive/catalog.hpp"
#include "engine/claim.hpp"
#include "engine/inventory.hpp"
#include "engine/placement.hpp"
#include "engine/recovery.hpp"
#include "engine/stacks.hpp"
#include "flows/backup.hpp"
#include "flows/plan.hpp"
#include "flows/restore.hpp"
#include "flows/restore_stack.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/identity.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iostream>

namespace ostrell {

// The matching is left to members_named(); exactly one match gives its id, and the rest of the
// function only builds the error text.
std::string node_option(const std::vector<engine::SwarmMember>& members, const std::string& name)
{
  const auto named = engine::members_named(members, name);
  if (named.size() == 1) {
    return named.front().id;
  }
  std::string all;
  // With no match the whole swarm is listed, so the user sees what could be named; with several,
  // only the matches are.
  for (const auto& member : named.empty() ? members : named) {
    // Hostnames help after a miss, with the id standing in for an empty one. Between several
    // matches only ids are listed, because the message asks for an id.
    all += (all.empty() ? "" : ", ") + (named.empty() && !member.hostname.empty() ? member.hostname : member.id);
  }
  if (named.empty()) {
    throw UsageError(fmt::format("--node '{}' names no node of this swarm (its nodes: {})", printable(name), all));
  }
  throw UsageError(fmt::format("--node '{}' names several nodes of this swarm ({}); name one by its id", printable(name),
                               all));
}

// For example, deployed {a, b, c} with settings {b} and command line {b, x} excludes {b, x}: the
// stacks left are {a, c} and the unmatched names {x}.
StackSelection leave_out_stacks(const std::vector<std::string>& deployed, const std::vector<std::string>& from_settings,
                                 const std::vector<std::string>& from_command_line)
{
  std::vector<std::string> excluded = from_settings;
  for (const auto& name : from_command_line) {
    // A name given both in the settings and on the command line is not added again, so it is not
    // reported twice as unmatched.
    if (std::find(excluded.begin(), excluded.end(), name) == excluded.end()) {
      excluded.push_back(name);
    }
  }
  StackSelection selection;
  for (const auto& stack : deployed) {
    if (std::find(excluded.begin(), excluded.end(), stack) == excluded.end()) {
      selection.stacks.push_back(stack);
    }
  }
  for (const auto& name : excluded) {
    if (std::find(deployed.begin(), deployed.end(), name) == deployed.end()) {
      selection.unmatched.push_back(name);
    }
  }
  return selection;
}

int run_invocation(const Run& run, const Invocation& invocation)
{
  std::optional<std::string> node;
  // Resolved before any flow starts, so a --node value that names no node, or several, throws
  // while nothing has been changed.
  if (invocation.node) {
    node = node_option(engine::swarm_members(run.docker_client), *invocation.node);
  }
  flows::Answers answers;
  answers.from_menu = false;
  answers.at = invocation.at;
  answers.yes = invocation.yes;
  answers.merge = invocation.merge;
  answers.folder = invocation.folder;
  answers.from = invocation.from;
  answers.archive = invocation.archive;
  answers.node = node;
  answers.dry_run = invocation.dry_run;
  answers.keep = invocation.keep;
  bool ok = true;
  if (invocation.kind == Invocation::Kind::backup) {
    if (!invocation.volumes.empty()) {
      ok = flows::backup_volumes(run, invocation.volumes, answers);
    } else {
      auto stacks = invocation.all_stacks ? engine::get_stack_names(run.docker_client) : invocation.stacks;
      // Noted before the exclusions shrink the list, so that an empty swarm and a swarm whose
      // stacks are all left out get different errors below.
      const bool deployed = !stacks.empty();
      if (invocation.all_stacks) {
        const auto chosen = leave_out_stacks(stacks, run.settings.excluded_stacks, invocation.excluded_stacks);
        // An exclusion that matches nothing, such as a misspelt name, is a warning only; the
        // backup goes on with the stacks that remain.
        for (const auto& name : chosen.unmatched) {
          spdlog::warn("No stack named '{}' is deployed; nothing was left out for it.", printable(name));
        }
        stacks = chosen.stacks;
      }
      if (!deployed) {
        spdlog::error("No stack is deployed in this swarm; nothing was backed up.");
        ok = false;
      } else if (stacks.empty()) {
        spdlog::error("Every stack deployed in this swarm is left out (--exclude-stack, OSTRELL_EXCLUDE_STACKS); "
                      "nothing was backed up.");
        ok = false;
      } else {
        ok = flows::backup_stacks(run, stacks, answers);
      }
    }
  } else if (invocation.kind == Invocation::Kind::restore) {
    // A deployed stack's volumes are restored where they are (--node names where those of one
    // that is not are made), and over what they hold: without a terminal only with --yes.
    for (const auto& stack : invocation.stacks) {
      // The whole list is checked before the first restore begins, so a refusal over the last
      // stack leaves the earlier ones untouched too. A stack without services counts as not
      // deployed and passes without the two checks below.
      if (engine::get_stack_services(run.docker_client, stack).empty()) {
        continue;
      }
      if (node) {
        throw UsageError(fmt::format("--node goes with restore --stack only for a stack that is not deployed, and "
                                     "'{}' is: its volumes are restored where they are",
                                     printable(stack)));
      }
      if (!invocation.yes && !terminal::stdin_is_terminal()) {
        throw UsageError("restore without a terminal needs --yes to confirm it; nothing was changed");
      }
    }
    // Without stacks there must be at least one volume, since front() on an empty vector is
    // undefined.
    ok = invocation.stacks.empty() ? flows::restore_volume(run, invocation.volumes.front(), answers)
                                   : flows::restore_stacks(run, invocation.stacks, answers);
  }
  // A keep of 0 means no retention at all.
  if (ok && invocation.keep > 0 && !invocation.dry_run) {
    // Retention once the new archives are there, never after a failed backup.
    ok = prune_archives(run.store(), invocation.keep, false) == 0;
    prune_remotes(run.settings, std::nullopt, invocation.keep, false);
  }
  terminal::say("Operation complete.");
  return ok ? 0 : 1;
}

// Opens a connection of its own. A failing engine yields nothing rather than an empty set, which
// would instead mean that no stack is deployed and make refuse_unknown_stacks() refuse names.
std::optional<std::set<std::string>> deployed_stacks(const engine::EngineSettings& engine)
{
  try {
    const engine::Connection connection = engine::open_connection(engine);
    const auto names = engine::get_stack_names(connection);
    return std::set<std::string>(names.begin(), names.end());
  } catch (const Error&) {
    return std::nullopt; // said where the engine is asked next
  }
}

// Collects the unknown names before throwing, so one message covers them all: for a, x, x, y with
// only a deployed and nothing stored or on record, it names "x, y".
void refuse_unknown_stacks(const std::vector<std::string>& stacks, const std::optional<std::set<std::string>>& deployed,
                           const archive::Store& store, const std::function<bool(const std::string& stack)>& on_record)
{
  if (!deployed) {
    return;
  }
  const auto folders = store.applications();
  std::vector<std::string> unknown;
  for (const auto& stack : stacks) {
    const bool in_store = std::find(folders.begin(), folders.end(), stack) != folders.end();
    // The order matters: on_record is asked only about names neither deployed nor stored, and is
    // tested first because calling an empty std::function throws. The last test keeps a repeated
    // name from being listed twice.
    if (!deployed->count(stack) && !in_store && !(on_record && on_record(stack)) &&
        std::find(unknown.begin(), unknown.end(), stack) == unknown.end()) {
      unknown.push_back(stack);
    }
  }
  if (unknown.empty()) {
    return;
  }
  std::string names;
  for (const auto& stack : unknown) {
    names += (names.empty() ? "" : ", ") + printable(stack);
  }
  throw Error(fmt::format("no stack{} {}: not deployed and no archives under {}", unknown.size() == 1 ? "" : "s",
                          names, store.root()));
}

int list_archives(const archive::Store& store, const std::vector<std::string>& stacks)
{
  const auto all = store.applications();
  // Named stacks are printed in the order given, repeats included; an empty list means every
  // folder of the store.
  for (const auto& stack : stacks.empty() ? all : stacks) {
    // Checked before the name is used to look into the store. Stacks earlier in the list have
    // already been printed when this throws.
    if (!archive::valid_name(stack)) {
      throw Error(fmt::format("'{}' is not a valid stack name", printable(stack)));
    }
    std::cout << stack << "/\n";
    if (std::find(all.begin(), all.end(), stack) == all.end()) {
      std::cout << "  no archives yet\n"; // deployed, never backed up
      continue;
    }
    for (const auto& run : archive::backup_runs(store, stack)) {
      const size_t count = run.volumes.size();
      std::cout << fmt::format("  backup run {} ({} volume{})\n", flows::time_text(run.time), count,
                               count == 1 ? "" : "s");
    }
    for (const auto& volume : store.volume_folders(stack)) {
      for (const auto& archive : archive::archives_in(store, stack, volume)) {
        // The widths are minimums: a volume name over 20 characters is not cut but pushes the rest
        // of its row to the right. The last column joins volume folder and file name, giving the
        // path within the stack's folder.
        std::cout << fmt::format("  {:<20} {}  {:>10}  {:<6}  {}  {}/{}\n", volume, flows::time_text(archive.time),
                                 human_size(archive.size),
                                 std::string(archive.zip ? "zip" : "tar.gz") + (archive.encrypted ? archive::AGE : ""),
                                 archive.checked ? "checksum" : "no checksum", volume, archive.name);
      }
    }
  }
  return 0;
}

std::vector<engine::HeldService> list_held_services(const engine::EngineSettings& engine,
                                                    const std::vector<std::string>& stacks)
{
  std::vector<engine::HeldService> held;
  RunId self;
  try {
    const engine::Connection connection = engine::open_connection(engine);
    // This run's own identity, built on the node's id, is what describe_held() and
    // left_by_ended_runs() compare the holders with.
    self = current_run(engine::swarm_node(connection).id);
    held = engine::held_services(connection);
  } catch (const Error& e) {
    // Flushed first so that the warning comes after the listing already printed when both streams
    // go to the same terminal.
    std::cout.flush();
    std::cerr << "ostrell: warning: the services held at 0 could not be listed: " << sanitize_utf8(e.what()) << std::endl;
    return {};
  }
  // Filtering here narrows the returned services as well as the printed ones, so a caller that
  // named stacks gets nothing back about others.
  std::erase_if(held, [&stacks](const engine::HeldService& service) {
    return !stacks.empty() && std::find(stacks.begin(), stacks.end(), service.stack) == stacks.end();
  });
  if (held.empty()) {
    return {};
  }
  std::cout << "services held at 0:\n";
  for (const auto& line : engine::describe_held(held, self)) {
    std::cout << "  " << printable(line) << "\n";
  }
  return engine::left_by_ended_runs(held, self);
}

// The plan is made once, up front. A removal that fails is reported and the next path is still
// tried.
int prune_archives(const archive::Store& store, unsigned keep, bool dry_run)
{
  const auto plan = archive::prune_plan(store, keep);
  int status = 0;
  for (const auto& path : plan) {
    if (dry_run) {
      terminal::say("would remove " + path);
      continue;
    }
    // The plan holds no link, but one may have taken a folder's place since.
    const auto error = store.remove(path);
    if (error) {
      terminal::say_error("ostrell: error: cannot remove " + path + ": " + error.message());
      status = 1;
    } else {
      terminal::say("removed " + path);
    }
  }
  terminal::say(fmt::format("{} file(s) {}, keeping the {} newest backup run(s) of each stack and archive(s) of each "
                            "volume folder.",
                            plan.size(), dry_run ? "would be removed" : "removed", keep));
  return status;
}

int list_remote(const Settings& settings, const std::string& name, const std::vector<std::string>& stacks)
{
  const remote::Remote remote = remote::resolve_remote(name, settings.remotes, settings.rclone_environment);
  // Built before the heading is printed, so a remote that throws here leaves no heading without a
  // list.
  const ShadowStore shadow(remote, "", settings.tmp_dir);
  std::cout << "remote " << remote::shown(remote) << ":\n";
  return list_archives(shadow.store(), stacks);
}

int prune_remotes(const Settings& settings, const std::optional<std::string>& name, unsigned keep, bool dry_run)
{
  // Resolved outside the try below: a name that does not resolve throws to the caller instead of
  // becoming a warning.
  const auto remotes =
      name ? std::vector<remote::Remote>{remote::resolve_remote(*name, settings.remotes, settings.rclone_environment)}
           : settings.remotes;
  for (const auto& remote : remotes) {
    // One try for each remote, so an Error from one does not keep the next from being pruned.
    try {
      const ShadowStore shadow(remote, "", settings.tmp_dir);
      const auto plan = archive::prune_plan(shadow.store(), keep);
      size_t removed = 0;
      for (const auto& path : plan) {
        // The plan's paths belong to the shadow store; the part relative to it is what addresses
        // the object on the remote.
        const std::string relative = shadow.relative(path);
        if (dry_run) {
          terminal::say("would remove " + remote::shown(remote::object_path(remote, relative)));
          continue;
        }
        std::string message;
        if (!remote::remove(remote, relative, message)) {
          // An append-only or write-only remote refuses every deletion: one warning, not one a file.
          terminal::say_error("ostrell: warning: remote " + remote::shown(remote) + " refused to delete " +
                              printable(relative) +
                              " (" + printable(message) + "); its retention stops here");
          // Leaves the loop over files only, so the summary is still said. If the third of five
          // deletions is refused, it reports 2 files removed; a dry run would report 5.
          break;
        }
        ++removed;
        terminal::say("removed " + remote::shown(remote::object_path(remote, relative)));
      }
      terminal::say(fmt::format("{} file(s) {} on remote {}, keeping the {} newest backup run(s) of each stack and "
                                "archive(s) of each volume folder.",
                                dry_run ? plan.size() : removed, dry_run ? "would be removed" : "removed",
                                remote::shown(remote), keep));
    } catch (const Error& e) {
      terminal::say_error("ostrell: warning: the retention of remote " + remote::shown(remote) +
                          " was not applied: " + sanitize_utf8(e.what()));
    }
  }
  return 0;
}

// The invocation must name a remote, as it is dereferenced unchecked, and a volume when it names
// no stack.
void fetch_for_restore(const Settings& settings, const Invocation& invocation, const FetchedCopies& copies)
{
  const remote::Remote remote =
      remote::resolve_remote(*invocation.remote, settings.remotes, settings.rclone_environment);
  terminal::say("Copying the archives to restore from remote " + remote::shown(remote) + "...");
  if (invocation.stacks.empty()) {
    const std::string& volume = invocation.volumes.front();
    // An explicit --from wins; otherwise the folder is derived from the volume's own name.
    fetch_volume_archive(remote, invocation.from.value_or(archive::volume_stack_folder(archive::volume_of(volume))),
                         volume, invocation.archive, copies);
    return;
  }
  for (const auto& stack : invocation.stacks) {
    // A stack whose copy throws ends the loop, so the stacks after it are not fetched.
    fetch_stack_run(remote, stack, invocation.at, copies);
  }
}

} // namespace ostrell
