// The helper container of a run: its image, the archive store it writes into and reads from, and the engine it runs
// on; it maps host paths to the container's for the builders of calls.hpp.
#pragma once

#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "host/calls.hpp"
#include "util/identity.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell::host {

class Helper {
public:
  // `engine_flags`: the `docker` options that pick the run's engine; `run_label`: every helper's ostrell.run label;
  // `log_folder`: where a failed helper's long output is kept whole (TMPDIR's setting; empty: /tmp).
  // `recipients`: the age recipients every new archive is encrypted to (none: not encrypted).
  Helper(std::string image, archive::Store store, std::vector<std::string> engine_flags, std::string run_label = {},
         std::string log_folder = {}, std::vector<std::string> recipients = {})
      : image_(std::move(image)), store_(std::move(store)), engine_flags_(std::move(engine_flags)),
        run_label_(std::move(run_label)), log_folder_(std::move(log_folder)), recipients_(std::move(recipients))
  {
  }
  const std::string& image() const { return image_; }
  const archive::Store& store() const { return store_; }
  // The age recipients of new archives; empty: they are not encrypted.
  const std::vector<std::string>& recipients() const { return recipients_; }
  // The ending of a new archive of `kind` (TAR_GZ, ZIP): with recipients, encrypted (AGE added).
  std::string ending(const char* kind) const { return std::string(kind) + (recipients_.empty() ? "" : archive::AGE); }

  // "/backup/..." for a host path inside the store; throws Error for a path outside it.
  std::string container_path(const std::string& host_path) const;
  // zip_backup_command() into the archive's partial file; for an encrypted one zip_age_backup_command(), sealed; zip's
  // temporary file (and the password zip) in `work_dir` on the volume's node, or the container's /tmp for "".
  HelperCall zip_backup(const std::string& volume, const archive::NewArchive& archive,
                        const std::string& work_dir = {}) const;
  // tar_backup_command() into the archive's partial file (`pigz`: see has_pigz()); for an encrypted one
  // tar_age_backup_command(), sealed.
  // The paths of `exclude` are left out.
  HelperCall tar_backup(const std::string& volume, const archive::NewArchive& archive, bool pigz = false,
                        const std::vector<std::string>& exclude = {}) const;
  // stage_command() with the helper's image.
  HelperCall stage(const std::vector<std::string>& volumes, const std::string& staging_dir,
                   const std::set<std::string>& running = {}, const Exclusions& excluded = {}) const;
  // precopy_command() with the helper's image ("copied ahead {volume}" for each).
  HelperCall precopy(const std::vector<std::string>& volumes, const std::string& staging_dir,
                     const Exclusions& excluded = {}) const;
  // staging_probe_command() with the helper's image.
  HelperCall staging_probe(const std::vector<std::string>& volumes, const std::string& staging_root,
                            const std::string& folder_name) const
  {
    return staging_probe_command(image_, volumes, staging_root, folder_name);
  }
  // unstage_command() with the helper's image.
  HelperCall unstage(const std::string& staging_root, const std::string& folder_name) const
  {
    return unstage_command(image_, staging_root, folder_name);
  }
  // compress_command() of the staged tar into the archive's partial file, by pigz when `pigz`, else gzip.
  HelperCall compress(const std::string& staging_dir, const std::string& tar_name, const archive::NewArchive& archive,
                       bool pigz) const;
  // Whether the image provides pigz, asked once (an INFO line when not); throws Error when no helper of it can run.
  bool has_pigz() const;
  // Throws Error naming the image and the engine's answer unless a helper of the image runs (has_pigz()'s probe).
  void check_image() const { has_pigz(); }
  // tar_restore_command() of the archive at `archive_host_path`; `state` is new_restore_state(), recorded before.
  HelperCall tar_restore(const std::string& volume, const std::string& archive_host_path, bool merge,
                          const std::string& state, const std::vector<std::string>& recorded = {},
                          bool keep = false, const std::vector<std::string>& exclude = {}) const;
  // restore_prepare_command() of the archive at `archive_host_path`.
  HelperCall restore_prepare(const std::string& volume, const std::string& archive_host_path,
                              const std::string& state) const;
  // restore_step_command() with the helper's image.
  HelperCall restore_step(const std::string& volume, const std::string& step, const std::string& state,
                           bool merge = false, const std::vector<std::string>& recorded = {},
                           const std::vector<std::string>& exclude = {}) const;
  // restore_undo_command() with the helper's image.
  HelperCall restore_undo(const std::string& volume, const std::vector<std::string>& recorded = {},
                           bool revert = false) const;
  // archive_check_command() of the archive at `archive_host_path`.
  HelperCall archive_check(const std::string& archive_host_path,
                            const std::optional<std::string>& volume = {}) const;
  // seal_command() of the archive's partial file.
  HelperCall seal(const archive::NewArchive& archive) const;
  // The label filter ("ostrell.run={run}") that finds this run's helper containers.
  std::string container_label() const;
  // How its calls run: on the run's engine, labelled with the run, a long failed output kept in its log folder.
  archive::Execution execution() const;
  // archive::run_command() of `helper` rendered, as execution() says, with the rest of `how` (input, secret, clean-up).
  bool run(const HelperCall& helper, const std::string& action_name, const archive::Tick& tick = {}, archive::Execution how = {}) const;

private:
  std::string image_;
  archive::Store store_;
  std::vector<std::string> engine_flags_;
  std::string run_label_;
  std::string log_folder_;
  std::vector<std::string> recipients_;
  mutable std::optional<bool> pigz_;
};

} // namespace ostrell::host
