/*
 * Finds a stack's archives and backup runs in the store by their file names and manifests, writes
 * new manifests, and works out which files to prune. backup_runs() turns manifests into runs, and
 * the checksum and exclusion lookups and prune_plan() build on it; archives_in() lists the files
 * themselves, whether or not a manifest names them. Both return the newest first, an order that
 * run_at(), mixes_runs() and prune_plan() depend on. Folders are read again at each call, and
 * pruning is only planned here: the caller gets the paths to remove.
 */
#include "archive/catalog.hpp"

#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ostrell::archive {

namespace {

// A path relative to a volume that stays inside it: not empty, not absolute, no "", "." or ".." part, no line break.
bool inside_path(const std::string& path)
{
  // Line breaks are refused along with absolute paths, so a path stays on one line wherever it is
  // listed.
  if (path.empty() || path.front() == '/' || path.find_first_of("\n\r") != std::string::npos) {
    return false;
  }
  // The test is <= so that a trailing slash gives one more, empty part: "a/" is refused, while
  // "a/b" ends after two good parts.
  for (std::size_t from = 0; from <= path.size();) {
    const auto slash = std::min(path.find('/', from), path.size());
    const std::string part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
  }
  return true;
}

// A file that cannot be opened reads as empty text, not as an error: backup_runs() then fails to
// parse it and skips it, and write_manifest() records an empty sum.
std::string read_text(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}


std::optional<std::time_t> seconds_of(const std::string& key)
{
  std::tm tm{};
  // The length is 8 digits, "_" and 6 digits. It is tested apart because strptime accepts shorter
  // numbers and ignores text after the match.
  if (key.size() != 15 || !strptime(key.c_str(), "%Y%m%d_%H%M%S", &tm)) {
    return std::nullopt;
  }
  tm.tm_isdst = -1;
  return timegm(&tm);
}

// Why a manifest's entry of `item` with its `archive` (relative to the stack's folder) is none a backup writes:
// an item that is no volume name, an archive that is not "{folder}/{folder}_backup_{time}.{ending}" in a folder
// of the item's volume. Nothing when it is one.
std::optional<std::string> manifest_refusal(const std::string& item, const std::string& archive)
{
  static const std::regex form(R"(^([^/]+)/([^/]+)_backup_\d{8}_\d{6}\.(tar\.gz|zip)(\.age)?$)");
  // The item is checked first, so the message below can quote it as it is, while the archive still
  // goes through printable().
  if (!valid_item_name(item)) {
    return fmt::format("its manifest names '{}', which is no volume name", printable(item));
  }
  std::smatch m;
  // The folder has to appear twice alike, so "db/web_backup_..." is refused. It may differ from
  // the item's name as long as volume_of() gives the same volume for both.
  if (!std::regex_match(archive, m, form) || m[1].str() != m[2].str() || !valid_item_name(m[1].str()) ||
      volume_of(m[1].str()) != volume_of(item)) {
    return fmt::format("its manifest gives volume '{}' the archive '{}', which is not one of that volume's folder",
                       item, printable(archive));
  }
  return std::nullopt;
}

} // namespace

std::optional<long long> seconds_between(const std::string& a, const std::string& b)
{
  // Counted from `a` to `b`, so the result is negative when `b` is the earlier one; callers that
  // want a distance take the absolute value.
  const auto x = seconds_of(a);
  const auto y = seconds_of(b);
  if (!x || !y) {
    return std::nullopt;
  }
  return static_cast<long long>(*y - *x);
}

