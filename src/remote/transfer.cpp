// Files pushed to a remote, checked there, listed, fetched back and deleted, each step one rclone run.
#include "remote/rclone.hpp"

#include "util/atomic_file.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace ostrell::remote {

using detail::ObjectInfo;
using detail::run_rclone;

namespace {

constexpr std::string_view PARTIAL = ".partial";

bool ends_with_partial(const std::string& name)
{
  return name.size() >= PARTIAL.size() && name.compare(name.size() - PARTIAL.size(), PARTIAL.size(), PARTIAL) == 0;
}

// Throws Error unless `relative` is a path below a remote's path: not empty, not absolute, no "." or ".." step, no
// control character.
void check_relative(const std::string& relative)
{
  bool fine = !relative.empty() && relative.front() != '/';
  for (size_t start = 0; fine && start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string step = relative.substr(start, end - start);
    fine = step != "." && step != "..";
    start = end + 1;
  }
  fine = fine && std::none_of(relative.begin(), relative.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (!fine) {
    throw Error(fmt::format("'{}' is no path below a remote's path", printable(relative)));
  }
}

// The size of the local file `path` (absolute, a regular file); throws Error when it is not one.
long long local_size(const std::string& path)
{
  struct stat st;
  if (path.empty() || path.front() != '/') {
    throw Error(fmt::format("'{}' is not an absolute path", printable(path)));
  }
  if (::stat(path.c_str(), &st) != 0) {
    throw Error(fmt::format("cannot read {}: {}", printable(path), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw Error(fmt::format("{} is not a file", printable(path)));
  }
  return static_cast<long long>(st.st_size);
}

// rclone's account of an object on the remote, with the hashes the backend keeps when `hashes`; throws RemoteError
// when the remote cannot tell (not there is an answer).
ObjectInfo stat_remote(const Remote& remote, const std::string& relative, bool hashes, const Deadline& deadline)
{
  ProcessResult result;
  const ObjectInfo info = detail::stat_object(remote, object_path(remote, relative), hashes, {}, result, deadline);
  if (result.status != 0 && result.status != detail::DIRECTORY_NOT_FOUND &&
      result.status != detail::FILE_NOT_FOUND) {
    throw detail::failure(remote, fmt::format("cannot look at {}", printable(relative)), result);
  }
  return info;
}

// Whether the local file has each hash that `copy` has, as rclone computes it of the file.
bool same_hashes(const Remote& remote, const std::string& local_path, const ObjectInfo& copy)
{
  if (copy.hashes.empty()) {
    return true;
  }
  std::vector<std::string> types;
  for (const auto& [type, value] : copy.hashes) {
    types.push_back(type);
  }
  ProcessResult result;
  const ObjectInfo local = detail::stat_object(remote, local_path, false, types, result);
  if (!local.found) {
    throw Error(fmt::format("cannot hash {}: {}", printable(local_path), rclone_message(result.err)));
  }
  return std::all_of(copy.hashes.begin(), copy.hashes.end(), [&](const auto& hash) {
    const auto mine = local.hashes.find(hash.first);
    return mine == local.hashes.end() || mine->second == hash.second;
  });
}

// The SHA-256 rclone gives of `path`, read whole (`download`: an object of a remote read back); "" when it fails,
// `result` then telling why.
std::string sha256_of(const Remote& remote, const std::string& path, bool download, ProcessResult& result, const Deadline& deadline)
{
  const std::vector<std::string> flags = download ? std::vector<std::string>{"--download"} : std::vector<std::string>{};
  result = run_rclone(remote, {"hashsum", "sha256"}, flags, {path}, deadline, true);
  if (result.status != 0) {
    return {};
  }
  const std::string hash = result.out.substr(0, result.out.find_first_of(" \n"));
  return hash.size() == 64 ? hash : std::string();
}

// Checks the copy `copy_name` of the local file of `size` bytes as `verify` says; throws RemoteError when it differs or
// cannot be read.
void check_copy(const Remote& remote, const std::string& local_path, long long size, const std::string& copy_name,
                Verify verify, const Deadline& deadline)
{
  const ObjectInfo copy = stat_remote(remote, copy_name, verify != Verify::read, deadline);
  if (!copy.found || copy.size != size) {
    throw RemoteError(fmt::format("remote {}: the copy {} has {} bytes of {}", shown(remote),
                                  printable(copy_name), copy.found ? copy.size : 0, size));
  }
  if (verify != Verify::read && !same_hashes(remote, local_path, copy)) {
    throw RemoteError(fmt::format("remote {}: the copy {} differs from {} (its hash)", shown(remote),
                                  printable(copy_name), printable(local_path)));
  }
  // A backend that keeps no hash has told nothing of the content yet.
  if (verify == Verify::size || (verify == Verify::hash_or_read && !copy.hashes.empty())) {
    return;
  }
  ProcessResult result;
  const std::string mine = sha256_of(remote, local_path, false, result, {});
  if (mine.empty()) {
    throw Error(fmt::format("cannot hash {}: {}", printable(local_path), rclone_message(result.err)));
  }
  const std::string theirs = sha256_of(remote, object_path(remote, copy_name), true, result, deadline);
  if (theirs.empty()) {
    throw detail::failure(remote, fmt::format("cannot read back {}", printable(copy_name)), result);
  }
  if (theirs != mine) {
    throw RemoteError(fmt::format("remote {}: the copy {} read back differs from {} (SHA-256)",
                                  shown(remote), printable(copy_name), printable(local_path)));
  }
}

// Moves the checked partial copy to its name. A remote without a move of its own copies it there and deletes the
// partial one: the copy named and checked with a partial copy that would not go is a warning, in `warning`.
void name_copy(const Remote& remote, const std::string& local_path, long long size, const std::string& partial,
               const std::string& relative, const Deadline& deadline, std::string& warning)
{
  const ProcessResult moved =
      run_rclone(remote, {"moveto"}, {}, {object_path(remote, partial), object_path(remote, relative)}, deadline, true);
  const ObjectInfo copy = stat_remote(remote, relative, moved.status != 0, deadline);
  if (moved.status != 0) {
    if (!copy.found || copy.size != size || !same_hashes(remote, local_path, copy) ||
        !stat_remote(remote, partial, false, deadline).found) {
      throw detail::failure(remote, fmt::format("cannot name the copy {}", printable(relative)), moved);
    }
    warning = fmt::format("remote {}: {} was copied, but its partial copy {} could not be removed ({}); it does no "
                          "harm and no listing shows it",
                          shown(remote), printable(relative), printable(partial),
                          detail::message_of(moved));
    return;
  }
  if (!copy.found || copy.size != size) {
    throw RemoteError(fmt::format("remote {}: {} has {} bytes of {} once moved", shown(remote),
                                  printable(relative), copy.found ? copy.size : 0, size));
  }
}

// A private folder beside a file to be, removed with what it holds when dropped.
class FetchFolder {
public:
  explicit FetchFolder(const std::filesystem::path& beside)
  {
    std::string pattern = (beside.parent_path() / ".ostrell-fetch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw Error(fmt::format("cannot make a folder beside {}: {}", printable(beside.string()), std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~FetchFolder()
  {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FetchFolder(const FetchFolder&) = delete;
  FetchFolder& operator=(const FetchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace

Upload upload_of(const Remote& remote, const Deadline& deadline)
{
  const ProcessResult result = run_rclone(remote, {"backend", "features"}, {}, {object_path(remote, "")}, deadline);
  if (result.status != 0) {
    throw detail::failure(remote, "cannot tell its backend", result);
  }
  try {
    // An object store's object shows only once its upload is whole, and its move is a copy and a deletion.
    return nlohmann::json::parse(result.out).at("Features").value("BucketBased", false) ? Upload::direct
                                                                                        : Upload::partial_then_move;
  } catch (const nlohmann::json::exception&) {
    throw RemoteError(
        fmt::format("remote {}: rclone's account of its backend does not read as JSON", shown(remote)));
  }
}

Pushed push(const Remote& remote, const std::string& local_path, const std::string& relative,
            const PushOptions& options)
{
  check_relative(relative);
  const long long size = local_size(local_path);
  const Deadline& deadline = options.deadline;
  Pushed pushed{size, {}};
  if (options.upload == Upload::direct) {
    ProcessResult result =
        run_rclone(remote, {"copyto"}, {"--no-check-dest"}, {local_path, object_path(remote, relative)}, deadline, true);
    if (result.status != 0) {
      throw detail::failure(remote, fmt::format("cannot copy {}", printable(relative)), result);
    }
    try {
      check_copy(remote, local_path, size, relative, options.verify, deadline);
    } catch (const RemoteError& e) {
      // What stands under the name is no copy of the file: away with it, where the remote lets it go.
      std::string message;
      const bool removed = remove(remote, relative, message, deadline);
      throw RemoteError(std::string(e.what()) +
                        (removed ? "; it was removed" : "; it could not be removed (" + message + ")"));
    }
    return pushed;
  }
  const std::string partial = relative + std::string(PARTIAL);
  // A partial copy an earlier push left is replaced, whatever it holds.
  ProcessResult result =
      run_rclone(remote, {"copyto"}, {"--no-check-dest"}, {local_path, object_path(remote, partial)}, deadline, true);
  if (result.status != 0) {
    throw detail::failure(remote, fmt::format("cannot copy {}", printable(relative)), result);
  }
  check_copy(remote, local_path, size, partial, options.verify, deadline);
  name_copy(remote, local_path, size, partial, relative, deadline, pushed.warning);
  return pushed;
}

bool holds(const Remote& remote, const std::string& local_path, const std::string& relative, const Deadline& deadline)
{
  check_relative(relative);
  const long long size = local_size(local_path);
  const ObjectInfo copy = stat_remote(remote, relative, true, deadline);
  return copy.found && copy.size == size && same_hashes(remote, local_path, copy);
}

std::vector<RemoteFile> list(const Remote& remote, const std::string& folder, const Deadline& deadline)
{
  if (!folder.empty()) {
    check_relative(folder);
  }
  // The server's times: an object store gives them in its listing, where the file's own would cost a request each.
  const ProcessResult result =
      run_rclone(remote, {"lsjson"}, {"--recursive", "--files-only", "--fast-list", "--use-server-modtime"},
                 {object_path(remote, folder)}, deadline);
  if (result.status == detail::DIRECTORY_NOT_FOUND) {
    return {};
  }
  if (result.status != 0) {
    throw detail::failure(remote, fmt::format("cannot list {}", folder.empty() ? "its files" : printable(folder)),
                          result);
  }
  std::vector<RemoteFile> files;
  try {
    for (const auto& entry : nlohmann::json::parse(result.out)) {
      const std::string path = entry.at("Path").get<std::string>();
      if (ends_with_partial(path) || entry.value("IsDir", false)) {
        continue;
      }
      std::string prefix = folder;
      if (!prefix.empty() && prefix.back() != '/') {
        prefix += '/';
      }
      files.push_back({prefix + path, entry.at("Size").get<long long>(), entry.value("ModTime", std::string())});
    }
  } catch (const nlohmann::json::exception&) {
    throw RemoteError(fmt::format("remote {}: its listing does not read as JSON", shown(remote)));
  }
  return files;
}

Reach reach(const Remote& remote)
{
  const ProcessResult result = run_rclone(remote, {"lsf"}, {"--max-depth", "1"}, {object_path(remote, "")}, {});
  if (result.status == detail::DIRECTORY_NOT_FOUND) {
    return {};
  }
  if (result.status != 0) {
    throw detail::failure(remote, "cannot list its path", result);
  }
  return {true, split_lines(result.out).size()};
}

void fetch(const Remote& remote, const std::string& relative, const std::string& local_path)
{
  check_relative(relative);
  if (local_path.empty() || local_path.front() != '/' || local_path.back() == '/') {
    throw Error(fmt::format("'{}' is not an absolute path of a file", printable(local_path)));
  }
  struct stat there;
  if (::lstat(local_path.c_str(), &there) == 0) {
    throw Error(fmt::format("cannot fetch {} to {}: a file of that name is there", printable(relative),
                            printable(local_path)));
  }
  const FetchFolder folder(local_path);
  const std::string copy = (folder.path() / file_name_of(relative)).string();
  const ProcessResult result = run_rclone(remote, {"copyto"}, {}, {object_path(remote, relative), copy}, {}, true);
  if (result.status != 0) {
    throw detail::failure(remote, fmt::format("cannot fetch {}", printable(relative)), result);
  }
  struct stat copied;
  if (::lstat(copy.c_str(), &copied) != 0) {
    // rclone copies nothing, and says nothing, for a name the remote does not hold.
    throw RemoteError(
        fmt::format("remote {}: cannot fetch {}: not there", shown(remote), printable(relative)));
  }
  if (::chmod(copy.c_str(), 0600) != 0) {
    throw Error(fmt::format("cannot set the mode of {}: {}", printable(copy), std::strerror(errno)));
  }
  if (const auto failed = rename_no_replace(copy, local_path)) {
    throw Error(fmt::format("cannot put the copy at {}: {}", printable(local_path), failed.message()));
  }
}

bool remove(const Remote& remote, const std::string& relative, std::string& message, const Deadline& deadline)
{
  check_relative(relative);
  const ProcessResult result = run_rclone(remote, {"deletefile"}, {}, {object_path(remote, relative)}, deadline);
  if (result.status == 0) {
    return true;
  }
  message = detail::message_of(result);
  return false;
}

} // namespace ostrell::remote
