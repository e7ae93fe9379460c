// The archive store: folders and archive names under the backup root, how a new archive is
// written (under "{name}.partial", renamed once complete), and how the newest archive of a
// volume is found. The free functions are the rules; `Store` applies them to one root.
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
inline constexpr const char* PARTIAL = ".partial";
// What follows a partial file's name in the name of the file that says which run writes it.
inline constexpr const char* OWNER = ".run";
inline constexpr const char* CHECKSUM = ".sha256";

// Local wall-clock time as YYYYMMDD_HHMMSS.
std::string timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// True for the name or path of a zip archive (the volume backup's), false for a .tar.gz.
inline bool is_zip(const std::string& path)
{
  return path.ends_with(ZIP);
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

// Who may read the folders and finished files below the root: root alone, or root and one
// group (owned by root and that group). Partial files are root's alone either way.
struct Access {
  std::optional<unsigned> group; // gid; nothing: root alone
  unsigned folder_mode() const { return group ? GROUP_FOLDER_MODE : PRIVATE_FOLDER_MODE; }
  unsigned file_mode() const { return group ? GROUP_FILE_MODE : PRIVATE_FILE_MODE; }
};

// Gives the open file `fd` the access's file mode, and with a group the owner root and that
// group; false, with errno set, when that fails.
bool finish_file(int fd, const Access& access);

// Makes `relative` ("a/b") below the existing folder `root` folder by folder, each missing
// one with the access's folder mode; each one that lets more in than that (or, with a group,
// has another mode, owner or group) gets that mode (and owner root, the group). A symbolic link
// on the way is refused (nothing is made or changed through it). Throws Error naming the
// folder when that fails.
void create_private_folders(const std::string& root, const std::string& relative, const Access& access = {});

// True when `name` can be an engine volume or stack name, and so a folder name of the store
// (--folder and the volume backup's folder prompt): [a-zA-Z0-9][a-zA-Z0-9_.-]*.
bool valid_name(const std::string& name);

// A volume with a copy on each of several nodes (a global service's, or one whose service
// moved) is kept as one item per copy, named "{volume}@{node}" (the node's host name, or its
// id where two nodes share a host name): its folder and archive names take that name in
// place of the volume's. "@" is in no volume name, so no copy's folder is a volume's.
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

// The sort key of an archive name: its name less ".gz", the last two "_" fields joined.
std::string extract_timestamp(const std::string& file_name);

// Group 1 of "^(.*?)_backup_\d{8}_\d{6}\.tar\.gz$" on a file name, or nothing.
std::optional<std::string> restore_volume_name(const std::string& file_name);

// "{directory}/{name}" of the newest ".tar.gz" archive of `volume_name` in `directory`:
// only names "{volume}_backup_{YYYYMMDD}_{HHMMSS}.tar.gz" count (a symbolic link does not),
// the newest time stamp wins; nothing for a missing folder or no such name.
std::optional<std::string> get_latest_backup(const std::string& directory, const std::string& volume_name);

// The names of the folders directly in `directory` (a symbolic link to a folder is none), in
// listing order; throws Error when it cannot be listed.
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
  // The file beside the partial file that names the run writing it (see Store::create()).
  std::string partial_owner() const { return partial() + OWNER; }
};

// What became of a new archive.
struct Committed {
  bool ok = false;
  std::string detail; // "{path} ({size})", or what failed and where the partial file is
  std::optional<std::uintmax_t> bytes = std::nullopt; // the finished archive's size
};

// The archive store under one backup root. A symbolic link below the root, to a folder or a
// file, is not part of the store: it is never listed, and nothing is looked for or removed
// through it (the root itself may be a link or a mount).
class Store {
public:
  // `root`: absolute, ending in "/"; `owner`: the run's label, written beside every partial
  // file it makes (nothing: no such file); `access`: who may read what it keeps.
  explicit Store(std::string root, std::string owner = {}, Access access = {})
      : root_(std::move(root)), owner_(std::move(owner)), access_(access)
  {
  }
  const std::string& root() const { return root_; }
  const Access& access() const { return access_; }

  // "{root}{stack folder}/{volume}".
  std::string volume_folder(const std::string& stack_folder, const std::string& volume) const;
  // Checks that the backup root is a writable folder (the store never creates it: a missing
  // root is most often a share that is not mounted); throws Error naming it otherwise.
  void check_root() const;
  // Names a new archive of `volume` from the clock now and makes its stack and volume folders
  // with the store's access (create_private_folders); throws Error when they cannot be made.
  NewArchive create(const std::string& stack_folder, const std::string& volume, const std::string& extension) const;
  // Writes the owner's label into the archive's partial_owner(), right before a helper writes
  // its partial file (so that the start after a killed run removes what it left; commit() and
  // discard() remove it); throws Error when it cannot be written.
  void claim(const NewArchive& archive) const;
  // Gives the finished, checked partial file and its checksum file the store's access
  // (finish_file) and renames them to the archive's names when `helper_ok`, never over an
  // existing file (an archive of the same name, from the hour a clock set back repeats, stays
  // as it is with its checksum); otherwise, or when that fails, removes them, logs an ERROR
  // and reports it.
  Committed commit(const NewArchive& archive, bool helper_ok) const;
  // Writes `text` as the file `path` of the store (write_file_atomically), root's alone until
  // it is whole and given the store's mode then; throws Error naming `what` when it cannot.
  void write_file(const std::string& path, const std::string& text, const std::string& what) const;
  // Removes the partial files of an archive that will not be finished (an interrupted backup),
  // saying so in the log when there was one.
  void discard(const NewArchive& archive) const;
  // The host path of the newest ".tar.gz" archive of `volume` in its folder under
  // `stack_folder`, or nothing (also when that folder is reached through a link).
  std::optional<std::string> latest(const std::string& stack_folder, const std::string& volume) const;
  // The application folders directly under the root, sorted by character code.
  std::vector<std::string> applications() const;
  // The volume folders of an application folder, in the file system's listing order (none
  // when the application folder is a link).
  std::vector<std::string> volume_folders(const std::string& application) const;
  // True when `path`, a path under the root, neither is nor goes through a symbolic link
  // below the root, nor through "." or "..".
  bool contains(const std::string& path) const;
  // Removes the file or empty folder `path` under the root without following a symbolic link
  // below it (the attempt is an error); one already gone is no error.
  std::error_code remove(const std::string& path) const;

  // Removes the partial files (with their checksum and owner files) whose owner file names a
  // run that `ended` says has ended, in every volume folder of the store; their paths.
  std::vector<std::string> remove_ended_partials(const std::function<bool(const std::string& owner)>& ended) const;

private:
  std::string root_;
  std::string owner_;
  Access access_;
};

} // namespace ostrell::archive
