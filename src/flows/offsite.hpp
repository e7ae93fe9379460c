// Off-site copies: what a backup wrote, copied to every remote of OSTRELL_REMOTES once the services are back, and what
// a remote lacks of the store caught up; each remote within its time for the run, and left alone once it failed.
#pragma once

#include "archive/catalog.hpp"
#include "flows/summary.hpp"
#include "run.hpp"

#include <optional>
#include <string>

namespace ostrell::flows {

// The remote paths of a file in the store: its path below the backup root ("{stack}/{item}/{file}").
std::string store_relative(const Run& run, const std::string& path);

// The files of a backup run in the order they are copied: each archive, then its checksum, the manifest last.
std::vector<std::string> run_files(const archive::BackupRun& backup);

// Copies the run's files to each remote, journaled as "offsite" per volume and for the stack; a failed item naming
// the remote and rclone's message when a copy failed, or the remote skipped because it failed earlier in the run.
std::optional<Outcome> copy_run_offsite(const Run& run, const archive::BackupRun& backup);

// Copies to each remote that has not failed in this run what it lacks (by name and size) of the folder's backups
// within the retention of `keep` runs (0: all): each whole run, newest first, its manifest after its archives, then
// the volume backups' archives; a failed item as copy_run_offsite() says.
std::optional<Outcome> catch_up_offsite(const Run& run, const std::string& folder, unsigned keep);

// A volume backup's archive and its checksum copied to each remote; a failed item as copy_run_offsite() says.
std::optional<Outcome> copy_archive_offsite(const Run& run, const std::string& stack_folder, const std::string& item,
                                            const std::string& archive_path);

} // namespace ostrell::flows
