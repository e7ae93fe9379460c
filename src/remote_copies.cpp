#include "remote_copies.hpp"

#include "archive/catalog.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <cerrno>
#include <cstring>

#include <stdlib.h>
#include <sys/stat.h>

namespace ostrell {

namespace fs = std::filesystem;

namespace {

// The file in a fetched folder that names its run.
constexpr const char* OWNER_FILE = ".run";

// True for a path the remote gave that stays below the folder it is laid into: no empty, "." or ".." segment, no
// leading "/", no control character. A remote's listing is outside input.
bool safe_relative(const std::string& relative)
{
  if (relative.empty() || relative.front() == '/' ||
      std::any_of(relative.begin(), relative.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return false;
  }
  // With "<=" a "/" at the end is caught: for "a/" the second pass starts at 2, the size, and
  // finds an empty segment.
  for (size_t from = 0; from <= relative.size();) {
    const size_t end = std::min(relative.find('/', from), relative.size());
    const std::string segment = relative.substr(from, end - from);
    if (segment.empty() || segment == "." || segment == "..") {
      return false;
    }
    from = end + 1;
  }
  return true;
}

// The file's name (after its last "/").
std::string name_of(const std::string& relative)
{
  // Without a "/" rfind() gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  return relative.substr(relative.rfind('/') + 1);
}

// `relative` fetched below `root`, its folders made root's alone.
void fetch_into(const remote::Remote& remote, const std::string& relative, const std::string& root)
{
  // Checked before any folder is made, as the path comes from the remote's listing and is joined
  // to `root` as it stands.
  if (!safe_relative(relative)) {
    throw Error(fmt::format("remote {} names a file '{}' that would not stay in its folder", remote::shown(remote),
                            printable(relative)));
  }
  const auto slash = relative.rfind('/');
  if (slash != std::string::npos) {
    // The parent must exist first: remote::fetch() makes its temporary folder beside the target.
    archive::create_private_folders(root, relative.substr(0, slash));
  }
  // `root` ends with "/". remote::fetch() refuses a target that exists, so a path can be fetched
  // only once into the same root.
  remote::fetch(remote, relative, root + relative);
}

// The remote's files below `folder`, by path.
std::map<std::string, remote::RemoteFile> listed(const remote::Remote& remote, const std::string& folder)
{
  std::map<std::string, remote::RemoteFile> files;
  for (auto& file : remote::list(remote, folder)) {
    // Should the remote list a path twice, the first entry is kept.
    files.emplace(file.relative, file);
  }
  return files;
}

} // namespace

FetchedCopies::FetchedCopies(const archive::Store& store, const std::string& owner) : access_(store.access())
{
  const std::string name = std::string(FETCHED_PREFIX) + random_hex_id();
  const std::string path = store.root() + name;
  // mkdir() fails on an existing name, so two runs never share a folder. The prefix is what
  // remove_fetched_leftovers() looks for.
  if (::mkdir(path.c_str(), 0700) != 0) {
    throw Error(fmt::format("the folder {} for the copies from the remote could not be made: {}", path,
                            std::strerror(errno)));
  }
  // The "/" at the end is relied on wherever a path is appended to the root or the root's length
  // is cut off a path.
  root_ = path + "/";
  write_file_atomically(root_ + OWNER_FILE, owner + "\n", {0600, false, "the owner of the fetched copies"});
}

FetchedCopies::~FetchedCopies()
{
  // The overload with an error code is used because a destructor must not throw.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void fetch_stack_run(const remote::Remote& remote, const std::string& stack, const std::optional<std::string>& at,
                     const FetchedCopies& copies)
{
  // Manifests come first, as they are enough to choose a run; the archives are then fetched for
  // that run alone.
  const auto files = listed(remote, stack);
  for (const auto& [relative, file] : files) {
    const auto named = archive::manifest_name(name_of(relative));
    // Takes only manifests directly in the stack's folder that name this stack; one in a deeper
    // folder or of another stack is passed over.
    if (named && named->first == stack && relative == stack + "/" + name_of(relative)) {
      fetch_into(remote, relative, copies.root());
    }
  }
  const archive::Store store = copies.store();
  const auto chosen = archive::run_at(archive::backup_runs(store, stack, true), at);
  if (!chosen) {
    throw Error(fmt::format("remote {} holds no backup run of stack '{}'{}", remote::shown(remote), printable(stack),
                            at ? " at or before " + *at : ""));
  }
  if (!chosen->unusable.empty()) {
    throw Error(fmt::format("remote {}: the backup run of {} of stack '{}' cannot be used: {}", remote.text(),
                            chosen->time, printable(stack), chosen->unusable));
  }
  // Only the chosen run stays, so that the restore chooses it again whatever it is asked.
  for (const auto& other : archive::backup_runs(store, stack, true)) {
    if (other.manifest != chosen->manifest) {
      store.remove(other.manifest);
    }
  }
  for (const auto& [item, path] : chosen->volumes) {
    // Turns a path in the local folder back into the remote's: with the root "/b/f/",
    // "/b/f/web/v/x" becomes "web/v/x". The run's paths must therefore begin with the root.
    const std::string relative = path.substr(copies.root().size());
    if (!files.count(relative)) {
      throw Error(fmt::format("remote {} lacks the archive {} of the run of {} of stack '{}'", remote::shown(remote),
                              printable(relative), chosen->time, printable(stack)));
    }
    fetch_into(remote, relative, copies.root());
    // The checksum file is optional, but fetching one that is not there throws, so the listing is
    // asked first.
    if (files.count(relative + archive::CHECKSUM)) {
      fetch_into(remote, relative + archive::CHECKSUM, copies.root());
    }
  }
}

void fetch_volume_archive(const remote::Remote& remote, const std::string& folder, const std::string& volume,
                          const std::optional<std::string>& archive, const FetchedCopies& copies)
{
  const std::string below = folder + "/" + volume + "/";
  const auto files = listed(remote, folder); // the volume's archives and the folder's run manifests
  // The names alone, as empty files, so that the store's rule picks the newest as it would here.
  archive::create_private_folders(copies.root(), folder + "/" + volume);
  std::vector<std::string> placed;
  for (const auto& [relative, file] : files) {
    const std::string name = name_of(relative);
    // Only files directly in the volume's folder get a placeholder; their checksum files are among
    // them.
    if (relative == below + name && safe_relative(relative)) {
      std::ofstream(copies.root() + relative).close();
      placed.push_back(copies.root() + relative);
    }
  }
  std::optional<std::string> chosen;
  const auto archives = archive::archives_in(copies.store(), folder, volume);
  if (archive) {
    // An archive asked for by name must be among those the store recognises; another file of that
    // name in the folder is not taken.
    const auto found = std::find_if(archives.begin(), archives.end(),
                                    [&](const archive::StoredArchive& a) { return name_of(a.path) == *archive; });
    if (found != archives.end()) {
      chosen = below + *archive;
    }
  } else if (!archives.empty()) {
    chosen = archives.front().path.substr(copies.root().size());
  }
  // The placeholders must go before the download, since remote::fetch() does not replace an
  // existing file. They also go when nothing was chosen.
  for (const auto& path : placed) {
    copies.store().remove(path);
  }
  if (!chosen) {
    throw Error(fmt::format("remote {} holds no archive {}of volume '{}' in {}", remote::shown(remote),
                            archive ? printable(*archive) + " " : "", printable(volume), printable(below)));
  }
  fetch_into(remote, *chosen, copies.root());
  if (files.count(*chosen + archive::CHECKSUM)) {
    fetch_into(remote, *chosen + archive::CHECKSUM, copies.root());
  }
  // The manifests of the folder's runs, so that an archive of a stack backup is checked against what its run says.
  for (const auto& [relative, file] : files) {
    const auto named = archive::manifest_name(name_of(relative));
    if (named && named->first == folder && relative == folder + "/" + name_of(relative)) {
      fetch_into(remote, relative, copies.root());
    }
  }
}

std::vector<std::string> remote_stacks(const remote::Remote& remote)
{
  std::set<std::string> stacks;
  for (const auto& file : remote::list(remote, "")) {
    const auto slash = file.relative.find('/');
    const auto named = archive::manifest_name(name_of(file.relative));
    // Counts a manifest only as "STACK/manifest" with the folder equal to the stack it names, the
    // same places fetch_stack_run() reads. The set drops the repeats of a stack with several runs
    // and sorts the names.
    if (named && slash != std::string::npos && file.relative.substr(0, slash) == named->first &&
        file.relative.find('/', slash + 1) == std::string::npos) {
      stacks.insert(named->first);
    }
  }
  return {stacks.begin(), stacks.end()};
}

std::vector<std::string> remove_fetched_leftovers(const std::string& root,
                                                  const std::function<bool(const std::string& owner)>& ended)
{
  std::vector<std::string> removed;
  std::error_code error;
  // A root that cannot be opened or read further ends the loop without an exception; what was
  // removed until then is still returned.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // is_directory() follows links, so links are ruled out separately: a link to a folder is left
    // alone.
    if (!it->path().filename().string().starts_with(FETCHED_PREFIX) || it->is_symlink(ignored) ||
        !it->is_directory(ignored)) {
      continue;
    }
    std::ifstream in(it->path() / OWNER_FILE);
    std::string owner;
    std::getline(in, owner);
    // A missing or empty owner file leaves `owner` empty, and such a folder is removed without
    // asking `ended`.
    if (!owner.empty() && !ended(owner)) {
      continue;
    }
    fs::remove_all(it->path(), ignored);
    removed.push_back(it->path().string());
  }
  return removed;
}

ShadowStore::ShadowStore(const remote::Remote& remote, const std::string& folder, const std::string& tmp_dir)
{
  // mkdtemp() writes the name it made over the X's, so the pattern must be a string of its own
  // that can be changed.
  std::string pattern = tmp_dir + "/ostrell-remote-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Error(fmt::format("a folder for the listing of remote {} could not be made in {}: {}", remote::shown(remote),
                            tmp_dir, std::strerror(errno)));
  }
  root_ = pattern + "/";
  // The destructor does not run for an object whose constructor throws, so a failed listing or
  // fetch has to remove the folder here.
  try {
    fill(remote, folder);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
}

void ShadowStore::fill(const remote::Remote& remote, const std::string& folder)
{
  const std::string& root = root_;
  for (const auto& file : remote::list(remote, folder)) {
    if (!safe_relative(file.relative)) {
      continue; // nothing the store would list
    }
    const auto slash = file.relative.rfind('/');
    if (slash != std::string::npos) {
      archive::create_private_folders(root, file.relative.substr(0, slash));
    }
    // Manifests are fetched with their content, one rclone run for each; for the other files the
    // listing already gives all that is used, the name and the size.
    if (archive::manifest_name(name_of(file.relative))) {
      remote::fetch(remote, file.relative, root + file.relative);
      continue;
    }
    std::ofstream(root + file.relative).close();
    std::error_code error;
    // Gives the empty file its listed length without writing data. rclone reports -1 for an
    // unknown size, which the cast would turn into a huge number, so it becomes 0. If resizing
    // fails, the file stays listed as empty.
    fs::resize_file(root + file.relative, static_cast<std::uintmax_t>(std::max(0LL, file.size)), error);
  }
}

ShadowStore::~ShadowStore()
{
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

} // namespace ostrell