std::vector<StoredArchive> archives_in(const Store& store, const std::string& stack_folder, const std::string& volume)
{
  // Anchored at the end, so files still being written (".partial") and checksum files are not
  // taken for archives.
  static const std::regex pattern(R"(^(.*)_backup_(\d{8}_\d{6})\.(tar\.gz|zip)(\.age)?$)");
  std::vector<StoredArchive> found;
  const std::string folder = store.volume_folder(stack_folder, volume);
  if (!store.contains(folder)) {
    return found;
  }
  std::error_code error;
  // increment() sets `error` anew, so trouble with one entry does not end the loop; only a failure
  // to read the folder does, and what was found until then is returned.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::smatch m;
    // symlink_status() does not follow links, so a link is skipped even when it points to a
    // regular file.
    if (!std::regex_match(name, m, pattern) || m[1].str() != volume ||
        it->symlink_status(error).type() != fs::file_type::regular) {
      continue;
    }
    StoredArchive archive;
    archive.path = it->path().string();
    archive.name = name;
    archive.time = m[2].str();
    archive.zip = m[3].str() == "zip";
    archive.encrypted = m[4].matched;
    archive.size = it->file_size(error);
    archive.mtime = mtime_of(archive.path);
    std::error_code missing; // no checksum file is no failure of the listing
    const auto checksum = fs::symlink_status(archive.path + CHECKSUM, missing);
    // A checksum file that is a link counts as none, and prune_plan() then leaves it out of its
    // list.
    archive.checked = fs::exists(checksum) && !fs::is_symlink(checksum);
    found.push_back(std::move(archive));
  }
  // Of one second the zip comes first (as its name sorts), and of one kind the encrypted archive: the one taken
  // when nothing else decides.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.time != b.time) {
      return written_after(a.time, a.mtime, b.time, b.mtime);
    }
    // The archives of one second come out as .zip.age, .zip, .tar.gz.age, .tar.gz.
    if (a.zip != b.zip) {
      return a.zip;
    }
    return a.encrypted != b.encrypted ? a.encrypted : a.name > b.name;
  });
  return found;
}

std::optional<std::pair<std::string, std::string>> manifest_name(const std::string& name)
{
  // The first group is greedy, so a stack whose own name contains "_run_" still reads right: the
  // last one before the time splits the name.
  static const std::regex pattern(R"(^(.+)_run_(\d{8}_\d{6})\.json$)");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) {
    return std::nullopt;
  }
  return std::make_pair(m[1].str(), m[2].str());
}

std::string manifest_path(const Store& store, const std::string& stack, const std::string& time)
{
  // manifest_name() has to read this form back; change the two together, or backup_runs() no
  // longer finds the runs.
  return store.root() + stack + "/" + stack + "_run_" + time + ".json";
}

void write_manifest(const Store& store, const std::string& stack, const std::string& time,
                    const std::map<std::string, std::string>& volumes, const std::map<std::string, VolumeDriver>& drivers,
                    const std::vector<std::string>& recipients,
                    const std::map<std::string, std::vector<std::string>>& excluded)
{
  nlohmann::json manifest{{"stack", stack}, {"time", time}, {"volumes", nlohmann::json::array()}};
  if (!recipients.empty()) {
    manifest["encryption"] = {{"format", "age-encryption.org/v1"}, {"recipients", recipients}};
  }
  const std::string folder = store.root() + stack + "/";
  for (const auto& [volume, path] : volumes) {
    // The sum is the first word of the archive's checksum file, so that file has to be written
    // before this call.
    const std::string line = read_text(path + CHECKSUM);
    // Drivers and exclusions are looked up by volume_of(), not by the item's full name; a volume
    // with no entry gets the default driver.
    const auto declared = drivers.find(volume_of(volume));
    const VolumeDriver driver = declared == drivers.end() ? VolumeDriver{} : declared->second;
    // Only the length of the folder is cut off, without a comparison, so each path has to lie in
    // this stack's folder.
    manifest["volumes"].push_back({{"volume", volume},
                                   {"archive", path.substr(folder.size())},
                                   {"sha256", line.substr(0, line.find(' '))},
                                   {"driver", driver.name},
                                   {"driver_options", driver.options}});
    if (const auto paths = excluded.find(volume_of(volume)); paths != excluded.end() && !paths->second.empty()) {
      manifest["volumes"].back()["exclude"] = paths->second;
    }
  }
  store.write_file(manifest_path(store, stack, time), manifest.dump(2) + "\n", "the backup run's manifest");
}

