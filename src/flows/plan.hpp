// What a flow shows before it stops anything, and how it gets the go-ahead.
#pragma once

#include "engine/inventory.hpp"
#include "host/staging.hpp"
#include "run.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::flows {

// Where a flow's answers come from: the operator (the menu) or the command line.
struct Answers {
  bool from_menu = true;             // offer the backup runs or archives, ask before a backup
  std::optional<std::string> at;     // the command line's point in time (a time key)
  bool yes = false;                  // the command line's --yes: restores are confirmed
  std::optional<std::string> folder; // the command line's folder for volumes no service uses
  std::optional<std::string> archive;// the command line's archive file of a volume restore
  std::optional<std::string> from;   // the command line's application folder of a volume restore
  bool merge = false;                // the command line's --merge: restores lay the archive over the content
  std::optional<std::string> node;   // the command line's --node, as a node id: where a volume on no node is made
  bool dry_run = false;              // the command line's backup --dry-run: plans only, nothing changes
  unsigned keep = 0;                 // the command line's backup --keep N: the runs the remotes keep (0: all)
};

// A service with the scale it runs at now.
using ServiceScale = std::pair<std::string, engine::RecordedScale>;

// One volume in a plan: what happens to it.
struct VolumeStep {
  std::string volume;
  std::string action; // "writes a new .tar.gz", "restored from NAME (SIZE, checked)"
  std::optional<std::string> size = std::nullopt; // as volume_size_text() says, when already measured
  std::vector<std::string> notes = {};              // lines shown under it as they stand (indented already)
};

// Prints the plan (services to stop with their scales, each volume's size and step, the folder and its free
// space) and returns its lines, for a dialog that asks about it.
std::string print_plan(const Run& run, const std::string& subject, const std::vector<ServiceScale>& services,
                const std::vector<VolumeStep>& volumes, const std::string& folder);

// The go-ahead after a plan: a restore by --yes, else asked (No preselected); a backup asked (Yes preselected)
// only from the menu on a terminal, else it goes ahead.
bool go_ahead(const Answers& answers, const std::string& title, const std::string& plan, const std::string& question,
              bool restore);

// A restore's go-ahead: nothing to leave the data as it is, else true to merge, false to replace; --yes goes
// ahead as the command line says, else the menu asks Replace/Merge/No, a terminal Yes/No (No preselected).
std::optional<bool> restore_go_ahead(const Answers& answers, const std::string& title, const std::string& plan,
                                     const std::string& question);

// A volume's usage as the host sees it; nothing for a volume with driver options or an unreadable folder.
std::optional<host::VolumeUsage> volume_usage(const Run& run, const std::string& volume);

// The bytes of a volume's files as the host sees them; nothing as for volume_usage().
std::optional<std::uintmax_t> volume_bytes(const Run& run, const std::string& volume);

// "1.2 GiB", or "size unknown" for nothing.
std::string size_text(std::optional<std::uintmax_t> bytes);

// volume_bytes() as size_text() shows it.
std::string volume_size_text(const Run& run, const std::string& volume);

// "2026-12-15 00:46:12" for a time key.
std::string time_text(const std::string& key);

} // namespace ostrell::flows
