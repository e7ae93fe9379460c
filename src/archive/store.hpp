// The archive store: folders and archive names under the backup root, new archives written as "{name}.partial"
// and renamed once complete, a volume's newest archive. The free functions are the rules; `Store` applies them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrell::archive {

inline constexpr const char* ZIP = ".zip";
inline constexpr const char* TAR_GZ = ".tar.gz";
// What an archive encrypted with age adds to its kind's ending: ".tar.gz.age", ".zip.age".
inline constexpr const char* AGE = ".age";
inline constexpr const char* PARTIAL = ".partial";
// What follows a partial file's name in the name of the file that says which run writes it.
inline constexpr const char* OWNER = ".run";
inline constexpr const char* CHECKSUM = ".sha256";
// What follows a partial file's name in the name of the zip an encrypted volume backup makes before it encrypts it.
inline constexpr const char* ZIP_TEMPORARY = ".zip";

// Local wall-clock time as YYYYMMDD_HHMMSS.
std::string timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// True for the name or path of an archive encrypted with age (".tar.gz.age", ".zip.age").
inline bool is_encrypted(const std::string& name)
{
  return name.ends_with(AGE);
}

// True for the name or path of a zip archive (the volume backup's), encrypted or not; false for a .tar.gz.
inline bool is_zip(const std::string& path)
{
  return path.ends_with(ZIP) || path.ends_with(std::string(ZIP) + AGE);
}

// "{volume}_backup_{timestamp}{extension}".
std::string backup_filename(const std::string& volume, const std::string& timestamp, const std::string& extension);

// The volume backup's stack folder: the name up to its first "_", or the whole name.
std::string volume_stack_folder(const std::string& volume);

// "{backup root}{stack folder}/{volume}" (the root ends in "/").
std::string volume_folder(const std::string& backup_dir, const std::string& stack_folder, const std::string& volume);

// Mode of every folder the store makes below the root: root's alone (without a group, see Access).
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;
// Mode of every file the store and its helpers leave below the root: root's alone (the same).
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
// The same with a group that may read the archives (see Access).
inline constexpr unsigned GROUP_FOLDER_MODE = 0750;
inline constexpr unsigned GROUP_FILE_MODE = 0640;

// Who may read the folders and finished files below the root: root alone, or root and one group (owner root and
// that group). Partial files are root's alone either way.
struct Access {
  std::optional<unsigned> group; // gid; nothing: root alone
  unsigned folder_mode() const { return group ? GROUP_FOLDER_MODE : PRIVATE_FOLDER_MODE; }
  unsigned file_mode() const { return group ? GROUP_FILE_MODE : PRIVATE_FILE_MODE; }
};

// Gives the open file `fd` the access's file mode (with a group: owner root, that group); false, errno set, on failure.
bool finish_file(int fd, const Access& access);

// Makes `relative` ("a/b") below the existing `root` with the access's folder mode, also given to each folder that
// lets more in (with a group: other mode, owner, group); never through a link; throws Error naming the folder.
void create_private_folders(const std::string& root, const std::string& relative, const Access& access = {});

// True when `name` can be an engine volume or stack name, and so a store folder name: [a-zA-Z0-9][a-zA-Z0-9_.-]*.
bool valid_name(const std::string& name);

// A volume with copies on several nodes is one item per copy, "{volume}@{node}" (host name, or id where two nodes
// share one), in its folder and archive names; "@" is in no volume name, so no copy's folder is a volume's.
inline constexpr char COPY_MARK = '@';

// "{volume}@{node}".
std::string copy_name(const std::string& volume, const std::string& node);

// A store item's name taken apart: the engine's volume, and the node of a copy.
struct ItemName {
  std::string volume;
  std::optional<std::string> node; // nothing: the volume itself (one node holds it)
};

// Splits "{volume}@{node}"; a name without the mark is the volume itself.
ItemName split_item(const std::string& name);

// The engine volume an item name stands for (the name less its node).
inline std::string volume_of(const std::string& name)
{
  return name.substr(0, name.find(COPY_MARK));
}

// True for a valid volume name, or a copy's name whose volume and node are valid names.
bool valid_item_name(const std::string& name);

// Whether the time key "YYYYMMDD_HHMMSS" names two instants in this host's time zone: a local time in the hour that
// repeats when the clocks go back (in Europe/Berlin 2026-10-25 02:00:00 to 02:59:59).
bool repeated_time(const std::string& key);

// Whether a file named for the time key `a` and last modified at `a_mtime` (seconds since the epoch) was written after
// one named for `b` and modified at `b_mtime`. The keys are local times and decide, but for two keys in the same
// repeated hour (repeated_time()), where the names cannot tell the first pass from the second: there the later mtime
// is the later file (the keys again when the mtimes are equal). False for equal keys.
bool written_after(const std::string& a, std::int64_t a_mtime, const std::string& b, std::int64_t b_mtime);

