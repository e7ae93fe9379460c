/*
 * Keeps small files in a folder owned by the running user: reads what jobs left there, writes
 * markers, and finds or removes leftovers. A marker is a fixed number of lines followed by its
 * run's label, so write_marker() and ended_markers() must agree on that number. Reading one file
 * throws on trouble, while the two folder scans stop quietly at an error.
 */
#include "host/exchange.hpp"

#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell::host {

namespace fs = std::filesystem;

std::filesystem::path exchange_folder(const std::string& root)
{
  return private_folder(fs::path(root) / JOB_FOLDER);
}

std::optional<std::string> read_exchange_file(const std::filesystem::path& path)
{
  // Without blocking on a FIFO; a regular file reads the same either way.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    if (errno == ELOOP) {
      throw Error(fmt::format("{} in the exchange folder is a symbolic link; it was not read", path.string()));
    }
    throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the name
  // is replaced meanwhile. A FIFO opened above is turned away here.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw Error(fmt::format("{} in the exchange folder is not a regular file; it was not read", path.string()));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) {
      return text;
    }
    if (n < 0 && errno != EINTR) {
      throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    // An interrupted read arrives here with n at -1; it appends nothing and the loop tries again.
    text.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
}

std::filesystem::path private_folder(const std::filesystem::path& folder)
{
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error(fmt::format("cannot make the folder {}: {}", folder.string(), std::strerror(errno)));
  }
  struct stat info {};
  // An existing folder passes mkdir's EEXIST, as would a file or link of that name, so type and
  // owner are checked either way. lstat keeps a link to a folder from passing as one.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw Error(fmt::format("{} is not a folder of this user's", folder.string()));
  }
  return folder;
}

void write_marker(const fs::path& path, const std::vector<std::string>& lines, const RunId& run)
{
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  // The label goes last, where ended_markers() looks for it; a line break inside one of the lines
  // would shift it.
  write_file_atomically(path.string(), text + to_label(run) + "\n", {0600, false});
}

std::vector<EndedMarker> ended_markers(const fs::path& folder, const std::string& prefix, size_t count,
                                       const RunId& self)
{
  std::vector<EndedMarker> ended;
  std::error_code error;
  if (fs::is_symlink(folder, error) || !fs::is_directory(folder, error)) {
    return ended;
  }
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const std::string name = it->path().filename().string();
    if (it->symlink_status(ignored).type() != fs::file_type::regular || !name.starts_with(prefix)) {
      continue;
    }
    std::ifstream in(it->path());
    std::vector<std::string> lines;
    for (std::string line; lines.size() <= count && std::getline(in, line);) {
      lines.push_back(line);
    }
    const std::string label = lines.size() > count ? lines[count] : "";
    // Drops the label, or pads a short file with empty lines, so callers can index count lines.
    lines.resize(count);
    const auto owner = parse_run_label(label);
    if (!owner || run_state(*owner, self) != RunState::alive) {
      ended.push_back({it->path(), name, std::move(lines)});
    }
  }
  return ended;
}

void remove_job_leftovers(const std::string& root)
{
  const fs::path folder = fs::path(root) / JOB_FOLDER;
  std::error_code error;
  if (fs::is_symlink(folder, error) || !fs::is_directory(folder, error)) {
    return;
  }
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // Subfolders and links stay, and a file that cannot be removed is passed over.
    if (it->symlink_status(ignored).type() == fs::file_type::regular) {
      fs::remove(it->path(), ignored);
    }
  }
}

} // namespace ostrell::host
