#include "startup.hpp"

#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "engine/claim.hpp"
#include "engine/recovery.hpp"
#include "host/calls.hpp"
#include "host/cleanup.hpp"
#include "host/exchange.hpp"
#include "host/staging.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/identity.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "flows/restore_ahead.hpp"
#include "flows/restore_into.hpp"
#include "flows/restore_records.hpp"
#include "remote_copies.hpp"
#include "settings_file.hpp"
#include "vault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

std::string obtain_token(const std::optional<std::string>& VAULT_TOKEN)
{
  if (VAULT_TOKEN) {
    return *VAULT_TOKEN;
  }
  const auto typed = terminal::read_masked("Valult root token : ");
  if (!typed) {
    throw AuthenticationFailed("no token was given: the input ended at the token prompt");
  }
  return *typed;
}

GivenToken given_token(const std::optional<std::string>& VAULT_TOKEN, const std::string& token_file)
{
  if (VAULT_TOKEN) {
    return {*VAULT_TOKEN, "VAULT_TOKEN"};
  }
  if (!token_file.empty()) {
    try {
      return {read_token_file(token_file), "VAULT_TOKEN_FILE " + token_file};
    } catch (const Error& e) {
      throw AuthenticationFailed(e.what()); // a file that is missing or not root's alone: no token to check
    }
  }
  return {obtain_token(std::nullopt), "the prompt"};
}

void check_token(const vault::Client& client, const GivenToken& given)
{
  vault::TokenCheck check;
  try {
    check = vault::check_token(client);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    throw AuthenticationFailed(printable(e.what()));
  }
  if (check.accepted) {
    return;
  }
  if (given.token.empty()) {
    throw AuthenticationFailed(given.from == "VAULT_TOKEN"  ? "no token was given: VAULT_TOKEN is empty"
                               : given.from == "the prompt" ? "no token was given: nothing was typed at the prompt"
                                                            : "no token was given: " + given.from + " is an empty file");
  }
  // Vault's own words, unless they were to repeat the token.
  const bool say_detail = !check.detail.empty() && check.detail.find(given.token) == std::string::npos;
  throw AuthenticationFailed(fmt::format("Vault at {} refused the token from {} (status {}{})", vault::shown(client),
                                         given.from, check.status, say_detail ? ": " + printable(check.detail) : ""));
}

