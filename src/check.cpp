/*
 * Tests in turn what a run depends on (settings, engine and swarm, Vault, age identity, backup
 * root, helper image, staging, lock, claim, held services, remotes) and prints one line per
 * finding. run_checks() fixes the order, because later checks use what earlier ones return: the
 * settings, the engine connection and its members, the fields read from Vault. An Error caught in
 * a check becomes a failed Result with advice, so the remaining checks still run. Unreadable
 * settings end the list at once, and an unusable engine turns the checks that need it into "not
 * checked" failures. check_command() makes the exit status from the levels.
 */
#include "check.hpp"

#include "archive/age_identity.hpp"
#include "archive/runner.hpp"
#include "engine/recovery.hpp"
#include "settings_file.hpp"
#include "startup.hpp"
#include "util/credentials.hpp"
#include "util/errors.hpp"
#include "util/lock.hpp"
#include "terminal/tty.hpp"
#include "util/text.hpp"
#include "vault.hpp"

#include <fmt/format.h>

#include <iostream>

#include <sys/stat.h>

namespace ostrell::check {

namespace {

// The secret as Vault's paths name it: TOKEN_PATH in the mount "secret".
const std::string SECRET = std::string("secret/") + TOKEN_PATH;

} // namespace

Result ok(const std::string& item, const std::string& text)
{
  return {Level::ok, item, text};
}

Result warning(const std::string& item, const std::string& text)
{
  return {Level::warning, item, text};
}

// Cause and advice become one text, "cause — fix", so a failed Result has the same shape as the
// others and line_of() needs no case for it.
Result failed(const std::string& item, const std::string& cause, const std::string& fix)
{
  return {Level::failed, item, cause + " — " + fix};
}

// The level word is padded to 8 characters, so the items line up: "OK" gets six spaces, "WARNING"
// one, "FAILED" two. Masking comes first and printable() second, on the item as well as the text,
// since a remote's name is part of its item.
std::string line_of(const Result& result)
{
  const char* word = result.level == Level::ok ? "OK" : result.level == Level::warning ? "WARNING" : "FAILED";
  // Whatever a setting quoted (a URL, a remote), its credentials masked.
  return fmt::format("{:<8}{}: {}", word, printable(mask_credentials(result.item)),
                     printable(mask_credentials(result.text)));
}

// Returns the settings together with the finding; they are nothing exactly when the finding is a
// failure, which is what run_checks() tests before it goes on.
SettingsCheck check_settings()
{
  // The one place that says where the settings come from.
  try {
    Settings settings = settings_from_environment();
    const Environment environment = read_environment();
    const std::string file = config_path(environment);
    // count() is asked first because at() throws for a variable that is not there. A variable set
    // to nothing counts as not named.
    const bool named = environment.count("OSTRELL_CONFIG") != 0 && !environment.at("OSTRELL_CONFIG").empty();
    struct stat facts {};
    // A file that was named is reported as read without another look. Otherwise lstat decides,
    // which does not follow a link, so a link counts as present even when its target is gone.
    const bool present = named || ::lstat(file.c_str(), &facts) == 0;
    return {ok("settings", present ? fmt::format("read from the settings file {} and the environment", file)
                                   : fmt::format("read from the environment (no settings file {})", file)),
            std::move(settings)};
  } catch (const Error& e) {
    return {failed("settings", e.what(), "correct that setting; nothing else can be checked without the settings"),
            std::nullopt};
  }
}

// Goes from connection to node to member list and stops at the first step that fails. After a
// failure past the first step the connection is still set, so a caller must go by the level of the
// result and not by whether there is a connection.
EngineCheck check_engine(const engine::EngineSettings& settings)
{
  EngineCheck check;
  try {
    check.connection = engine::open_connection(settings);
    check.node = engine::swarm_node(*check.connection);
  } catch (const Error& e) {
    // swarm_node() can throw after the connection was opened; the reset keeps a half-checked
    // connection from being handed on.
    check.connection.reset();
    check.result = failed("engine", e.what(), "start the Docker engine, or set DOCKER_HOST to it");
    return check;
  }
  // An empty node id means no swarm. This has to come before the manager test, which would
  // otherwise call such an engine a worker.
  if (check.node.id.empty()) {
    check.result = failed("engine", fmt::format("the engine at {} is not part of a swarm", check.connection->host),
                          "run 'docker swarm init' here, or run ostrell on a manager of the swarm");
    return check;
  }
  if (!check.node.manager) {
    check.result =
        failed("engine", fmt::format("the engine at {} is a swarm worker, not a manager", check.connection->host),
               "run ostrell on a manager node ('docker node ls' there lists the nodes)");
    return check;
  }
  try {
    check.members = engine::swarm_members(*check.connection);
  } catch (const Error& e) {
    check.result = failed("engine", fmt::format("the swarm's nodes cannot be listed: {}", e.what()),
                          "see 'docker node ls'");
    return check;
  }
  // Counts the ready members and picks out this node's display name by its id. The name stays
  // empty when no member has that id, and the message then leaves it out.
  size_t ready = 0;
  std::string here;
  for (const auto& member : check.members) {
    ready += member.ready ? 1 : 0;
    if (member.id == check.node.id) {
      here = engine::display_name(member);
    }
  }
  // Cannot go below zero, as each member adds at most one to the ready count. With three members
  // of which two are ready, the text ends in "2 ready nodes (1 not ready)".
  const size_t down = check.members.size() - ready;
  check.result = ok("engine", fmt::format("swarm manager{}, {} ready node{}{}", here.empty() ? "" : " " + here, ready,
                                          ready == 1 ? "" : "s", down ? fmt::format(" ({} not ready)", down) : ""));
  return check;
}

// Follows the token from where it is given, through Vault's answer to it, to the secret's fields.
// The names and the identity are returned whenever the secret could be read, even when the
// password in it is no good, so that check_age_identity() can still do its work.
VaultCheck check_vault(const Settings& settings, bool terminal)
{
  const std::string item = "Vault";
  // Refuses early only when no source is left: no token, no token file and no terminal to ask at.
  // With a terminal the check goes on to given_token().
  if (!settings.VAULT_TOKEN && settings.vault_token_file.empty() && !terminal) {
    return {failed(item,
                   "neither VAULT_TOKEN nor VAULT_TOKEN_FILE is set and standard input is not a terminal, so no token "
                   "can be asked for",
                   "set VAULT_TOKEN_FILE in the settings file (or VAULT_TOKEN for this command)"),
            std::nullopt};
  }
  try {
    const GivenToken given = given_token(settings.VAULT_TOKEN, settings.vault_token_file);
    const vault::Client client = vault::make_client(settings.VAULT_ADDR, given.token, settings.vault);
    // The inner try separates a token that Vault did not accept from trouble with getting the
    // token, which the handlers at the end answer with other advice.
    try {
      check_token(client, given);
    } catch (const AuthenticationFailed& e) {
      // The wording of the cause picks the advice: a refused or missing token points to the token,
      // anything else to the address and the state of Vault. rfind(..., 0) == 0 is a "starts with"
      // test. The two phrases must match the messages thrown elsewhere, so change them together.
      const bool reached = e.cause().find("refused the token") != std::string::npos ||
                           e.cause().rfind("no token was given", 0) == 0;
      return {failed(item, e.cause(),
                     reached ? "put a valid token in the file VAULT_TOKEN_FILE names (or in VAULT_TOKEN)"
                             : "check VAULT_ADDR (and VAULT_CACERT for HTTPS) and that Vault runs and is unsealed"),
              std::nullopt};
    }
    std::map<std::string, std::optional<std::string>> fields;
    try {
      fields = vault::get_secret_fields(client, TOKEN_PATH);
    } catch (const Interrupted&) {
      // Handlers are tried in order, so an interruption leaves the whole check here and is not
      // turned into a finding.
      throw;
    } catch (const Error& e) {
      return {failed(item, fmt::format("Vault at {} accepts the token, but {}", vault::shown(client), e.what()),
                     fmt::format("write the field {} into {}, readable with this token", PASSWORD_FIELD, SECRET)),
              std::nullopt};
    }
    // Only names are collected, and only of fields that hold non-empty text; an empty or non-text
    // field counts as not there for whoever asks the set.
    std::set<std::string> names;
    for (const auto& [name, value] : fields) {
      if (value && !value->empty()) {
        names.insert(name);
      }
    }
    std::optional<Secret> identity;
    if (names.count(AGE_IDENTITY_FIELD) != 0) {
      // at() finds the key and the value is set, because a name gets into the set only with a
      // non-empty value.
      identity = Secret(*fields.at(AGE_IDENTITY_FIELD));
    }
    // Three cases share this branch and are told apart in the message: no such key is "missing", a
    // key without a value is "not text", and a value of length zero is "empty".
    const auto password = fields.find(PASSWORD_FIELD);
    if (password == fields.end() || !password->second || password->second->empty()) {
      return {failed(item,
                     fmt::format("the field {} of {} is {}", PASSWORD_FIELD, SECRET,
                                 password == fields.end() ? "missing" : password->second ? "empty" : "not text"),
                     fmt::format("write the zip password into the field {} of {}", PASSWORD_FIELD, SECRET)),
              names, identity};
    }
    const std::string found = fmt::format("{} accepts the token; {} holds the field {}", vault::shown(client), SECRET,
                                          PASSWORD_FIELD);
    // A warning and not a failure, because only the zip archives of volume backups refuse such a
    // password; the field itself was found.
    if (!archive::zip_password_usable(Secret(*password->second))) {
      return {warning(item, found + fmt::format("; but the {}: volume backups (zip) refuse it",
                                                archive::UNUSABLE_ZIP_PASSWORD)),
              names, identity};
    }
    return {ok(item, found), names, identity};
  } catch (const Interrupted&) {
    throw;
  } catch (const AuthenticationFailed& e) {
    // A refusal from check_token() was already answered inside, so this one concerns getting the
    // token, and the advice is about the token file.
    return {failed(item, e.cause(), "make VAULT_TOKEN_FILE name a file of root's alone (chmod 600) that holds the token"),
            std::nullopt};
  } catch (const Error& e) {
    return {failed(item, e.what(), "check VAULT_ADDR (and VAULT_CACERT for HTTPS) and that Vault runs and is unsealed"),
            std::nullopt};
  }
}

// Chooses one identity and hands it to check_identity_opens(). A configured file wins over Vault,
// and then the outcome of the Vault check plays no part.
Result check_age_identity(const Settings& settings, const VaultCheck& vault)
{
  const std::string item = "age identity";
  std::optional<Secret> identity;
  std::string from = "Vault";
  std::string into = fmt::format("the field {} of {}", AGE_IDENTITY_FIELD, SECRET);
  if (!settings.age_identity_file.empty()) {
    try {
      identity = read_identity_file(settings.age_identity_file);
    } catch (const Error& e) {
      return failed(item, e.what(), "restores of encrypted archives need it: fix the file or unset the variable");
    }
    from = "the file " + settings.age_identity_file;
    into = settings.age_identity_file;
  } else if (!vault.fields) {
    // Without the field names the secret was never read, so nothing can be said about the
    // identity. That is kept apart from the next case, where the secret was read and holds none.
    return warning(item, fmt::format("not checked: {} could not be read", SECRET));
  } else if (!vault.age_identity) {
    return warning(item, fmt::format("{} has no field {}, and OSTRELL_AGE_IDENTITY_FILE is not set: backups are "
                                     "encrypted, but restores of encrypted archives need the identity — add it to the "
                                     "secret, or keep it in a file of root's and set OSTRELL_AGE_IDENTITY_FILE",
                                     SECRET, AGE_IDENTITY_FIELD));
  } else {
    identity = vault.age_identity;
  }
  // The dereference holds because the two branches that reach this line both set the identity; the
  // others have returned.
  return check_identity_opens(*identity, from, into, settings.age_recipients);
}

// Derives the public keys from the private one and looks for them among the recipients, so a
// mismatch shows up now and not at the first restore.
Result check_identity_opens(const Secret& identity, const std::string& from, const std::string& into,
                            const std::vector<std::string>& recipients)
{
  const std::string item = "age identity";
  const archive::DerivedRecipients derived = archive::derive_recipients(identity);
  // The fault is tested before the missing tool: a text that is no identity is a failure whether
  // or not the tool is installed.
  if (derived.fault) {
    return failed(item, fmt::format("the age identity from {} is not an age identity: {}", from, *derived.fault),
                  fmt::format("put the private key age-keygen made (AGE-SECRET-KEY-1...), or an ssh private key "
                              "without a passphrase, into {}",
                              into));
  }
  if (!derived.missing_tool.empty()) {
    // The comparison needs the tool, so its absence leaves the question open, hence a warning. The
    // package to install follows from the tool: "age" for age-keygen, otherwise "openssh-client".
    return warning(item, fmt::format("the age identity from {} reads as one, but {} is not installed here, so its "
                                     "public key was not compared with the recipients — apt-get install {}",
                                     from, derived.missing_tool,
                                     derived.missing_tool == "age-keygen" ? "age" : "openssh-client"));
  }
  const auto shown = [](const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) {
      text += (text.empty() ? "" : ", ") + archive::shown_recipient(key);
    }
    return text;
  };
  // With no recipients there is nothing to compare with, and the loop below would report a failure
  // although new archives are not encrypted at all.
  if (recipients.empty()) {
    return ok(item, fmt::format("the age identity from {} is for {}; no recipients are set, so new archives are not "
                                "encrypted",
                                from, shown(derived.recipients)));
  }
  // One match is enough, because age lets the identity of any single recipient open a file. The
  // configured recipient goes through recipient_key() first, so both sides are compared as bare
  // keys.
  for (const auto& key : derived.recipients) {
    for (const auto& recipient : recipients) {
      if (archive::recipient_key(recipient) == key) {
        return ok(item, fmt::format("the age identity from {} is for {}, one of the recipients: it opens the new "
                                    "archives",
                                    from, archive::shown_recipient(key)));
      }
    }
  }
  return failed(item,
                fmt::format("the age identity from {} is for {}, which {} not among the recipients {}: no restore "
                            "could open the new archives",
                            from, shown(derived.recipients), derived.recipients.size() == 1 ? "is" : "are",
                            shown(recipients)),
                fmt::format("put the identity of one of the recipients into {}, or its public key among the "
                            "recipients (OSTRELL_AGE_RECIPIENTS or OSTRELL_AGE_RECIPIENTS_FILE)",
                            into));
}