std::vector<BackupRun> backup_runs(const Store& store, const std::string& stack, bool with_incomplete)
{
  std::vector<BackupRun> runs;
  const std::string folder = store.root() + stack + "/";
  if (!store.contains(folder)) {
    return runs;
  }
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto named = manifest_name(it->path().filename().string());
    std::error_code ignored;
    // The name has to carry this stack's own name; a manifest copied in from another stack is
    // skipped, and so is a link.
    if (!named || named->first != stack || it->is_symlink(ignored)) {
      continue;
    }
    try {
      const auto manifest = nlohmann::json::parse(read_text(it->path()));
      BackupRun run{stack, named->second, it->path().string(), {}, {}, {}, {}, {}, mtime_of(it->path().string()), {}};
      for (const auto& entry : manifest.at("volumes")) {
        const std::string archive = entry.at("archive").get<std::string>();
        const std::string volume = entry.at("volume").get<std::string>();
        // A manifest is outside input: only volume names, and archives of their own folders, count.
        if (const auto why = manifest_refusal(volume, archive)) {
          // One bad entry spoils the whole run: what was gathered is cleared, and the run stays
          // only as a reason, which callers see when they ask for incomplete runs.
          run.unusable = *why;
          run.volumes.clear();
          run.missing.clear();
          break;
        }
        // A missing archive is noted but still entered in `volumes` below, so callers that ask for
        // incomplete runs see the full list.
        if (!store.contains(folder + archive) || !fs::is_regular_file(folder + archive)) {
          run.missing.push_back(folder + archive);
        }
        run.volumes[volume] = folder + archive;
        const auto sum = entry.find("sha256");
        // A sum that is absent or not text becomes "" here; other fields of a wrong type throw,
        // and the manifest is then skipped.
        run.sums[volume] = sum != entry.end() && sum->is_string() ? sum->get<std::string>() : "";
        // Written since the stacks' volumes are made again from a run: an older manifest's are local.
        VolumeDriver driver;
        driver.name = entry.value("driver", driver.name);
        driver.options = entry.value("driver_options", false);
        run.drivers[volume] = driver;
        // Written since backups may leave paths out: a path inside the volume each, else the manifest is refused.
        const auto paths = entry.find("exclude");
        const auto listed = paths == entry.end() ? std::vector<std::string>{} : paths->get<std::vector<std::string>>();
        if (!std::all_of(listed.begin(), listed.end(), inside_path)) {
          run.unusable = "a path it leaves out of volume " + volume + " is not inside the volume";
          run.volumes.clear();
          run.missing.clear();
          break;
        }
        if (!listed.empty()) {
          run.excluded[volume] = listed;
        }
      }
      // With one of two archives gone, a run is left out by default and listed when incomplete
      // ones are asked for. A manifest with no volumes and no fault is dropped either way.
      const bool whole = with_incomplete || (run.missing.empty() && run.unusable.empty());
      if (whole && (!run.volumes.empty() || !run.unusable.empty())) {
        runs.push_back(std::move(run));
      }
    } catch (const nlohmann::json::exception&) {
      // A manifest that does not read names no run.
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return written_after(a.time, a.mtime, b.time, b.mtime); });
  return runs;
}