// The mtime of `path` itself (a link's own), in seconds since the epoch; 0 when it cannot be read.
std::int64_t mtime_of(const std::string& path);

// The sort key of an archive name: its name less ".age" and ".gz", the last two "_" fields joined (an encrypted
// archive's is its plain twin's).
std::string extract_timestamp(const std::string& file_name);

// Group 1 of "^(.*?)_backup_\d{8}_\d{6}\.tar\.gz(\.age)?$" on a file name, or nothing.
std::optional<std::string> restore_volume_name(const std::string& file_name);

// "{directory}/{name}" of the newest "{volume}_backup_{YYYYMMDD}_{HHMMSS}.tar.gz[.age]" there, never a link (of the
// same second, the encrypted one; in the hour that repeats, the one written last, see written_after()); nothing for a
// missing folder or no such name.
std::optional<std::string> get_latest_backup(const std::string& directory, const std::string& volume_name);

// The folders directly in `directory` in listing order (a link is none); throws Error when it cannot be listed.
std::vector<std::string> list_folders(const std::string& directory);

// Total size of the files directly in a folder, 0 when it cannot be read.
std::uintmax_t folder_size(const std::string& path);

// A new archive on its way into the store: the helper writes `partial()`, commit() names it.
struct NewArchive {
  std::string volume;
  std::string folder; // host path of its volume folder
  std::string path;   // host path under its final name
  std::string partial() const { return path + PARTIAL; }
  // Its final file name.
  std::string name() const { return path.substr(path.rfind('/') + 1); }
  // Where the checksum of the partial file is written before the commit.
  std::string partial_checksum() const { return partial() + CHECKSUM; }
  // The file beside the partial file that names the run writing it (Store::claim()).
  std::string partial_owner() const { return partial() + OWNER; }
  // The zip an encrypted volume backup writes first (with the zip password, never in the clear).
  std::string partial_zip() const { return partial() + ZIP_TEMPORARY; }
};

// What became of a new archive.
struct Committed {
  bool ok = false;
  std::string detail; // "{path} ({size})", or what failed and where the partial file is
  std::optional<std::uintmax_t> bytes = std::nullopt; // the finished archive's size
};

// The archive store under one backup root. A link below the root is not part of it: never listed, looked for or
// removed through (the root itself may be a link or a mount).
class Store {
public:
  // `root`: absolute, ending in "/"; `owner`: run label beside each partial file (empty: none); `access`: who reads.
  explicit Store(std::string root, std::string owner = {}, Access access = {})
      : root_(std::move(root)), owner_(std::move(owner)), access_(access)
  {
  }
  const std::string& root() const { return root_; }
  const Access& access() const { return access_; }

  // "{root}{stack folder}/{volume}".
  std::string volume_folder(const std::string& stack_folder, const std::string& volume) const;
  // Throws Error naming the backup root unless it is a writable folder; never creates it.
  void check_root() const;
  // A new archive of `volume` named by the clock now, its folders made (create_private_folders); throws Error.
  NewArchive create(const std::string& stack_folder, const std::string& volume, const std::string& extension) const;
  // Writes the owner's label into partial_owner(), before a helper writes the partial file (commit() and discard()
  // remove it); throws Error when it cannot.
  void claim(const NewArchive& archive) const;
  // With `helper_ok`, gives the partial file and its checksum the store's access and their names, never over an
  // existing file (that stays); otherwise, or when that fails, removes them, logs an ERROR and reports it.
  Committed commit(const NewArchive& archive, bool helper_ok) const;
  // Writes `text` as the store's file `path`, root's alone until whole, then its mode; throws Error naming `what`.
  void write_file(const std::string& path, const std::string& text, const std::string& what) const;
  // Removes the partial files of an archive that will not be finished (zip's temporary file among them), saying so in
  // the log once its helper had been given it.
  void discard(const NewArchive& archive) const;
  // The host path of the newest ".tar.gz[.age]" archive of `volume` in its folder (get_latest_backup), or nothing;
  // never through a link.
  std::optional<std::string> latest(const std::string& stack_folder, const std::string& volume) const;
  // The application folders directly under the root, sorted by character code.
  std::vector<std::string> applications() const;
  // The volume folders of an application folder in listing order; none when it is a link.
  std::vector<std::string> volume_folders(const std::string& application) const;
  // True when `path` under the root neither is nor goes through a link below the root, nor through "." or "..".
  bool contains(const std::string& path) const;
  // Removes the file or empty folder `path` under the root, never following a link (an error); gone is no error.
  std::error_code remove(const std::string& path) const;

  // Removes the partial files (with checksum and owner files) of every run that `ended` says has ended; their paths.
  std::vector<std::string> remove_ended_partials(const std::function<bool(const std::string& owner)>& ended) const;

private:
  std::string root_;
  std::string owner_;
  Access access_;
};

} // namespace ostrell::archive
