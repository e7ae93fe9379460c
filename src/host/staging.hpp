// Staging: a volume copied as an uncompressed tar to a staging folder on its node while its services are stopped, and
// compressed into the store once they run again. A marker in the exchange folder names each run's folder until it is
// gone (a killed run's is removed by the next start); the folder holds data in the clear, readable by root alone.
#pragma once

#include "host/helper.hpp"
#include "engine/connection.hpp"
#include "host/cleanup.hpp"
#include "host/host.hpp"
#include "util/identity.hpp"
#include "util/report.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::host {

// What staging leaves free on its file system, at the least (5% of it when more).
inline constexpr std::uintmax_t STAGING_KEEP_FREE = std::uintmax_t{1} << 30;

// The free and whole bytes of a file system.
struct DiskSpace {
  std::uintmax_t free = 0;
  std::uintmax_t capacity = 0;
};

// What a volume holds: the bytes of its files (their apparent sizes, as a zip holds them), its entries (files, folders,
// links), and the room its files take (each file's allocated size where a hole makes it less than its bytes), as a
// sparse-aware tar or copy holds them.
struct VolumeUsage {
  std::uintmax_t bytes = 0;
  std::uintmax_t entries = 0;
  std::uintmax_t disk = 0;
};

// Whether a volume is staged.
struct StagingChoice {
  bool stage = false;
  std::string reason; // when not, why (a clause after "because")
};

// The most a tar of `file_bytes` in `entries` files, folders and links takes, before xattr and long-name headers.
std::uintmax_t tar_bytes(std::uintmax_t file_bytes, std::uintmax_t entries);

// Stages a tar of `needed` bytes in `root` with `space`, `reserved` of it promised, when it fits with a tenth to spare
// and STAGING_KEEP_FREE (or 5%) stays free; nothing for `needed` or `space` (unknown): not staged.
StagingChoice choose_staging(std::optional<std::uintmax_t> needed, std::optional<DiskSpace> space,
                             std::uintmax_t reserved, const std::string& root);

// The bytes staging reserves for a tar of `needed` bytes.
std::uintmax_t staging_reserve(std::uintmax_t needed);

// The file system's space at `path` on this host, or nothing when it cannot be read.
std::optional<DiskSpace> disk_space(const std::string& path);

// What the staging probe printed: the space of the staging folder's file system and each volume's usage.
struct StagingProbe {
  std::optional<DiskSpace> space;
  std::map<std::string, VolumeUsage> usage;
};

// Reads the probe's "space FREE CAPACITY" and "usage VOLUME BYTES ENTRIES [DISK]" lines (DISK as BYTES when missing); lines of other forms are left out.
StagingProbe parse_staging_probe(const std::string& out);

// The names of the volumes a staging copy reported whole ("staged VOLUME" lines).
std::vector<std::string> staged_names(const std::string& out);

// One run's staging folder on one node, "{root}/ostrell-staging-{pid}-{start}-XXXXXX" (mode 0700): removed with all in
// it by a helper on its host when the object goes (a failed removal leaves its marker for the next start).
class StagingFolder {
public:
  // Makes the folder under `root` on `host` and measures its file system and `items`, by one helper for `run`; `host`
  // and `helper` outlive the object. Throws Error saying why (no such root on the node, an engine error).
  static StagingFolder open(const Host& host, const host::Helper& helper, const RunId& run,
                            const std::string& root, const std::vector<std::string>& items);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  ~StagingFolder();

  // The folder's path on its node.
  std::string path() const { return root_ + "/" + name_; }
  // "{root}", or "{root} on node {node}" for another node's, for the plan and the log.
  std::string where() const;
  const Host& host() const { return *host_; }
  // The free and whole bytes there when it was made.
  const std::optional<DiskSpace>& space() const { return probe_.space; }
  // What `item` held when the folder was made, if measured.
  std::optional<VolumeUsage> usage(const std::string& item) const;
  // Removes one staged file or folder at once on this node; on another node it goes with the folder.
  void remove(const std::string& name) const;

private:
  StagingFolder(const Host& host, const host::Helper& helper, std::string root, std::string name, std::string marker)
      : host_(&host), helper_(&helper), root_(std::move(root)), name_(std::move(name)), marker_(std::move(marker))
  {
  }
  const Host* host_;
  const host::Helper* helper_;
  std::string root_;
  std::string name_; // empty once moved from
  std::string marker_;
  StagingProbe probe_;
};

// Removes other runs' staging folders (this run holds the swarm's run claim) that the markers under `backup_root` name,
// each by a helper on its node (a failed one keeps its marker), then remove_stale_staging(staging_root); `say` tells.
void remove_staging_leftovers(CleanupHost& cleanups, const engine::Connection& connection, const std::string& image,
                              const std::string& backup_root, const std::string& staging_root, const RunId& self,
                              const Say& say);

// Removes the folders "ostrell-staging-{pid}-{start}-XXXXXX" under `root` whose process has ended here (older versions'
// unmarked ones); returns their paths, none for a missing or unreadable root.
std::vector<std::string> remove_stale_staging(const std::string& root);

} // namespace ostrell::host
