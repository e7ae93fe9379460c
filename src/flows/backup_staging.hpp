// Staging of a stack backup: which volumes are copied to their node's staging folder while the services are stopped,
// the copies, and their compression once the services are back.
#pragma once

#include "archive/store.hpp"
#include "flows/plan.hpp"
#include "flows/service_options.hpp"
#include "flows/summary.hpp"
#include "host/calls.hpp"
#include "host/staging.hpp"
#include "run.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell::flows {

// Whether `volume` is there to be backed up: this engine knows it, or it lives on another node (its tasks say so).
bool volume_known(const Run& run, const std::string& volume);

// A volume copied to the staging folder of its node, waiting for its compression.
struct Staged {
  archive::NewArchive archive; // named for the time of the copy
  std::string node;            // its folder's key in Staging::folders
  std::string tar;             // its file there
  std::uintmax_t bytes = 0;    // the tar's size, at most
};

// What a stack backup stages; its folders are made and measured before the stop and go with the stack.
struct Staging {
  std::map<std::string, std::uintmax_t> chosen;         // volume to the bytes of its tar
  std::map<std::string, std::string> direct;            // volume to why it is not staged
  std::map<std::string, host::StagingFolder> folders;   // node id ("" for this node) to the folder there
  std::map<std::string, Staged> copies;                 // volume to its copy
  std::set<std::string> ahead;                          // volumes copied while their services ran
  std::set<std::string> running;                        // chosen volumes that a service still running mounts
  std::set<std::string> live;     // engine volumes of the stack that a service not stopped mounts (chosen or not)
  host::Exclusions excluded;      // engine volume to the paths its services' ostrell.backup.exclude leave out
};

// When `volume` is copied or compressed without a copy ahead: "while the services are stopped", or for one of
// `staging.live` words that say a service that mounts it keeps running.
std::string while_stopped(const Staging& staging, const std::string& volume);

// Notes in `staging` the volumes a service not among `stopped` mounts (live) and each volume's paths that the
// ostrell.backup.exclude labels of `options` (the stack's services) leave out; says both in `plan`'s steps.
void note_volumes(const Run& run, const std::vector<ServiceOptions>& options, const std::vector<ServiceScale>& stopped,
                  Staging& staging, std::vector<VolumeStep>& plan);

// Chooses before the stop the volumes whose copy their node's staging folder holds with room to spare, in order (making
// and measuring the folders unless `dry_run`); returns each volume's plan step.
std::vector<VolumeStep> choose_staged(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                                      Staging& staging, bool dry_run);

// Notes in `staging.running` the chosen volumes that a service not among `stopped` mounts (one that keeps running:
// ostrell.stop=false, ostrell.exclude, another stack's), all of them when the engine cannot say.
void note_running(const Run& run, const std::vector<ServiceScale>& stopped, Staging& staging);

// Copies the chosen volumes to their staging folders while their services run, one helper per node; a volume whose
// copy ahead fails is copied whole once they are stopped.
void copy_ahead(const Run& run, const std::vector<std::string>& volumes, Staging& staging);

// Copies the chosen volumes of a stopped stack to their staging folders, one helper per node (only the change since a
// copy ahead); a volume whose copy is not whole is left to the direct backup (in `direct`).
void stage_volumes(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                   Staging& staging);

// Compresses a staged copy into its archive on the copy's node, reads it back and names it, recording it in `written`;
// a copy on this node is removed whatever the outcome (one on another node goes with its folder).
Outcome compress_staged(const Run& run, const std::string& volume, const Staged& staged, const Staging& staging,
                        std::map<std::string, std::string>& written);

// The run's staging folder on the node of `volume`, made before its services stop, for a volume backup's zip: zip's
// temporary file and an encrypted backup's password zip are written there, never on the share. Nothing when staging is
// off, the folder cannot be made or lacks room for the volume's bytes with STAGING_KEEP_FREE to spare (said in the
// log): then they go to the helper container's own /tmp.
std::optional<host::StagingFolder> zip_folder(const Run& run, const std::string& volume);

} // namespace ostrell::flows