namespace {

// Undoes in `volume` a restore that an ended run left unfinished (a no-op for any other
// volume), before the services that use it come back; false when the volume could not be put
// back. The helper carries this run's label, so a start that is cut short during it leaves
// nothing the next start cannot find and stop. For a volume of another node, a job there (the
// same helper, without the exchange folder: its state says enough).
bool settle_volume(host::CleanupHost& cleanups, const std::string& image, const std::string& backup_root,
                   const RunId& self, const std::string& volume, const std::string& node)
{
  // Only the state folders recorded under the backup root are undone (their records are
  // removed with the leftovers of restores unpacked ahead, each by its own node's helper).
  // A stack restore that did not swap every volume of its stack has its swapped ones put back.
  const auto [back, rest] = flows::revert_or_undo(flows::recorded_states(backup_root, volume, true),
                                                  flows::unwhole_stack_states(backup_root, self));
  std::vector<archive::HelperCall> undo;
  if (!back.empty()) {
    undo.push_back(host::restore_undo_command(image, volume, back, true));
  }
  if (!rest.empty() || back.empty()) {
    undo.push_back(host::restore_undo_command(image, volume, rest));
  }
  if (!cleanups.here(node)) {
    return std::all_of(undo.begin(), undo.end(), [&](const archive::HelperCall& command) {
      const auto ended = cleanups.run_there(command, node, "undo");
      if (!ended.ok) {
        const auto& state = ended.there;
        terminal::say(fmt::format("Volume '{}' on node {} could not be checked for a restore left unfinished: the "
                                  "job there ended {}{}",
                                  volume, node.substr(0, 12), state.state.empty() ? "without a task" : state.state,
                                  state.error.empty() ? "" : " (" + printable_lines(state.error) + ")"));
      }
      return ended.ok;
    });
  }
  if (!cleanups.has_volume(volume)) {
    return true; // a helper would create it
  }
  std::string out;
  for (const auto& command : undo) {
    const auto ended = cleanups.run_here(command);
    if (!ended.ok) {
      terminal::say(fmt::format("Volume '{}' could not be checked for a restore left unfinished: {}", volume,
                                printable_lines(ended.here.err)));
      return false;
    }
    out += ended.here.out;
  }
  // Only a recorded state folder that the undo found speaks (a volume's own entries, named alike, never do); an
  // empty one says nothing of the volume: its restore had not changed it, or had ended.
  const flows::Undo said = flows::undo_said(out);
  if (said == flows::Undo::put_back) {
    terminal::say(fmt::format("Volume '{}' held a restore that an earlier run left unfinished; it was put back as it "
                              "was before that restore.",
                              volume));
  } else if (said == flows::Undo::finished) {
    terminal::say(fmt::format("Volume '{}' held a restore that an earlier run had finished but not cleaned up; its "
                              "clean-up was completed.",
                              volume));
  }
  return true;
}

// Puts right what ended runs left behind, once this run holds the claim: first with the engine alone (a Vault that
// cannot be reached or refuses the token must not keep services down), then what they left in the backup root and
// on the nodes.
void clear_ended_runs(const engine::Connection& docker_client, const Settings& settings, const archive::Store& store,
                      const RunId& self)
{
  host::EngineCleanups cleanups(docker_client, self);
  engine::recover(docker_client, self, terminal::say, [&](const std::string& volume, const std::string& node) {
    return settle_volume(cleanups, settings.HELPER_IMAGE, settings.backup_dir, self, volume, node);
  });
  store.check_root();
  // Staging folders of ended runs, each removed on its node.
  host::remove_staging_leftovers(cleanups, docker_client, settings.HELPER_IMAGE, store.root(), settings.staging_dir,
                                 self, terminal::say);
  // Archives a killed run had unpacked beside volumes before their stop.
  flows::remove_ahead_leftovers(cleanups, settings.HELPER_IMAGE, store.root(), self, terminal::say);
  const auto ended = [&self](const std::string& owner) {
    const auto run = parse_run_label(owner);
    return run && engine::run_ended(*run, self);
  };
  // What jobs on other nodes wrote back for a run that ended before it read it: their jobs
  // are gone by now (the recovery above), so no file there is still in use.
  host::remove_job_leftovers(store.root());
  for (const auto& path : store.remove_ended_partials(ended)) {
    terminal::say(fmt::format("Removed the partial file {} of an earlier run that has ended.", path));
  }
  for (const auto& path : remove_fetched_leftovers(store.root(), ended)) {
    terminal::say(fmt::format("Removed the copies {} that an earlier run had fetched from a remote.", path));
  }
}

// What kind of file a mode names, for a refusal.
const char* file_kind(mode_t mode)
{
  return S_ISFIFO(mode) ? "a FIFO" : S_ISDIR(mode) ? "a folder" : S_ISSOCK(mode) ? "a socket"
       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "not a plain file";
}

} // namespace

Secret read_identity_file(const std::string& path)
{
  // O_NONBLOCK: a FIFO put there must not hang the start (nor the check); a regular file reads as always.
  const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file && errno == ELOOP) {
    throw Error(fmt::format("OSTRELL_AGE_IDENTITY_FILE {} is a symbolic link, which is never followed there: name the "
                            "file itself",
                            path));
  }
  struct stat facts {};
  if (!file || ::fstat(file.get(), &facts) != 0) {
    throw Error(fmt::format("OSTRELL_AGE_IDENTITY_FILE {} could not be opened: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(facts.st_mode)) {
    throw Error(fmt::format("OSTRELL_AGE_IDENTITY_FILE {} is not a regular file ({}): name the file of the identity",
                            path, file_kind(facts.st_mode)));
  }
  if (facts.st_uid != 0 || (facts.st_mode & 077) != 0) {
    throw Error(fmt::format("OSTRELL_AGE_IDENTITY_FILE {} must be a file of root's that only root reads (mode 0600); it "
                            "is {} with mode {:04o}",
                            path, facts.st_uid == 0 ? "root's" : "uid " + std::to_string(facts.st_uid),
                            facts.st_mode & 07777));
  }
  check_folder("OSTRELL_AGE_IDENTITY_FILE " + path, path);
  std::string text = read_to_end(file.get(), "OSTRELL_AGE_IDENTITY_FILE " + path, 1 << 20);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw Error(fmt::format("OSTRELL_AGE_IDENTITY_FILE {} is empty", path));
  }
  return Secret(std::move(text));
}

