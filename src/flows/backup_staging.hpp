// Staging of a stack backup: which volumes are copied to the staging folder of the node that
// holds them while the services are stopped, the copies, and their compression once the
// services are back.
#pragma once

#include "archive/store.hpp"
#include "flows/plan.hpp"
#include "flows/summary.hpp"
#include "host/staging.hpp"
#include "run.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ostrell::flows {

// Whether `volume` is there to be backed up: the engine is asked, not the host's volume
// folder (a volume with driver options keeps its data elsewhere, and a helper that mounted a
// missing volume by name would create it empty); one that lives on another node is there (the
// tasks that mount it say so), out of this engine's sight.
bool volume_known(const Run& run, const std::string& volume);

// A volume copied to the staging folder of its node, waiting for its compression.
struct Staged {
  archive::NewArchive archive; // named for the time of the copy
  std::string node;            // its folder's key in Staging::folders
  std::string tar;             // its file there
  std::uintmax_t bytes = 0;    // the tar's size, at most
};

// What a stack backup stages: the volumes chosen before the stop with their tar sizes, the
// run's staging folder on each node that holds some of them (made and measured before the
// stop, gone with the stack), the copies made and why the others were compressed while the
// services were stopped.
struct Staging {
  std::map<std::string, std::uintmax_t> chosen;         // volume to the bytes of its tar
  std::map<std::string, std::string> direct;            // volume to why it is not staged
  std::map<std::string, host::StagingFolder> folders;   // node id ("" for this node) to the folder there
  std::map<std::string, Staged> copies;
  std::set<std::string> ahead;                          // volumes copied while their services ran
};

// Chooses, before the stop, which of the stack's volumes are staged: those whose copy the
// staging folder of their node holds with room to spare, in order (the folders are made and
// measured for it, unless `dry_run`). Returns each volume's plan step.
std::vector<VolumeStep> choose_staged(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                                      Staging& staging, bool dry_run);

// Copies the chosen volumes of a stack whose services still run to their staging folders, one
// helper per node, so that only their change is copied once the services are stopped; a
// volume whose copy ahead fails is copied whole then.
void copy_ahead(const Run& run, const std::vector<std::string>& volumes, Staging& staging);

// Copies the chosen volumes of a stopped stack to their staging folders, one helper per node
// (only the change since the copy ahead, for a volume copied so);
// a volume whose copy is not whole is left to the direct backup (in `direct`).
void stage_volumes(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                   Staging& staging);

// Compresses a staged copy into its archive and reads it back (one helper, on the copy's
// node), then names it, recording it in `written`; a copy on this node is removed whatever the
// outcome (one on another node goes with its folder).
Outcome compress_staged(const Run& run, const std::string& volume, const Staged& staged, const Staging& staging,
                        std::map<std::string, std::string>& written);

} // namespace ostrell::flows
