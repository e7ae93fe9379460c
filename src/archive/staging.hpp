// Staging: a volume copied as an uncompressed tar to the host's local disk while its services
// are stopped, and compressed into the store once they run again. A staging folder holds
// production data in the clear: it is readable by root alone and removed however the backup
// ends; one that a killed run left is removed by the next run.
#pragma once

#include "util/identity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::archive {

// What staging always leaves free on its file system, at the least (5% of it when more).
inline constexpr std::uintmax_t STAGING_KEEP_FREE = std::uintmax_t{1} << 30;

// The free and whole bytes of a file system.
struct DiskSpace {
  std::uintmax_t free = 0;
  std::uintmax_t capacity = 0;
};

// Whether a volume is staged, and when not, why (a clause after "because").
struct StagingChoice {
  bool stage = false;
  std::string reason;
};

// The size of a tar of `file_bytes` in `entries` files, folders and links, at the most
// (a header and padding per entry, the end blocks), before xattr and long-name headers.
std::uintmax_t tar_bytes(std::uintmax_t file_bytes, std::uintmax_t entries);

// The choice for a volume whose tar needs `needed` bytes (nothing: unknown), in the staging
// folder `root` with `space` (nothing: unknown) of which `reserved` is already promised to
// the volumes staged before it. Staged when the tar fits with a tenth to spare and the file
// system keeps STAGING_KEEP_FREE (or 5%) free after it.
StagingChoice choose_staging(std::optional<std::uintmax_t> needed, std::optional<DiskSpace> space,
                             std::uintmax_t reserved, const std::string& root);

// The bytes staging reserves for a tar of `needed` bytes.
std::uintmax_t staging_reserve(std::uintmax_t needed);

// The file system's space at `path`, or nothing when it cannot be read.
std::optional<DiskSpace> disk_space(const std::string& path);

// One run's staging folder, "{root}/ostrell-staging-{pid}-{start}-XXXXXX" (mode 0700), and
// everything in it: removed when the object goes.
class StagingFolder {
public:
  // Creates it; throws Error naming the folder when it cannot be made.
  static StagingFolder create(const std::string& root, const RunId& run);
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  ~StagingFolder();
  const std::string& path() const { return path_; }
  // Removes one staged file or folder (once it is compressed: its space goes back at once).
  void remove(const std::string& name) const;

private:
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  void remove_all();
  std::string path_;
};

// Removes the staging folders under `root` whose run has ended on this host; returns their
// paths. A missing or unreadable root removes nothing.
std::vector<std::string> remove_stale_staging(const std::string& root);

} // namespace ostrell::archive
