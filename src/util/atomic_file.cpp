/*
 * Replaces or creates a file by filling a temporary one and renaming it into place. The content,
 * the caller's `finish` step, the mode and the sync all come before the rename, so the final name
 * never points to a half-prepared file. Without `replace`, the rename itself refuses an existing
 * name, which leaves no gap between a check and the act.
 */
#include "util/atomic_file.hpp"

#include "util/errors.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell {

void write_file_atomically(const std::string& path, std::string_view text, const AtomicOptions& options)
{
  const std::filesystem::path target(path);
  // In the target's own folder, as a rename cannot cross file systems; mkostemp() fills in the X's
  // in this string.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const Fd fd(::mkostemp(temporary.data(), O_NOFOLLOW | O_CLOEXEC)); // O_EXCL, mode 0600
  const auto fail = [&](const std::string& reason) {
    if (fd) {
      ::unlink(temporary.c_str());
    }
    throw Error(fmt::format("cannot write {}{}: {}", options.what.empty() ? "" : options.what + " ", path, reason));
  };
  while (fd && !text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    // A short write goes round again with the remainder, and so does one interrupted by a signal.
    if (n <= 0 && !(n < 0 && errno == EINTR)) {
      break;
    }
    text.remove_prefix(n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (!fd || !text.empty() || (options.finish && !options.finish(fd.get())) ||
      ::fchmod(fd.get(), options.mode) != 0 || ::fsync(fd.get()) != 0) {
    // The message is built before fail() runs, so its unlink cannot change the errno being
    // reported.
    fail(std::strerror(errno));
  }
  std::error_code error = options.replace ? std::error_code() : rename_no_replace(temporary, path);
  if (options.replace && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = {errno, std::generic_category()};
  }
  if (error) {
    fail(error.message());
  }
  // The new name lasts once its folder is synced too (a file system that cannot still has it).
  const Fd folder(::open((target.parent_path() / ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) {
    ::fsync(folder.get());
  }
}

std::error_code rename_no_replace(const std::string& from, const std::string& to)
{
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // These three mean the flag is not supported here; others, such as EEXIST, are real answers and
  // go back to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return {errno, std::generic_category()};
  }
  // A file system without the flag (some network shares): a hard link is never made over an
  // existing name either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return {errno, std::generic_category()};
  }
  ::unlink(from.c_str());
  return {};
}

} // namespace ostrell