// A held lock is only a warning, so a check made during a run does not fail for that reason.
Result check_lock(const std::string& lock_file)
{
  const std::string item = "host lock";
  const LockProbe probe = probe_lock(lock_file);
  switch (probe.state) {
  case LockProbe::State::free:
    return ok(item, fmt::format("{} is free{}", lock_file, probe.exists ? "" : " (a run makes it)"));
  case LockProbe::State::held:
    return warning(item, fmt::format("{} is held by {}: a run of ostrell is under way on this host, and another "
                                     "started now would be refused",
                                     lock_file, probe.detail));
  case LockProbe::State::unusable:
    // Leaves the switch for the failure below, where the probe's detail is the cause.
    break;
  }
  return failed(item, probe.detail, "make the folder root's alone (mode 0700), or set OSTRELL_LOCK_FILE");
}

// A claim that is held, whatever the state of its holder, gives a warning; only a config that
// cannot be read is a failure. The state decides what the next run is told to expect: an immediate
// takeover, one after a watch, or a refusal.
Result check_claim(const engine::Connection& connection, const std::string& name, const RunId& self)
{
  const std::string item = "run claim";
  std::optional<engine::ClaimHolder> holder;
  try {
    holder = engine::claim_holder(connection, name);
  } catch (const Error& e) {
    return failed(item, fmt::format("the config {} cannot be read: {}", name, e.what()), "see 'docker config ls'");
  }
  if (!holder) {
    return ok(item, fmt::format("free (no config {})", name));
  }
  const std::string who = engine::describe_holder(*holder);
  // The same rule is asked with this run's own identity, since whether a holder can be seen to
  // have ended depends on who is asking.
  switch (engine::may_take_over(*holder, self)) {
  case engine::Takeover::holder_ended:
    return warning(item, fmt::format("the config {} is held by {}, which has ended: the next run takes it over", name,
                                     who));
  case engine::Takeover::lease_expired:
    return warning(item, fmt::format("the config {} is held by {}, not renewed within its lease: the next run takes "
                                     "it over after watching it for {} s",
                                     name, who, holder->lease.count()));
  case engine::Takeover::no:
    break;
  }
  return warning(item, fmt::format("the config {} is held by {}: a run is under way in the swarm, and another "
                                   "started now would be refused",
                                   name, who));
}

