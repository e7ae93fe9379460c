// The run context: built once at start-up, passed to the menu and the flows, only read afterwards (the journal aside).
#pragma once

#include "host/helper.hpp"
#include "archive/status.hpp"
#include "engine/claim.hpp"
#include "engine/connection.hpp"
#include "host/swarm.hpp"
#include "settings.hpp"
#include "terminal/tty.hpp"
#include "util/guardian.hpp"
#include "util/identity.hpp"
#include "util/secret.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ostrell {

struct Run {
  Settings settings;                // as read from the environment (the token no longer in it)
  Secret BACKUP_PASSWORD;           // the zip password from Vault (prints masked)
  RunId id;                         // this run, as labels name it
  engine::Connection docker_client; // the run's one engine connection, for every engine request
  terminal::Style screen;           // what standard output can show
  host::Helper helper;           // the helper image on the run's engine, with the archive store
  std::unique_ptr<engine::SwarmClaim> claim; // one run in the swarm: held until the run ends
  // Where each item's helpers run and its services come back, and each node's host.
  std::unique_ptr<host::Swarm> swarm;
  // The one part the flows write: each attempt, for the status record written once the action ends.
  mutable archive::Journal journal = {};
  std::optional<Secret> AGE_IDENTITY = {}; // what opens encrypted archives, read for a run that may restore
  std::string age_identity_from = "Vault"; // where it came from: "Vault", or "the file {path}"
  // Why the run has no zip password (a restore may go on without one: its tar archives do not need it), else "".
  std::string password_missing = {};
  // Each remote's use in this run by its text (written by the off-site copies): its deadline, how copies reach it, and
  // the failure after which the run leaves it alone.
  mutable std::map<std::string, remote::Use> remote_use = {};
  // A restore's copies fetched from a remote, below the backup root: where it finds its archives, when set.
  std::optional<archive::Store> fetched = {};
  // What brings the services back should the run die: started before the first stop (start-up gives it to a run
  // that may stop services; none in a dry run or a test's own run context).
  std::unique_ptr<Guardian> guardian = {};

  // The archive store under the backup root.
  const archive::Store& store() const { return helper.store(); }
  // Where a restore finds the archives it may choose: the copies fetched from a remote, else the store.
  const archive::Store& archives() const { return fetched ? *fetched : store(); }
  // Where `item` (a volume, or a copy "{volume}@{node}") is worked on: see host::Swarm::site().
  const host::Site& site(const std::string& item) const { return swarm->site(item); }
};

// The run context of `settings`, the password and the engine connection, without the claim (start-up adds it).
Run make_run(Settings settings, std::string password, engine::Connection docker_client);

} // namespace ostrell
