#include "archive/store.hpp"

#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ostrell::archive {

std::string timestamp(std::chrono::system_clock::time_point when)
{
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

std::string backup_filename(const std::string& volume, const std::string& timestamp, const std::string& extension)
{
  return volume + "_backup_" + timestamp + extension;
}

std::string volume_stack_folder(const std::string& volume)
{
  return volume.substr(0, volume.find('_'));
}

std::string volume_folder(const std::string& backup_dir, const std::string& stack_folder, const std::string& volume)
{
  return backup_dir + stack_folder + "/" + volume;
}

namespace {

// "readable by root alone", or by root and the access's group.
std::string readers(const Access& access)
{
  return access.group ? fmt::format("readable by root and group {}", *access.group) : "readable by root alone";
}

// True when a folder with the status `info` lets more in than `access` does or, with a group,
// is not exactly root's and the group's with the group's folder mode.
bool needs_access(const struct stat& info, const Access& access)
{
  if (!access.group) {
    return (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  }
  return (info.st_mode & 07777) != access.folder_mode() || info.st_uid != 0 || info.st_gid != *access.group;
}

// Gives the open file or folder `fd` `mode`, and with a group the owner root and that group
// (first: a change of owner may clear mode bits).
bool give_access(int fd, unsigned mode, const Access& access)
{
  return (!access.group || ::fchown(fd, 0, *access.group) == 0) && ::fchmod(fd, mode) == 0;
}

} // namespace

bool finish_file(int fd, const Access& access)
{
  return give_access(fd, access.file_mode(), access);
}

void create_private_folders(const std::string& root, const std::string& relative, const Access& access)
{
  Fd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    throw Error(fmt::format("cannot open the folder {}: {}", root, std::strerror(errno)));
  }
  std::string path = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
  size_t from = 0;
  while (from < relative.size()) {
    const size_t end = std::min(relative.find('/', from), relative.size());
    const std::string name = relative.substr(from, end - from);
    from = end + 1;
    if (name.empty()) {
      continue;
    }
    path += "/" + name;
    if (::mkdirat(folder.get(), name.c_str(), access.folder_mode()) != 0 && errno != EEXIST) {
      throw Error(fmt::format("cannot create the folder {}: {}", path, std::strerror(errno)));
    }
    Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int code = errno;
      struct stat entry {};
      const bool is_link = ::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(entry.st_mode);
      const std::string why = is_link ? "it is a symbolic link, which is not part of the store"
                              : code == ENOTDIR ? "a file of that name is in the way"
                                                : std::strerror(code);
      throw Error(fmt::format("cannot use the folder {}: {}", path, why));
    }
    // A folder made by hand, by an older version or under another umask may let others in:
    // from now on it does not (and with a group, that group gets in).
    struct stat info {};
    if (::fstat(next.get(), &info) != 0 ||
        (needs_access(info, access) && !give_access(next.get(), access.folder_mode(), access))) {
      throw Error(fmt::format("cannot make the folder {} {}: {}", path, readers(access), std::strerror(errno)));
    }
    folder = std::move(next);
  }
}

bool valid_name(const std::string& name)
{
  static const std::regex pattern("[a-zA-Z0-9][a-zA-Z0-9_.-]*");
  return std::regex_match(name, pattern);
}

std::string copy_name(const std::string& volume, const std::string& node)
{
  return volume + COPY_MARK + node;
}

ItemName split_item(const std::string& name)
{
  const auto mark = name.find(COPY_MARK);
  if (mark == std::string::npos) {
    return {name, std::nullopt};
  }
  return {name.substr(0, mark), name.substr(mark + 1)};
}

bool valid_item_name(const std::string& name)
{
  const auto item = split_item(name);
  return valid_name(item.volume) && (!item.node || valid_name(*item.node));
}

namespace {

// The instant a time key names when read as local time with daylight saving time `dst` (0 or 1), when that reading
// exists: mktime() gives back the same local time with that flag.
std::optional<std::time_t> local_instant(const std::string& key, int dst)
{
  std::tm wanted{};
  if (key.size() != 15 || !strptime(key.c_str(), "%Y%m%d_%H%M%S", &wanted)) {
    return std::nullopt;
  }
  std::tm asked = wanted;
  asked.tm_isdst = dst;
  const std::time_t instant = std::mktime(&asked);
  std::tm back{};
  if (instant == static_cast<std::time_t>(-1) || !localtime_r(&instant, &back) || back.tm_isdst != dst ||
      back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon || back.tm_mday != wanted.tm_mday ||
      back.tm_hour != wanted.tm_hour || back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec) {
    return std::nullopt;
  }
  return instant;
}

} // namespace