// Reports only the gravest group there is: services left by ended runs (failed), then those of
// runs that cannot be seen from here (warning), then those of a live run (ok). With one service
// left over and one held by a live run, only the first is named.
Result check_held_services(const engine::Connection& connection, const RunId& self)
{
  const std::string item = "held services";
  std::vector<engine::HeldService> held;
  try {
    held = engine::held_services(connection);
  } catch (const Error& e) {
    return failed(item, fmt::format("the services cannot be listed: {}", e.what()), "see 'docker service ls'");
  }
  const auto left = engine::left_by_ended_runs(held, self);
  if (!left.empty()) {
    return failed(item, fmt::format("held at 0 by runs that have ended: {}", engine::held_names(left)),
                  "run ostrell recover; see ostrell list for each");
  }
  // The services still here are not known to be left over. Only a label that parses and belongs to
  // a run seen alive goes to the first list; an unreadable label or any other state goes to the
  // second, so doubt ends in a warning.
  std::vector<engine::HeldService> going, unseen;
  for (const auto& service : held) {
    const auto run = parse_run_label(service.stopped_by);
    (run && run_state(*run, self) == RunState::alive ? going : unseen).push_back(service);
  }
  if (!unseen.empty()) {
    return warning(item, fmt::format("held at 0 by a run out of this node's sight (another node): {}; once it has "
                                     "ended, ostrell recover brings them back",
                                     engine::held_names(unseen)));
  }
  if (!going.empty()) {
    return ok(item, fmt::format("held at 0 by a run under way, which brings them back: {}", engine::held_names(going)));
  }
  return ok(item, "no service is held at 0");
}