namespace {

// The node behind `docker_client`; throws Error when it is not a swarm manager.
engine::SwarmNode manager_node(const engine::Connection& docker_client)
{
  const engine::SwarmNode node = engine::swarm_node(docker_client);
  if (!node.manager) {
    throw Error(fmt::format("the Docker engine at {} is not a manager of a swarm; ostrell runs on a swarm manager",
                            docker_client.host));
  }
  return node;
}

} // namespace

std::vector<engine::HeldService> recover_ended_runs(const Settings& settings)
{
  const engine::Connection docker_client = engine::open_connection(settings.engine);
  const RunId self = current_run(manager_node(docker_client).id);
  const archive::Store store(settings.backup_dir);
  const auto claim =
      engine::SwarmClaim::take(docker_client, settings.run_claim, self, terminal::say, settings.claim_lease);
  clear_ended_runs(docker_client, settings, store, self);
  return engine::left_by_ended_runs(engine::held_services(docker_client), self);
}

Run startup(Settings settings, bool may_restore, bool dry_run, bool tar_restore)
{
  engine::Connection docker_client = engine::open_connection(settings.engine);
  const engine::SwarmNode node = manager_node(docker_client);
  // One run in the whole swarm: taken before anything else is touched, held to the end.
  const RunId self = current_run(node.id);
  const archive::Store store(settings.backup_dir);
  std::unique_ptr<engine::SwarmClaim> claim;
  if (dry_run) {
    // It only reads: another run may hold the claim and own every leftover it would clear.
    store.check_root();
  } else {
    claim = engine::SwarmClaim::take(docker_client, settings.run_claim, self, terminal::say, settings.claim_lease);
    clear_ended_runs(docker_client, settings, store, self);
  }

  // The token serves the two Vault requests of start-up and is not kept in the run context.
  const GivenToken given = given_token(std::exchange(settings.VAULT_TOKEN, std::nullopt), settings.vault_token_file);
  const vault::Client client_vault = vault::make_client(settings.VAULT_ADDR, given.token, settings.vault);
  check_token(client_vault, given);
  terminal::say("Connected to Vault");
  // A restore of tar archives alone needs no zip password: the secret, or its field, may be missing then (a Vault
  // rebuilt for a disaster recovery); a zip it meets is refused before anything stops.
  std::map<std::string, std::optional<std::string>> fields;
  std::string password;
  std::string password_missing;
  bool read = false; // the secret was read: what is missing is its field
  try {
    fields = vault::get_secret_fields(client_vault, TOKEN_PATH);
    read = true;
    password = vault::secret_field(fields, TOKEN_PATH, PASSWORD_FIELD);
  } catch (const vault::SecretMissing& e) {
    if (!tar_restore) {
      throw;
    }
    password_missing = e.what();
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    if (!tar_restore || !read) {
      throw;
    }
    password_missing = e.what();
  }
  if (read && password_missing.empty() && password.empty()) {
    const std::string empty =
        fmt::format("the field \"{}\" of the Vault secret secret/{} is empty", PASSWORD_FIELD, TOKEN_PATH);
    if (!tar_restore) {
      throw Error(empty + "; the zip archives need a password");
    }
    password_missing = empty;
  }
  if (!password_missing.empty()) {
    terminal::say(fmt::format("No zip password: {}; this restore takes tar archives only.", password_missing));
  }
  // The identity only for a run that may restore, never for a backup alone.
  std::optional<Secret> identity;
  std::string identity_from = "Vault";
  if (may_restore && !settings.age_identity_file.empty()) {
    identity = read_identity_file(settings.age_identity_file);
    identity_from = "the file " + settings.age_identity_file;
  } else if (const auto field = fields.find(AGE_IDENTITY_FIELD); may_restore && field != fields.end()) {
    if (!field->second || field->second->empty()) {
      throw Error(fmt::format("the field \"{}\" of the Vault secret secret/{} is {}", AGE_IDENTITY_FIELD, TOKEN_PATH,
                              field->second ? "empty" : "not text"));
    }
    identity = Secret(*field->second);
  }
  log::setup();
  Run run = make_run(std::move(settings), std::move(password), std::move(docker_client));
  run.AGE_IDENTITY = std::move(identity);
  run.age_identity_from = std::move(identity_from);
  run.password_missing = std::move(password_missing);
  run.claim = std::move(claim);
  if (!dry_run) {
    run.guardian = std::make_unique<Guardian>(
        "/proc/self/exe", to_label(run.id),
        std::vector<std::string>{run.store().root() + GUARDIAN_LOG, run.settings.tmp_dir + "/" + GUARDIAN_LOG});
  }
  return run;
}

} // namespace ostrell