bool repeated_time(const std::string& key)
{
  const auto summer = local_instant(key, 1);
  const auto winter = local_instant(key, 0);
  return summer && winter && *summer != *winter;
}

bool written_after(const std::string& a, std::int64_t a_mtime, const std::string& b, std::int64_t b_mtime)
{
  if (a == b) {
    return false;
  }
  // Two keys of one repeated hour (its first pass within a day of each other): only the writes can tell.
  if (a_mtime != b_mtime && repeated_time(a) && repeated_time(b)) {
    const auto x = local_instant(a, 1);
    const auto y = local_instant(b, 1);
    if (std::llabs(static_cast<long long>(*x - *y)) < 86400) {
      return a_mtime > b_mtime;
    }
  }
  return a > b;
}

std::int64_t mtime_of(const std::string& path)
{
  struct stat facts {};
  return ::lstat(path.c_str(), &facts) == 0 ? static_cast<std::int64_t>(facts.st_mtime) : 0;
}

std::string extract_timestamp(const std::string& file_name)
{
  std::string base = file_name;
  for (const std::string_view ending : {AGE, ".gz"}) {
    if (base.ends_with(ending)) {
      base.resize(base.size() - ending.size());
    }
  }
  const auto last = base.rfind('_');
  if (last == std::string::npos || last == 0) {
    return base;
  }
  const auto second = base.rfind('_', last - 1);
  const std::string before = base.substr(second == std::string::npos ? 0 : second + 1, last - (second == std::string::npos ? 0 : second + 1));
  return before + base.substr(last + 1);
}

std::optional<std::string> restore_volume_name(const std::string& file_name)
{
  static const std::regex pattern(R"(^(.*?)_backup_\d{8}_\d{6}\.tar\.gz(\.age)?$)");
  std::smatch match;
  if (std::regex_match(file_name, match, pattern)) {
    return match[1].str();
  }
  return std::nullopt;
}

std::optional<std::string> get_latest_backup(const std::string& directory, const std::string& volume_name)
{
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    return std::nullopt;
  }
  fs::directory_iterator it(directory, error);
  if (error) {
    throw Error(fmt::format("cannot list the folder {}: {}", directory, error.message()));
  }
  std::optional<std::string> best;
  std::string best_key;
  std::int64_t best_mtime = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Names are compared as text, so wildcard characters in a volume name stand for themselves.
    std::error_code ignored;
    if (restore_volume_name(name) != volume_name || it->is_symlink(ignored)) {
      continue;
    }
    // A plain and an encrypted archive of the same second are one time: the encrypted one is taken.
    const std::string key = name.substr(volume_name.size() + std::strlen("_backup_"), 15);
    const std::int64_t mtime = mtime_of(it->path().string());
    if (!best || written_after(key, mtime, best_key, best_mtime) || (key == best_key && is_encrypted(name))) {
      best = name;
      best_key = key;
      best_mtime = mtime;
    }
  }
  if (error) {
    throw Error(fmt::format("cannot list the folder {}: {}", directory, error.message()));
  }
  if (!best) {
    return std::nullopt;
  }
  return directory + "/" + *best;
}

std::vector<std::string> list_folders(const std::string& directory)
{
  std::error_code error;
  fs::directory_iterator it(directory, error);
  std::vector<std::string> names;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (error) {
    throw Error(fmt::format("cannot list the folder {}: {}", directory, error.message()));
  }
  return names;
}

std::uintmax_t folder_size(const std::string& path)
{
  std::uintmax_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(path, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) {
      const auto size = it->file_size(ignored);
      total += ignored ? 0 : size;
    }
  }
  return total;
}

std::string Store::volume_folder(const std::string& stack_folder, const std::string& volume) const
{
  return archive::volume_folder(root_, stack_folder, volume);
}

void Store::check_root() const
{
  std::error_code error;
  const auto status = fs::status(root_, error);
  if (!fs::exists(status)) {
    throw Error(fmt::format("the backup root {} does not exist; is the share mounted? (it is never created here)",
                            root_));
  }
  if (!fs::is_directory(status)) {
    throw Error(fmt::format("the backup root {} is not a folder", root_));
  }
  if (::access(root_.c_str(), W_OK | X_OK) != 0) {
    throw Error(fmt::format("the backup root {} is not writable: {}", root_, std::strerror(errno)));
  }
}