std::optional<std::string> listed_checksum(const Store& store, const std::string& stack, const std::string& path)
{
  // Incomplete runs are searched too, as this archive may be present while another of its run is
  // gone. The newest run that lists the path decides. An empty sum means listed without one, no
  // value means not listed.
  for (const auto& run : backup_runs(store, stack, true)) {
    for (const auto& [item, archive] : run.volumes) {
      if (archive == path && run.unusable.empty()) {
        return run.sums.at(item);
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> listed_exclusions(const Store& store, const std::string& stack, const std::string& path)
{
  for (const auto& run : backup_runs(store, stack, true)) {
    for (const auto& [item, archive] : run.volumes) {
      if (archive == path && run.unusable.empty()) {
        const auto paths = run.excluded.find(item);
        // An empty list is also what an archive in no manifest gets, so the caller cannot tell the
        // two apart.
        return paths == run.excluded.end() ? std::vector<std::string>{} : paths->second;
      }
    }
  }
  return {};
}

std::optional<BackupRun> run_at(const std::vector<BackupRun>& runs, const std::optional<std::string>& time)
{
  for (const auto& run : runs) {
    // Times are digits of fixed width, so comparing them as text orders them by time. As the runs
    // are newest first, the first match is the latest run not after `time`; without a time it is
    // the newest run.
    if (!time || run.time <= *time) {
      return run;
    }
  }
  return std::nullopt;
}

bool mixes_runs(const std::map<std::string, std::vector<StoredArchive>>& archives)
{
  for (const auto& [volume, own] : archives) {
    // own[0] is the chosen archive and `previous` the next older time. With an empty list the
    // lambda is not called, so own[0] is not touched.
    const auto previous =
        std::find_if(own.begin(), own.end(), [&](const auto& archive) { return archive.time != own[0].time; });
    if (previous == own.end()) {
      continue;
    }
    for (const auto& [other, theirs] : archives) {
      if (other == volume || theirs.empty()) {
        continue;
      }
      const auto to_previous = seconds_between(previous->time, theirs[0].time);
      const auto to_chosen = seconds_between(own[0].time, theirs[0].time);
      // True when another volume's chosen archive lies nearer to this volume's previous one. With
      // archives at 12:00 and 10:00 here and 10:01 there, the distances are 7140 s and 60 s, so
      // the choice mixes two runs. A tie does not count.
      if (to_previous && to_chosen && std::llabs(*to_previous) < std::llabs(*to_chosen)) {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> prune_plan(const Store& store, unsigned keep, const std::optional<std::string>& application)
{
  std::set<std::string> remove;
  auto stacks = store.applications();
  if (application) {
    // A name that is not in the store leaves no stacks, and so an empty plan.
    std::erase_if(stacks, [&](const std::string& stack) { return stack != *application; });
  }
  for (const auto& stack : stacks) {
    // Incomplete and refused runs are not in this list: they take no place among the `keep` ones,
    // and their manifests are not removed.
    const auto runs = backup_runs(store, stack);
    std::set<std::string> kept;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i < keep) {
        for (const auto& [volume, path] : runs[i].volumes) {
          kept.insert(path);
        }
      } else {
        remove.insert(runs[i].manifest);
      }
    }
    for (const auto& volume : store.volume_folders(stack)) {
      const auto archives = archives_in(store, stack, volume);
      // Zip and tar archives are counted apart, so new archives of one kind do not push out those
      // of the other.
      for (const bool zip : {false, true}) {
        // Newest first, so the count of times seen is this one's place.
        std::set<std::string> times;
        std::set<std::string> kept_times;
        // Tar archives follow the kept runs when the stack has complete ones; zips, and stacks
        // without such runs, go by the number of distinct times.
        const bool by_runs = !zip && !runs.empty();
        for (const auto& archive : archives) {
          if (archive.zip != zip) {
            continue;
          }
          times.insert(archive.time);
          // The newest time stays even when no kept run lists it or `keep` is 0. By count, with
          // `keep` 2 and archives at 05, 04, 04 and 03, both of 04 share the second place and only
          // 03 goes.
          if (times.size() == 1 || (by_runs ? kept.count(archive.path) > 0 : times.size() <= keep)) {
            kept_times.insert(archive.time);
          }
        }
        // A second pass is needed because a kept time covers all archives of that second: a run
        // lists one path, and its plain or encrypted twin may have come earlier in the list.
        for (const auto& archive : archives) {
          if (archive.zip == zip && kept_times.count(archive.time) == 0) {
            remove.insert(archive.path);
            if (archive.checked) {
              remove.insert(archive.path + CHECKSUM);
            }
          }
        }
      }
    }
  }
  // The set gives each path once, in sorted order.
  return {remove.begin(), remove.end()};
}

} // namespace ostrell::archive