Result check_remote(const remote::Remote& remote)
{
  const std::string item = "remote " + remote::shown(remote);
  try {
    const remote::Reach reach = remote::reach(remote);
    if (!reach.exists) {
      // A missing path is no fault, since the first copy creates it.
      return ok(item, "reachable; its path is not there yet (the first copy makes it)");
    }
    return ok(item, fmt::format("reachable, {} entr{} at its top", reach.entries, reach.entries == 1 ? "y" : "ies"));
  } catch (const CommandNotFound&) {
    // Caught before Error so that a missing rclone gets advice to install it and not advice about
    // the remote's configuration.
    return failed(item, "rclone is not installed", "install rclone 1.60 or later, or unset OSTRELL_REMOTES");
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    // "remote NAME:path: " once, in the item.
    std::string cause = e.what();
    // With the item "remote nas:backups", the message "remote nas:backups: timed out" is cut to
    // "timed out", as line_of() prints the item in front anyway. A message without that prefix
    // stays whole.
    if (const std::string prefix = "remote " + remote::shown(remote) + ": "; cause.starts_with(prefix)) {
      cause = cause.substr(prefix.size());
    }
    return failed(item, cause,
                  fmt::format("check rclone's configuration of {} (rclone lsf {}:)", remote.name, remote.name));
  }
}

