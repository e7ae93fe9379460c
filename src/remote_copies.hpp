// What a remote holds, seen as a store: a shadow of its names and sizes for the listing and the retention, and a
// restore's archives copied back into a folder of the run's own below the backup root, where the helpers read them.
#pragma once

#include "archive/store.hpp"
#include "remote/remote.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// What the name of a folder of copies fetched for a restore begins with, below the backup root.
inline constexpr const char* FETCHED_PREFIX = ".ostrell-fetched-";

// A folder below `root` (mode 0700, named FETCHED_PREFIX and random) that holds copies fetched from a remote, laid
// out as the store is, with the file `.run` naming its run; removed whole with this object.
class FetchedCopies {
public:
  // Makes the folder below the store's root; throws Error when it cannot.
  FetchedCopies(const archive::Store& store, const std::string& owner);
  ~FetchedCopies();
  FetchedCopies(const FetchedCopies&) = delete;
  FetchedCopies& operator=(const FetchedCopies&) = delete;
  // The folder, ending in "/".
  const std::string& root() const { return root_; }
  // A store rooted in the folder, with the store's access.
  archive::Store store() const { return archive::Store(root_, {}, access_); }

private:
  std::string root_;
  archive::Access access_;
};

// Copies the chosen run of `stack` on the remote into `copies`: the newest, or the newest at or before `at`; its
// manifest, each archive and its checksum. Throws Error naming the remote when it holds no such run, RemoteError when
// a copy fails.
void fetch_stack_run(const remote::Remote& remote, const std::string& stack, const std::optional<std::string>& at,
                     const FetchedCopies& copies);

// Copies the archive of `volume` in the folder `{folder}/{volume}/` on the remote into `copies`: `archive` (a file
// name), or the newest, with its checksum and the run manifests of `{folder}/` (which its check compares). Throws Error naming the remote when it holds none, RemoteError when a copy
// fails.
void fetch_volume_archive(const remote::Remote& remote, const std::string& folder, const std::string& volume,
                          const std::optional<std::string>& archive, const FetchedCopies& copies);

// The stacks with a run manifest on the remote, sorted; throws RemoteError when it cannot be listed.
std::vector<std::string> remote_stacks(const remote::Remote& remote);

// Removes the fetched folders below `root` whose `.run` names a run that `ended` says has ended; their paths.
std::vector<std::string> remove_fetched_leftovers(const std::string& root,
                                                  const std::function<bool(const std::string& owner)>& ended);

// A remote's files as a store in a temporary folder of its own, removed with it: every archive and checksum as an
// empty file of the remote's size (sparse), every run manifest copied whole, so that the store's own rules (listing,
// runs, retention) read the remote as they read the store.
class ShadowStore {
public:
  // The files below `folder` ("" for all) in a new folder below `tmp_dir`; throws RemoteError when the remote cannot
  // be listed, Error for the local side.
  ShadowStore(const remote::Remote& remote, const std::string& folder, const std::string& tmp_dir);
  ~ShadowStore();
  ShadowStore(const ShadowStore&) = delete;
  ShadowStore& operator=(const ShadowStore&) = delete;
  archive::Store store() const { return archive::Store(root_); }
  // The remote path of a file of store() (below its root).
  std::string relative(const std::string& path) const { return path.substr(root_.size()); }

private:
  void fill(const remote::Remote& remote, const std::string& folder);
  std::string root_;
};

} // namespace ostrell
