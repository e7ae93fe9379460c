#include "flows/offsite.hpp"

#include "archive/store.hpp"
#include "remote/remote.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

namespace ostrell::flows {

namespace fs = std::filesystem;
using terminal::say;

namespace {

// One volume's files, or the stack's manifest, on their way to one remote.
struct Batch {
  std::string volume; // "" for the manifest: the run as a whole
  std::vector<std::string> paths;
};

// Copies the batches in order to `remote` (only what it lacks, with `missing_only`), each journaled; false at the first
// failure, which is said; the bytes copied into `bytes`.
bool copy_batches(const Run& run, const std::string& stack, const remote::Remote& remote,
                  const std::vector<Batch>& batches, bool missing_only, std::uintmax_t& bytes, std::string& failure)
{
  for (const auto& batch : batches) {
    const size_t attempt = run.journal.begin("offsite", stack, batch.volume, remote::shown(remote));
    std::uintmax_t copied = 0;
    try {
      for (const auto& path : batch.paths) {
        const std::string relative = store_relative(run, path);
        if (missing_only && remote::holds(remote, path, relative)) {
          continue;
        }
        copied += static_cast<std::uintmax_t>(remote::push(remote, path, relative, run.settings.remote_verify));
      }
    } catch (const remote::RemoteError& e) {
      run.journal.end(attempt, false);
      failure = e.what();
      return false;
    } catch (const Interrupted&) {
      throw; // the journal counts it as interrupted; the next run's catch-up finishes the copy
    } catch (const Error& e) {
      run.journal.end(attempt, false);
      failure = fmt::format("remote {}: {}", remote::shown(remote), e.what());
      return false;
    }
    std::error_code error;
    const auto size = batch.paths.empty() ? 0 : fs::file_size(batch.paths.front(), error);
    run.journal.end(attempt, true, error ? std::nullopt : std::optional<std::uintmax_t>(size));
    bytes += copied;
  }
  return true;
}

std::vector<Batch> batches_of(const archive::BackupRun& backup)
{
  std::vector<Batch> batches;
  for (const auto& [item, path] : backup.volumes) {
    batches.push_back({item, {path, path + archive::CHECKSUM}});
  }
  batches.push_back({"", {backup.manifest}});
  return batches;
}

// Copies to every remote; a failed item naming each remote that failed.
std::optional<Outcome> copy_everywhere(const Run& run, const std::string& stack, const std::string& item,
                                       const std::vector<Batch>& batches, bool missing_only)
{
  std::string failed;
  for (const auto& remote : run.settings.remotes) {
    std::uintmax_t bytes = 0;
    std::string failure;
    if (copy_batches(run, stack, remote, batches, missing_only, bytes, failure)) {
      if (bytes > 0 || !missing_only) {
        say(fmt::format("Copied off-site to {}: {} ({}).", remote::shown(remote), item, human_size(bytes)));
      }
      continue;
    }
    spdlog::error("The off-site copy of {} to {} failed: {}. The archives stay in the store; the next backup copies "
                  "what the remote lacks.",
                  item, remote::shown(remote), printable(failure));
    failed += (failed.empty() ? "" : ", ") + remote::shown(remote);
  }
  if (failed.empty()) {
    return std::nullopt;
  }
  return Outcome{item, false, "its off-site copy failed (" + failed + ")"};
}

} // namespace

std::string store_relative(const Run& run, const std::string& path)
{
  const std::string& root = run.store().root();
  if (path.compare(0, root.size(), root) != 0) {
    throw Error(fmt::format("{} is not inside the backup root {}", path, root));
  }
  return path.substr(root.size());
}

std::vector<std::string> run_files(const archive::BackupRun& backup)
{
  std::vector<std::string> files;
  for (const auto& batch : batches_of(backup)) {
    files.insert(files.end(), batch.paths.begin(), batch.paths.end());
  }
  return files;
}

std::optional<Outcome> copy_run_offsite(const Run& run, const archive::BackupRun& backup)
{
  if (run.settings.remotes.empty()) {
    return std::nullopt;
  }
  return copy_everywhere(run, backup.stack, "stack " + backup.stack, batches_of(backup), false);
}

void catch_up_offsite(const Run& run, const std::string& stack)
{
  if (run.settings.remotes.empty()) {
    return;
  }
  const auto runs = archive::backup_runs(run.store(), stack);
  if (runs.empty()) {
    return;
  }
  // A remote that fails here is said; the new run's copy then says whether it is still down.
  copy_everywhere(run, stack, "stack " + stack + " (the run of " + runs.front().time + ")", batches_of(runs.front()),
                  true);
}

std::optional<Outcome> copy_archive_offsite(const Run& run, const std::string& stack_folder, const std::string& item,
                                            const std::string& archive_path)
{
  if (run.settings.remotes.empty()) {
    return std::nullopt;
  }
  return copy_everywhere(run, stack_folder, item, {{item, {archive_path, archive_path + archive::CHECKSUM}}}, false);
}

} // namespace ostrell::flows