// Collects the findings in the order they are printed. `terminal` says whether a Vault token may
// be asked for.
std::vector<Result> run_checks(bool terminal)
{
  std::vector<Result> results;
  SettingsCheck settings = check_settings();
  results.push_back(settings.result);
  if (!settings.settings) {
    return results;
  }
  const Settings& s = *settings.settings;
  EngineCheck engine = check_engine(s.engine);
  results.push_back(engine.result);
  // Made even when the engine failed and the node id may be empty; the checks that take it run
  // only with a usable engine.
  const RunId self = current_run(engine.node.id);

  VaultCheck vault = check_vault(s, terminal);
  results.push_back(vault.result);
  // An identity matters here once recipients or an identity file are set; with neither, the
  // finding is left out.
  if (!s.age_recipients.empty() || !s.age_identity_file.empty()) {
    results.push_back(check_age_identity(s, vault));
  }
  results.push_back(check_backup_root(s.backup_dir));

  // Guards every dereference of the connection below, because a failed engine check may have left
  // none.
  const bool engine_ok = engine.result.level != Level::failed;
  const auto no_engine = [&](const std::string& item) {
    return failed(item, "not checked: the engine above cannot be used", "put the engine right first");
  };
  bool image_runs = false;
  // Points into engine.members, so that list must not change while these pointers are in use.
  std::vector<const engine::SwarmMember*> others; // the other ready nodes where helpers run
  if (engine_ok) {
    Result here = check_image_here(*engine.connection, s.HELPER_IMAGE, self);
    image_runs = here.level != Level::failed;
    results.push_back(here);
    // The image is checked on every other ready node, but a node goes on to the staging check only
    // if its image check did not fail and it is active.
    for (const auto& member : engine.members) {
      if (member.ready && member.id != engine.node.id) {
        results.push_back(check_image_on(*engine.connection, s.HELPER_IMAGE, self, member));
        if (results.back().level != Level::failed && member.active) {
          others.push_back(&member);
        }
      }
    }
  } else {
    results.push_back(no_engine("helper image"));
  }
  if (engine_ok) {
    results.push_back(check_staging(*engine.connection, s.HELPER_IMAGE, self, s.staging_dir, image_runs));
    // With staging off the loop gets an empty list and visits no other node. Both sides of the
    // choice must have the same type, hence the decltype.
    for (const auto* member : s.staging_dir.empty() ? decltype(others){} : others) {
      results.push_back(check_staging_on(*engine.connection, s.HELPER_IMAGE, self, s.staging_dir, *member));
    }
  } else {
    // Staging that is switched off is fine without an engine; only a configured folder is reported
    // as not checked.
    results.push_back(s.staging_dir.empty() ? ok("staging", "off (OSTRELL_STAGING_DIR=off)") : no_engine("staging"));
  }
  // The lock is a file on this host, so it is checked even when the engine cannot be used.
  results.push_back(check_lock(s.lock_file));
  results.push_back(engine_ok ? check_claim(*engine.connection, s.run_claim, self) : no_engine("run claim"));
  results.push_back(engine_ok ? check_held_services(*engine.connection, self) : no_engine("held services"));
  for (const auto& remote : s.remotes) {
    results.push_back(check_remote(remote));
  }
  return results;
}

// Prints after all checks have ended and returns 1 if at least one failed. Warnings leave the
// status at 0: nine OK lines and one WARNING still give 0.
int check_command()
{
  const auto results = run_checks(terminal::stdin_is_terminal());
  bool failure = false;
  for (const auto& result : results) {
    std::cout << line_of(result) << '\n';
    failure = failure || result.level == Level::failed;
  }
  std::cout.flush();
  return failure ? 1 : 0;
}

} // namespace ostrell::check
