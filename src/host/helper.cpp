/*
 * Turns the steps of backup, staging, restore, checking and sealing into helper container calls,
 * and runs such calls on the run's engine. The building methods start nothing: they return a
 * HelperCall that takes effect only once it is handed to run() or to another host. Calls that read
 * or write an archive pass its host path through container_path(), so a path outside the store
 * throws before a call exists. run() and the pigz probe both take their engine options, label and
 * log folder from execution().
 */
#include "host/helper.hpp"

#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ostrell::host {

std::string Helper::container_path(const std::string& host_path) const
{
  const std::string& root = store_.root();
  // The prefix is compared as text, so the path must be spelled as the store spells its root. The
  // size test also refuses the root itself, which names no archive.
  if (host_path.size() <= root.size() || host_path.compare(0, root.size(), root) != 0) {
    throw Error(fmt::format("{} is not inside the backup root {}", host_path, root));
  }
  // With root "/srv/b/" and host path "/srv/b/db/x.zip", the substring is "db/x.zip" and the
  // result "/backup/db/x.zip".
  return "/backup/" + host_path.substr(root.size());
}

HelperCall Helper::zip_backup(const std::string& volume, const archive::NewArchive& archive,
                              const std::string& work_dir) const
{
  // The archive's own path decides on encryption, not whether recipients_ is filled, so the
  // content matches the ending the archive was named with.
  if (archive::is_encrypted(archive.path)) {
    return zip_age_backup_command(store_.root(), image_, volume, container_path(archive.partial()), archive.name(),
                                  recipients_, work_dir);
  }
  return zip_backup_command(store_.root(), image_, volume, container_path(archive.partial()), work_dir);
}

HelperCall Helper::tar_backup(const std::string& volume, const archive::NewArchive& archive, bool pigz,
                              const std::vector<std::string>& exclude) const
{
  if (archive::is_encrypted(archive.path)) {
    // This builder takes the compressor by name, while the plain one below takes the flag itself.
    return tar_age_backup_command(store_.root(), image_, volume, container_path(archive.partial()), archive.name(),
                                  pigz ? "pigz" : "gzip", recipients_, exclude);
  }
  return tar_backup_command(store_.root(), image_, volume, container_path(archive.partial()), pigz, exclude);
}

HelperCall Helper::stage(const std::vector<std::string>& volumes, const std::string& staging_dir,
                         const std::set<std::string>& running, const Exclusions& excluded) const
{
  return stage_command(image_, volumes, staging_dir, running, excluded);
}

HelperCall Helper::precopy(const std::vector<std::string>& volumes, const std::string& staging_dir,
                           const Exclusions& excluded) const
{
  return precopy_command(image_, volumes, staging_dir, excluded);
}

HelperCall Helper::compress(const std::string& staging_dir, const std::string& tar_name, const archive::NewArchive& archive,
                             bool pigz) const
{
  // One builder serves both cases here: an empty recipient list stands for an archive that is not
  // encrypted, even when the run has recipients.
  return compress_command(store_.root(), image_, archive.volume, staging_dir, tar_name, container_path(archive.partial()),
                          archive.name(), pigz ? "pigz" : "gzip",
                          archive::is_encrypted(archive.path) ? recipients_ : std::vector<std::string>{});
}

bool Helper::has_pigz() const
{
  // Only an answer is kept. When the probe throws, pigz_ stays empty and the next call probes
  // again.
  if (!pigz_) {
    const ProcessResult probe = run_process(executed_form(archive::render(probe_command(image_, "pigz")), execution()));
    // Its answer, or the helper that did not run (docker run's own 125, no shell in the image).
    if (probe.status != 0 || (probe.out != "yes\n" && probe.out != "no\n")) {
      throw Error(fmt::format("no helper container of the image {} can run (status {}): {}", image_, probe.status,
                              printable_lines(probe.err)));
    }
    pigz_ = probe.out == "yes\n";
    if (!*pigz_) {
      spdlog::info("The helper image {} has no pigz: archives are compressed by plain gzip, on one core.", image_);
    }
  }
  return *pigz_;
}

HelperCall Helper::tar_restore(const std::string& volume, const std::string& archive_host_path, bool merge,
                                const std::string& state, const std::vector<std::string>& recorded, bool keep,
                                const std::vector<std::string>& exclude) const
{
  return tar_restore_command(store_.root(), image_, volume, container_path(archive_host_path), state, merge, recorded,
                             keep, exclude);
}

HelperCall Helper::restore_prepare(const std::string& volume, const std::string& archive_host_path,
                                    const std::string& state) const
{
  return restore_prepare_command(store_.root(), image_, volume, container_path(archive_host_path), state);
}

HelperCall Helper::restore_step(const std::string& volume, const std::string& step, const std::string& state,
                                 bool merge, const std::vector<std::string>& recorded,
                                 const std::vector<std::string>& exclude) const
{
  return restore_step_command(image_, volume, step, state, merge, recorded, exclude);
}

HelperCall Helper::restore_undo(const std::string& volume, const std::vector<std::string>& recorded,
                                 bool revert) const
{
  return restore_undo_command(image_, volume, recorded, revert);
}

HelperCall Helper::archive_check(const std::string& archive_host_path, const std::optional<std::string>& volume) const
{
  return archive_check_command(store_.root(), image_, container_path(archive_host_path), volume);
}

HelperCall Helper::seal(const archive::NewArchive& archive) const
{
  const std::string name = archive.name();
  // The 7 must stay the length of TAR_GZ. The size test comes first because for "a.zip" 5 - 7
  // would wrap around and compare() would throw std::out_of_range.
  const bool is_tar = name.size() >= 7 && name.compare(name.size() - 7, 7, archive::TAR_GZ) == 0;
  return seal_command(store_.root(), image_, archive.volume, container_path(archive.partial()), name, is_tar);
}

std::string Helper::container_label() const
{
  return std::string(HELPER_RUN_LABEL) + "=" + run_label_;
}

archive::Execution Helper::execution() const
{
  archive::Execution execution{engine_flags_, {}, {}, {}, false, {}};
  // Without a run label no option is added, rather than a label with an empty value.
  if (!run_label_.empty()) {
    execution.run_options = {"--label", container_label()};
  }
  execution.log_folder = log_folder_;
  return execution;
}

bool Helper::run(const HelperCall& helper, const std::string& action_name, const archive::Tick& tick, archive::Execution how) const
{
  archive::Execution base = execution();
  // These three fields replace whatever the caller set, so a caller cannot move the helper to
  // another engine or drop its label; fields such as output and after_interrupt stay the caller's.
  how.engine_flags = std::move(base.engine_flags);
  how.run_options = std::move(base.run_options);
  how.log_folder = std::move(base.log_folder);
  // The input is derived afresh from the call and how's secret and identity, so a value already in
  // how.input is overwritten.
  how.input = archive::call_input(helper, how.secret, how.identity);
  return archive::run_command(archive::render(helper), action_name, tick, how);
}

} // namespace ostrell::host
