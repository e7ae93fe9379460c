#include "flows/offsite.hpp"

#include "archive/store.hpp"
#include "remote/remote.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace ostrell::flows {

namespace fs = std::filesystem;
using terminal::say;

namespace {

// One volume's files, or the stack's manifest, on their way to one remote.
struct Batch {
  std::string volume; // "" for the manifest: the run as a whole
  std::vector<std::string> paths;
};

// Whether a file of the store is still to be copied to a remote.
using Lacks = std::function<bool(const std::string& path)>;

// The run's use of `remote`; its deadline begins with the first.
remote::Use& use_of(const Run& run, const remote::Remote& remote)
{
  const auto [it, first] = run.remote_use.try_emplace(remote.text());
  if (first) {
    it->second.deadline = {std::chrono::steady_clock::now() + run.settings.remote_timeout,
                           run.settings.remote_timeout};
  }
  return it->second;
}

// Copies the batches in order to `remote` (of each only what `lacks` says, journaling only those with something to
// copy), each journaled; false at the first failure, in `failure` (a failure of the remote's own marks it failed for
// the run); the bytes copied into `bytes`.
bool copy_batches(const Run& run, const std::string& stack, const remote::Remote& remote, remote::Use& use,
                  const std::vector<Batch>& batches, const Lacks& lacks, std::uintmax_t& bytes, std::string& failure)
{
  for (const auto& batch : batches) {
    std::vector<std::string> paths;
    std::copy_if(batch.paths.begin(), batch.paths.end(), std::back_inserter(paths), lacks);
    if (paths.empty()) {
      continue;
    }
    const size_t attempt = run.journal.begin("offsite", stack, batch.volume, remote::shown(remote));
    std::uintmax_t copied = 0;
    try {
      if (!use.upload) {
        use.upload = remote::upload_of(remote, use.deadline);
      }
      for (const auto& path : paths) {
        const auto pushed = remote::push(remote, path, store_relative(run, path),
                                         {run.settings.remote_verify, *use.upload, use.deadline});
        if (!pushed.warning.empty()) {
          spdlog::warn("{}.", printable(pushed.warning));
        }
        copied += static_cast<std::uintmax_t>(pushed.bytes);
      }
    } catch (const remote::RemoteError& e) {
      run.journal.end(attempt, false);
      failure = e.what();
      use.failure = failure;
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

// Whether the remote failed earlier in the run; if so, says that the copy of `item` is skipped and journals it.
bool skipped(const Run& run, const std::string& stack, const std::string& item, const remote::Remote& remote,
             const remote::Use& use, const std::vector<Batch>& batches)
{
  if (use.failure.empty()) {
    return false;
  }
  spdlog::error("The off-site copy of {} to {} was skipped: the remote failed earlier in this run ({}). The archives "
                "stay in the store; the next backup copies what the remote lacks.",
                item, remote::shown(remote), printable(use.failure));
  run.journal.end(run.journal.begin("offsite", stack, batches.back().volume, remote::shown(remote)), false);
  return true;
}

// Copies to every remote; a failed item naming each remote that failed or was skipped.
std::optional<Outcome> copy_everywhere(const Run& run, const std::string& stack, const std::string& item,
                                       const std::vector<Batch>& batches)
{
  std::string failed;
  for (const auto& remote : run.settings.remotes) {
    remote::Use& use = use_of(run, remote);
    if (skipped(run, stack, item, remote, use, batches)) {
      failed += (failed.empty() ? "" : ", ") + remote::shown(remote) + " skipped";
      continue;
    }
    std::uintmax_t bytes = 0;
    std::string failure;
    if (copy_batches(run, stack, remote, use, batches, [](const std::string&) { return true; }, bytes, failure)) {
      say(fmt::format("Copied off-site to {}: {} ({}).", remote::shown(remote), item, human_size(bytes)));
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

// What the store holds of `folder` that the remotes keep too, in the order it is copied: each whole run, newest first,
// then each volume backup's archive with its checksum; what a retention of `keep` removes left out.
std::vector<Batch> kept_batches(const Run& run, const std::string& folder, unsigned keep)
{
  std::set<std::string> pruned;
  if (keep > 0) {
    const auto plan = archive::prune_plan(run.store(), keep, folder);
    pruned.insert(plan.begin(), plan.end());
  }
  std::vector<Batch> batches;
  std::set<std::string> in_runs;
  for (const auto& backup : archive::backup_runs(run.store(), folder)) {
    if (pruned.count(backup.manifest)) {
      continue;
    }
    for (auto& batch : batches_of(backup)) {
      batches.push_back(std::move(batch));
    }
    for (const auto& [item, path] : backup.volumes) {
      in_runs.insert(path);
    }
  }
  for (const auto& item : run.store().volume_folders(folder)) {
    for (const auto& stored : archive::archives_in(run.store(), folder, item)) {
      if (stored.zip && stored.checked && !pruned.count(stored.path) && !in_runs.count(stored.path)) {
        batches.push_back({item, {stored.path, stored.path + archive::CHECKSUM}});
      }
    }
  }
  return batches;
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
  return copy_everywhere(run, backup.stack, "stack " + backup.stack, batches_of(backup));
}

std::optional<Outcome> catch_up_offsite(const Run& run, const std::string& folder, unsigned keep)
{
  if (run.settings.remotes.empty()) {
    return std::nullopt;
  }
  const auto batches = kept_batches(run, folder, keep);
  if (batches.empty()) {
    return std::nullopt;
  }
  const std::string what = "what it lacked of " + folder;
  std::string failed;
  for (const auto& remote : run.settings.remotes) {
    remote::Use& use = use_of(run, remote);
    if (!use.failure.empty()) {
      continue; // said by the copy before, or by another stack's
    }
    std::uintmax_t bytes = 0;
    std::string failure;
    bool ok = false;
    try {
      std::map<std::string, long long> held;
      for (const auto& file : remote::list(remote, folder, use.deadline)) {
        held[file.relative] = file.size;
      }
      const Lacks lacks = [&](const std::string& path) {
        const auto there = held.find(store_relative(run, path));
        std::error_code error;
        const auto size = fs::file_size(path, error);
        return there == held.end() || error || static_cast<std::uintmax_t>(there->second) != size;
      };
      ok = copy_batches(run, folder, remote, use, batches, lacks, bytes, failure);
    } catch (const remote::RemoteError& e) {
      failure = e.what();
      use.failure = failure;
    }
    if (ok) {
      if (bytes > 0) {
        say(fmt::format("Copied off-site to {}: {} ({}).", remote::shown(remote), what, human_size(bytes)));
      }
      continue;
    }
    spdlog::error("The off-site copy of {} to {} failed: {}. The archives stay in the store; the next backup copies "
                  "what the remote lacks.",
                  what, remote::shown(remote), printable(failure));
    failed += (failed.empty() ? "" : ", ") + remote::shown(remote);
  }
  if (failed.empty()) {
    return std::nullopt;
  }
  return Outcome{folder, false, "its earlier backups' off-site copy failed (" + failed + ")"};
}

std::optional<Outcome> copy_archive_offsite(const Run& run, const std::string& stack_folder, const std::string& item,
                                            const std::string& archive_path)
{
  if (run.settings.remotes.empty()) {
    return std::nullopt;
  }
  return copy_everywhere(run, stack_folder, item, {{item, {archive_path, archive_path + archive::CHECKSUM}}});
}

} // namespace ostrell::flows
