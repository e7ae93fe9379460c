/*
 * Judges whether a volume's copy fits on the local disk, and makes and clears the folder that
 * holds such copies. choose_staging works on numbers alone, which tar_bytes and disk_space can
 * supply. A folder's name carries the pid and start of its run: StagingFolder writes them, and
 * remove_stale_staging reads them back to tell an ended run's folder from a live one's. A
 * StagingFolder owns its path, and a move hands on the duty to remove it.
 */
#include "archive/staging.hpp"

#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace ostrell::archive {

namespace {

constexpr std::string_view PREFIX = "ostrell-staging-";

// The run a staging folder's name gives: "ostrell-staging-{pid}-{start}-XXXXXX".
std::optional<std::pair<pid_t, unsigned long long>> staging_owner(const std::string& name)
{
  if (!name.starts_with(PREFIX)) {
    return std::nullopt;
  }
  const std::string rest = name.substr(PREFIX.size());
  char* end = nullptr;
  const long pid = std::strtol(rest.c_str(), &end, 10);
  // Both numbers must be there and end at a dash: "ostrell-staging-12-345-ab" gives 12 and 345,
  // while "ostrell-staging-old" gives nothing and so is left in place.
  if (end == rest.c_str() || *end != '-' || pid <= 0) {
    return std::nullopt;
  }
  const char* start_text = end + 1;
  const unsigned long long start = std::strtoull(start_text, &end, 10);
  if (end == start_text || *end != '-') {
    return std::nullopt;
  }
  return std::make_pair(static_cast<pid_t>(pid), start);
}

} // namespace

std::uintmax_t tar_bytes(std::uintmax_t file_bytes, std::uintmax_t entries)
{
  // Three files of 5000 bytes together give 5000 + 3 * 1024 + 10240 = 18312.
  return file_bytes + entries * 1024 + 10240;
}

std::uintmax_t staging_reserve(std::uintmax_t needed)
{
  return needed + needed / 10;
}

StagingChoice choose_staging(std::optional<std::uintmax_t> needed, std::optional<DiskSpace> space,
                             std::uintmax_t reserved, const std::string& root)
{
  if (!needed) {
    return {false, "its size cannot be read on this host (a volume with driver options keeps its data elsewhere)"};
  }
  if (!space) {
    return {false, fmt::format("the free space of the staging folder {} cannot be read", root)};
  }
  // The twentieth outgrows the fixed 1 GiB once the capacity passes 20 GiB: 100 GiB keeps 5 GiB
  // free.
  const std::uintmax_t keep = std::max(STAGING_KEEP_FREE, space->capacity / 20);
  const std::uintmax_t want = staging_reserve(*needed);
  // Stops at zero, since an unsigned difference would wrap to a huge number when more is promised
  // than free. The test below compares before it subtracts for the same reason.
  const std::uintmax_t available = space->free > reserved ? space->free - reserved : 0;
  if (available < want || available - want < keep) {
    return {false, fmt::format("its copy needs {} in {}, where {} are free{} and {} must stay free", human_size(want),
                               root, human_size(available), reserved ? " beside the other copies" : "",
                               human_size(keep))};
  }
  return {true, {}};
}

std::optional<DiskSpace> disk_space(const std::string& path)
{
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return DiskSpace{std::uintmax_t{info.f_bavail} * info.f_frsize, std::uintmax_t{info.f_blocks} * info.f_frsize};
}

StagingFolder StagingFolder::create(const std::string& root, const RunId& run)
{
  std::string path = fmt::format("{}/{}{}-{}-XXXXXX", root, PREFIX, run.pid, run.start);
  // mkdtemp() makes it with mode 0700: root's alone.
  if (::mkdtemp(path.data()) == nullptr) {
    throw Error(fmt::format("cannot make a staging folder in {}: {}", root, std::strerror(errno)));
  }
  return StagingFolder(std::move(path));
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept
{
  if (this != &other) {
    // The folder held so far goes first, as its path is about to be overwritten; the source is
    // left empty, so its destructor removes nothing.
    remove_all();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

StagingFolder::~StagingFolder()
{
  remove_all();
}

void StagingFolder::remove_all()
{
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }
}

void StagingFolder::remove(const std::string& name) const
{
  std::error_code ignored;
  fs::remove_all(path_ + "/" + name, ignored);
}

std::vector<std::string> remove_stale_staging(const std::string& root)
{
  std::vector<std::string> removed;
  std::error_code error;
  for (fs::directory_iterator it(root, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const auto owner = staging_owner(it->path().filename().string());
    std::error_code ignored;
    // is_directory() follows links, so a link to a folder needs a test of its own.
    if (!owner || !it->is_directory(ignored) || it->is_symlink(ignored)) {
      continue;
    }
    // A pid may since belong to another process, so the start must match too.
    const auto start = process_start(owner->first);
    if (start && *start == owner->second) {
      continue; // its run is still going
    }
    fs::remove_all(it->path(), ignored);
    removed.push_back(it->path().string());
  }
  return removed;
}

} // namespace ostrell::archive
