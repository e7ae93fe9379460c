// The helper container of a run: its image, the archive store it writes into and reads from,
// and the engine it runs on. It builds each helper's call from host paths and maps them to the
// paths the container sees itself.
#pragma once

#include "archive/runner.hpp"
#include "archive/store.hpp"
#include "host/calls.hpp"
#include "util/identity.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::host {

class Helper {
public:
  // `engine_flags`: the `docker` global options that pick the run's engine; `run_label`: the
  // run's identity, carried by every helper container in its ostrell.run label; `log_folder`:
  // where a failed helper's long output is kept whole (TMPDIR's setting; empty: /tmp).
  Helper(std::string image, archive::Store store, std::vector<std::string> engine_flags, std::string run_label = {},
         std::string log_folder = {})
      : image_(std::move(image)), store_(std::move(store)), engine_flags_(std::move(engine_flags)),
        run_label_(std::move(run_label)), log_folder_(std::move(log_folder))
  {
  }
  const std::string& image() const { return image_; }
  const archive::Store& store() const { return store_; }

  // "/backup/..." for a host path inside the store; throws Error for a path outside it.
  std::string container_path(const std::string& host_path) const;
  // The zip backup command line: the volume's data into the archive's partial file (the
  // password option goes to its standard input).
  HelperCall zip_backup(const std::string& volume, const archive::NewArchive& archive) const;
  // The tar.gz backup command line: the volume's data into the archive's partial file,
  // compressed by pigz when `pigz` (see has_pigz()).
  HelperCall tar_backup(const std::string& volume, const archive::NewArchive& archive, bool pigz = false) const;
  // The staging copy of `volumes` in one helper: "{volume}.tar" each, in the host folder
  // `staging_dir`, saying "staged {volume}" for each whole one.
  HelperCall stage(const std::vector<std::string>& volumes, const std::string& staging_dir) const;
  // The copy of `volumes` made ahead, while their services still run (precopy_command()),
  // saying "copied ahead {volume}" for each.
  HelperCall precopy(const std::vector<std::string>& volumes, const std::string& staging_dir) const;
  // The staging folder `folder_name` made in `staging_root` of the helper's node, with that
  // file system's space and the sizes of `volumes` (see staging_probe_command()).
  HelperCall staging_probe(const std::vector<std::string>& volumes, const std::string& staging_root,
                            const std::string& folder_name) const
  {
    return staging_probe_command(image_, volumes, staging_root, folder_name);
  }
  // The staging folder `folder_name` of `staging_root` removed.
  HelperCall unstage(const std::string& staging_root, const std::string& folder_name) const
  {
    return unstage_command(image_, staging_root, folder_name);
  }
  // The staged tar compressed into the archive's partial file (by pigz when `pigz`, else
  // gzip) and sealed, in one helper.
  HelperCall compress(const std::string& staging_dir, const std::string& tar_name, const archive::NewArchive& archive,
                       bool pigz) const;
  // Whether the image provides pigz: asked of the engine once (a helper started for it), then
  // remembered; the first time it has not, one INFO line says so. Throws Error when no helper
  // of the image can run at all (a missing image, an engine that refuses to start it).
  bool has_pigz() const;
  // Makes sure a helper of the image runs (the probe of has_pigz()), before a flow stops
  // anything; throws Error naming the image and the engine's answer when it does not.
  void check_image() const { has_pigz(); }
  // The tar restore command line: the volume made equal to the archive at
  // `archive_host_path` (with `merge`, the archive over its content), its state in the folder
  // `state` (new_restore_state(), recorded before), the `recorded` state folders of earlier
  // restores undone first; with `keep`, the state is kept once the swap is done (for "settle"
  // or "revert").
  HelperCall tar_restore(const std::string& volume, const std::string& archive_host_path, bool merge,
                          const std::string& state, const std::vector<std::string>& recorded = {},
                          bool keep = false) const;
  // The command line that unpacks the archive at `archive_host_path` beside the volume's
  // entries, into the state folder `state` (new_restore_state()), while its services run.
  HelperCall restore_prepare(const std::string& volume, const std::string& archive_host_path,
                              const std::string& state) const;
  // The command line of the restore step `step` ("swap", with `merge` or not and the
  // `recorded` state folders of earlier restores; "settle") of a prepared restore.
  HelperCall restore_step(const std::string& volume, const std::string& step, const std::string& state,
                           bool merge = false, const std::vector<std::string>& recorded = {}) const;
  // The command line that puts back a volume whose restore did not finish, from its `recorded`
  // state folders; with `revert`, also one whose swap is done and whose state was kept.
  HelperCall restore_undo(const std::string& volume, const std::vector<std::string>& recorded = {},
                           bool revert = false) const;
  // The command line that reads the archive at `archive_host_path` to its end (and checks it
  // against its checksum file when there is one), and with `volume` also counts the volume's
  // entries that the archive does not hold.
  HelperCall archive_check(const std::string& archive_host_path,
                            const std::optional<std::string>& volume = {}) const;
  // The command line that checks a new archive's partial file against the volume and writes
  // its checksum file (a zip's password option goes to its standard input).
  HelperCall seal(const archive::NewArchive& archive) const;
  // The label filter ("ostrell.run={run}") that finds this run's helper containers.
  std::string container_label() const;
  // How its command lines are run: on the run's engine, labelled with the run, a long failed
  // output kept in its log folder.
  archive::Execution execution() const;
  // archive::run_command() of the helper rendered, in its executed form as execution() says, with the rest
  // of `how` (input, secret, clean-up) as given.
  bool run(const HelperCall& helper, const std::string& action_name, const archive::Tick& tick = {}, archive::Execution how = {}) const;

private:
  std::string image_;
  archive::Store store_;
  std::vector<std::string> engine_flags_;
  std::string run_label_;
  std::string log_folder_;
  mutable std::optional<bool> pigz_;
};

} // namespace ostrell::host
