// Small files written whole: a reader finds the old text or the new one, never a part of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrell {

// How write_file_atomically() writes a file.
struct AtomicOptions {
  unsigned mode = 0600;  // the file's mode once whole, whatever the umask
  bool replace = true;   // false: never over an existing file (nor a link of that name)
  std::string what = {}; // what the errors call the file before its path ("the status record")
  std::function<bool(int fd)> finish = {}; // run on the whole file before its mode (false: it failed, errno says why)
};

// Writes `text` to a new hidden file beside `path` (root's alone, never through a link), gives it its mode, syncs it,
// names it `path` (over a file only with `replace`) and syncs the folder; throws Error naming `path`, its file gone.
void write_file_atomically(const std::string& path, std::string_view text, const AtomicOptions& options = {});

// Renames `from` to `to` only when `to` does not exist, never replacing a file (link and unlink where rename cannot);
// the failure (EEXIST when `to` exists), or none.
std::error_code rename_no_replace(const std::string& from, const std::string& to);

} // namespace ostrell