NewArchive Store::create(const std::string& stack_folder, const std::string& volume,
                         const std::string& extension) const
{
  NewArchive archive;
  archive.volume = volume;
  archive.folder = volume_folder(stack_folder, volume);
  archive.path = archive.folder + "/" + backup_filename(volume, timestamp(), extension);
  // The helpers write the partial files with umask 077, so that no other user can read them
  // while they are written even where a group may enter the folders; commit() gives them
  // their own mode before they get their names.
  create_private_folders(root_, stack_folder + "/" + volume, access_);
  return archive;
}

void Store::claim(const NewArchive& archive) const
{
  // The label lets a later start remove what a killed run left (remove_ended_partials).
  if (owner_.empty()) {
    return;
  }
  write_file_atomically(archive.partial_owner(), owner_ + "\n", {PRIVATE_FILE_MODE});
}

namespace {

// Whether `name` is one of the temporary files zip writes a new archive into, beside it, before it names it ("zi"
// and six letters or digits): this version's zips write theirs elsewhere, earlier ones wrote them here.
bool zip_temporary(const std::string& name)
{
  return name.size() == 8 && name.starts_with("zi") &&
         std::all_of(name.begin() + 2, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

} // namespace

std::vector<std::string> Store::remove_ended_partials(const std::function<bool(const std::string& owner)>& ended) const
{
  std::vector<std::string> removed;
  const std::string suffix = std::string(PARTIAL) + OWNER;
  for (const auto& stack : applications()) {
    for (const auto& volume : volume_folders(stack)) {
      const std::string folder = volume_folder(stack, volume);
      if (!contains(folder)) {
        continue;
      }
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (!name.ends_with(suffix) || !it->is_regular_file(ignored) || it->is_symlink(ignored)) {
          continue;
        }
        std::ifstream in(it->path());
        std::string owner;
        std::getline(in, owner);
        if (!ended(owner)) {
          continue;
        }
        const std::string partial = it->path().string().substr(0, it->path().string().size() - std::strlen(OWNER));
        remove(partial + CHECKSUM);
        remove(partial + ZIP_TEMPORARY);
        remove(partial);
        remove(it->path().string());
        removed.push_back(partial);
        // zip's temporary files beside it: only a run that has ended can have left them (this one holds the claim).
        std::error_code inner;
        for (fs::directory_iterator zi(folder, inner), done; !inner && zi != done; zi.increment(inner)) {
          if (zip_temporary(zi->path().filename().string()) && zi->is_regular_file(ignored) &&
              !zi->is_symlink(ignored)) {
            remove(zi->path().string());
            removed.push_back(zi->path().string());
          }
        }
      }
    }
  }
  return removed;
}

Committed Store::commit(const NewArchive& archive, bool helper_ok) const
{
  const std::string partial = archive.partial();
  if (!helper_ok) {
    discard(archive);
    return {false, "helper failed; no archive was written"};
  }
  // Their own mode (and group) before they get their names.
  for (const auto& file : {archive.partial_checksum(), partial}) {
    const Fd finished(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!finished || !finish_file(finished.get(), access_)) {
      const std::string reason = std::strerror(errno);
      spdlog::error("The archive of volume '{}' could not be made {} ({}): {}", archive.volume, readers(access_), file,
                    reason);
      discard(archive);
      return {false, fmt::format("the finished archive could not be made {}: {}", readers(access_), reason)};
    }
  }
  // Neither name replaces a file that is there already: that is another archive's (the same
  // name twice, from the hour a clock set back repeats), left as it is. The checksum file
  // goes first, so an archive is never there without its checksum.
  std::error_code error = rename_no_replace(archive.partial_checksum(), archive.path + CHECKSUM);
  const bool checksum_named = !error;
  if (!error) {
    error = rename_no_replace(partial, archive.path);
  }
  if (error) {
    const std::string reason =
        error == std::errc::file_exists ? "an archive of that name exists already" : error.message();
    spdlog::error("The archive of volume '{}' could not be moved from {} to {}: {}", archive.volume, partial,
                  archive.path, reason);
    discard(archive);
    if (checksum_named) {
      std::error_code ignored;
      fs::remove(archive.path + CHECKSUM, ignored);
    }
    return {false, "the finished archive could not be named " + archive.path + ": " + reason};
  }
  fs::remove(archive.partial_owner(), error);
  const auto size = fs::file_size(archive.path, error);
  return {true, fmt::format("{} ({})", archive.path, human_size(error ? 0 : size)),
          error ? std::nullopt : std::optional<std::uintmax_t>(size)};
}

void Store::discard(const NewArchive& archive) const
{
  std::error_code error;
  // The helper was given the archive once the run named itself beside it. zip writes into a temporary file of its
  // own and names it only at its end: a zip cut short leaves that file (or, when it removed it itself, nothing).
  bool begun = fs::exists(archive.partial_owner(), error) || fs::exists(archive.partial(), error);
  for (fs::directory_iterator it(archive.folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (zip_temporary(it->path().filename().string()) && it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
      begun = fs::remove(it->path(), ignored) || begun;
    }
  }
  error.clear();
  fs::remove(archive.partial_owner(), error);
  fs::remove(archive.partial_checksum(), error);
  fs::remove(archive.partial_zip(), error);
  const bool removed = fs::remove(archive.partial(), error);
  if (error) {
    spdlog::error("The archive of volume '{}' was not completed, and its partial file {} could not be removed: {}",
                  archive.volume, archive.partial(), error.message());
  } else if (removed || begun) {
    spdlog::error("The archive of volume '{}' was not completed; its partial file {} was removed.", archive.volume,
                  archive.partial());
  }
}

std::optional<std::string> Store::latest(const std::string& stack_folder, const std::string& volume) const
{
  const std::string folder = volume_folder(stack_folder, volume);
  if (!contains(folder)) {
    return std::nullopt;
  }
  return get_latest_backup(folder, volume);
}

std::vector<std::string> Store::applications() const
{
  auto names = list_folders(root_);
  // The store's own folders (the helpers' exchange with other nodes) begin with a dot.
  std::erase_if(names, [](const std::string& name) { return !valid_name(name); });
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Store::volume_folders(const std::string& application) const
{
  const std::string folder = root_ + application + "/";
  if (!contains(folder)) {
    return {};
  }
  return list_folders(folder);
}

bool Store::contains(const std::string& path) const
{
  if (!path.starts_with(root_)) {
    return false;
  }
  for (size_t from = root_.size(); from < path.size();) {
    const size_t end = std::min(path.find('/', from), path.size());
    const std::string name = path.substr(from, end - from);
    if (name == "." || name == "..") {
      return false;
    }
    std::error_code ignored;
    // Without its trailing "/": a path ending in "/" goes through a link to a folder.
    if (!name.empty() && fs::is_symlink(fs::symlink_status(path.substr(0, end), ignored))) {
      return false;
    }
    from = end + 1;
  }
  return true;
}

std::error_code Store::remove(const std::string& path) const
{
  const auto failed = [](int code = errno) {
    return code == ENOENT ? std::error_code() : std::error_code(code, std::generic_category());
  };
  if (!path.starts_with(root_)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // Each folder below the root is opened from the one above it, refusing a link; the file is
  // then removed from its folder, which never follows one.
  Fd folder(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return failed();
  }
  std::string rest = path.substr(root_.size());
  for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    const std::string name = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    if (name == "." || name == "..") {
      return std::make_error_code(std::errc::invalid_argument);
    }
    if (name.empty()) {
      continue;
    }
    Fd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // With O_PATH a link is "not a folder"; it is named as the link it is.
      const int code = errno;
      struct stat link {};
      const bool is_link = code == ENOTDIR &&
                           ::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(link.st_mode);
      return is_link ? std::make_error_code(std::errc::too_many_symbolic_link_levels) : failed(code);
    }
    folder = std::move(next);
  }
  if (rest.empty() || rest == "." || rest == "..") {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (::unlinkat(folder.get(), rest.c_str(), 0) != 0 &&
      (errno != EISDIR || ::unlinkat(folder.get(), rest.c_str(), AT_REMOVEDIR) != 0)) {
    return failed();
  }
  return {};
}

void Store::write_file(const std::string& path, const std::string& text, const std::string& what) const
{
  // The store's own mode (and group) once it is whole, before it gets its name.
  const auto finish = [this](int fd) { return finish_file(fd, access_); };
  write_file_atomically(path, text, {access_.file_mode(), true, what, finish});
}

} // namespace ostrell::archive
