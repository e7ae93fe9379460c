/*
 * Builds the calls that start helper containers and runs none of them: each function picks the
 * mounts, a shell script and the script's arguments. Every HelperCall comes from script_helper,
 * and some functions then append lists of open length or set flags; the two hook functions that
 * return a CommandLine give plain `exec` arguments instead. The order of the arguments is a
 * contract with the scripts, which see them by position, so a change here needs the same change
 * there. The mount targets (/data, /backup, /staging) are part of that contract too.
 */
#include "host/calls.hpp"

#include "archive/store.hpp"
#include "host/scripts.hpp"

#include <fmt/format.h>

#include <random>

namespace ostrell::host {

namespace {

using Mount = HelperCall::Mount;
using archive::is_zip;
using archive::volume_of;

// A helper of `image` with `mounts` that runs the shell script `script` as
// `sh -c SCRIPT NAME ARGS...`; --init makes the engine's init process 1 of the container, so
// an interrupt passed to `docker run` reaches tar or zip.
HelperCall script_helper(const std::string& image, std::vector<Mount> mounts, const char* script,
                         std::initializer_list<std::string> args)
{
  HelperCall call;
  call.image = image;
  call.mounts = std::move(mounts);
  // `sh -c` takes the first word after the script as $0, so the first of `args` is a name and the
  // real arguments start at $1: {"unstage", "x"} gives $0 "unstage" and $1 "x". Values passed this
  // way stay whole words, even with spaces or quotes in them, and are not pasted into the script's
  // text.
  call.args = {"sh", "-c", script};
  call.args.insert(call.args.end(), args);
  return call;
}

} // namespace

namespace {

// The mounts of a volume backup's zip, with the folder for zip's temporary file and the password zip at /staging
// when there is one, and that folder as the container sees it (its own /tmp without one).
std::pair<std::vector<Mount>, std::string> zip_mounts(const std::string& backup_dir, const std::string& volume,
                                                      const std::string& work_dir)
{
  // The third field of a mount, when true, makes it read-only: a backup reads the volume and can
  // write to the store.
  std::vector<Mount> mounts{{volume_of(volume), "/data", true}, {backup_dir, "/backup"}};
  if (work_dir.empty()) {
    return {std::move(mounts), "/tmp"};
  }
  mounts.push_back({work_dir, "/staging"});
  return {std::move(mounts), "/staging"};
}

} // namespace

HelperCall zip_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                              const std::string& archive_path, const std::string& work_dir)
{
  // `work` is the path inside the container, not `work_dir`, which is a path outside it. In the
  // arguments below, -y stores a symbolic link as a link instead of what it points to, and -b
  // names the folder for zip's temporary file.
  auto [mounts, work] = zip_mounts(backup_dir, volume, work_dir);
  HelperCall call =
      script_helper(image, std::move(mounts), ZIP_SH, {"zip", "-r", "-y", "-b", work, archive_path, "/data"});
  call.input = true;
  return call;
}

HelperCall zip_age_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                  const std::string& partial_path, const std::string& final_name,
                                  const std::vector<std::string>& recipients, const std::string& work_dir)
{
  auto [mounts, work] = zip_mounts(backup_dir, volume, work_dir);
  HelperCall call =
      script_helper(image, std::move(mounts), ZIP_AGE_SCRIPT.c_str(), {"zip-age", partial_path, final_name, work});
  // The recipients come last because their number is open: with r1 and r2 the script sees the
  // partial path as $1, the final name as $2, the work folder as $3, then r1 as $4 and r2 as $5.
  call.args.insert(call.args.end(), recipients.begin(), recipients.end());
  call.input = true;
  return call;
}

// The form our own scripts take: the path "cache" becomes the single word "--exclude=cache". A
// direct tar command needs exclude_tar_options instead.
std::vector<std::string> exclude_arguments(const std::vector<std::string>& paths)
{
  std::vector<std::string> args;
  for (const auto& path : paths) {
    args.push_back("--exclude=" + path);
  }
  return args;
}

std::vector<std::string> exclude_tar_options(const std::vector<std::string>& paths)
{
  if (paths.empty()) {
    return {};
  }
  // These two come first since tar applies them to the patterns after them. Anchored and without
  // wildcards, "cache" becomes "--exclude=./cache", which leaves out cache at the top of the
  // volume but not app/cache, and a "*" in a path is an ordinary character. The "./" matches the
  // member names that tar gives when it archives ".".
  std::vector<std::string> options{"--anchored", "--no-wildcards"};
  for (const auto& path : paths) {
    options.push_back("--exclude=./" + path);
  }
  return options;
}

HelperCall tar_age_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                  const std::string& partial_path, const std::string& final_name,
                                  const std::string& compressor, const std::vector<std::string>& recipients,
                                  const std::vector<std::string>& exclude)
{
  HelperCall call = script_helper(image, {{volume_of(volume), "/data", true}, {backup_dir, "/backup"}},
                                  TAR_AGE_SCRIPT.c_str(), {"tar-age", compressor, partial_path, final_name});
  // Exclusions go before the recipients, after the three fixed arguments. Both lists may be empty
  // or of any length, and only the "--exclude=" prefix tells their words apart.
  const auto excluded = exclude_arguments(exclude);
  call.args.insert(call.args.end(), excluded.begin(), excluded.end());
  call.args.insert(call.args.end(), recipients.begin(), recipients.end());
  return call;
}

HelperCall tar_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                              const std::string& archive_path, bool pigz, const std::vector<std::string>& exclude)
{
  // Through TAR_SH ("tar" its $0): the partial file is root's alone while it is written.
  HelperCall call = script_helper(image, {{volume_of(volume), "/data", true}, {backup_dir, "/backup"}}, TAR_SH, {});
  // -I names the program tar compresses through, so the "z" must not be given with it; without
  // pigz, "z" makes tar use gzip. Both write the gzip format.
  if (pigz) {
    call.args.insert(call.args.end(), {"tar", "-cf", archive_path, "-I", "pigz"});
  } else {
    call.args.insert(call.args.end(), {"tar", "czf", archive_path});
  }
  call.args.insert(call.args.end(), BACKUP_TAR_OPTIONS.begin(), BACKUP_TAR_OPTIONS.end());
  const auto excluded = exclude_tar_options(exclude);
  call.args.insert(call.args.end(), excluded.begin(), excluded.end());
  // Must stay last: -C acts on the names after it, so "." is the root of the volume, and members
  // are stored as "./..." as the exclusions expect.
  call.args.insert(call.args.end(), {"-C", "/data", "."});
  return call;
}

namespace {

// A staging helper: every volume read-only at /data/{volume}, the staging folder at /staging; those of `running`
// given as "{volume}:running".
HelperCall staging_call(const std::string& image, const std::vector<std::string>& volumes,
                        const std::string& staging_dir, const std::string& script, const char* name,
                        const Exclusions& excluded, const std::set<std::string>& running = {})
{
  std::vector<Mount> mounts;
  // The target keeps the name as given, while the source goes through volume_of(): two names that
  // map to one volume still get separate folders under /data.
  for (const auto& volume : volumes) {
    mounts.push_back({volume_of(volume), "/data/" + volume, true});
  }
  mounts.push_back({staging_dir, "/staging"});
  HelperCall call = script_helper(image, std::move(mounts), script.c_str(), {name});
  // A volume's exclusions stand right before its name, so they belong to the next name in the
  // list. For volumes a and b, with "tmp" excluded from a and b running, the script gets:
  // --exclude=tmp a b:running. The lookup uses volume_of(), like the mount's source, so names of
  // one volume share their exclusions.
  for (const auto& volume : volumes) {
    if (const auto paths = excluded.find(volume_of(volume)); paths != excluded.end()) {
      const auto args = exclude_arguments(paths->second);
      call.args.insert(call.args.end(), args.begin(), args.end());
    }
    call.args.push_back(running.count(volume) ? volume + ":running" : volume);
  }
  return call;
}

} // namespace

HelperCall stage_command(const std::string& image, const std::vector<std::string>& volumes,
                         const std::string& staging_dir, const std::set<std::string>& running,
                         const Exclusions& excluded)
{
  return staging_call(image, volumes, staging_dir, STAGE_SCRIPT, "stage", excluded, running);
}

HelperCall precopy_command(const std::string& image, const std::vector<std::string>& volumes,
                           const std::string& staging_dir, const Exclusions& excluded)
{
  // No running set is passed, so no name gets the ":running" suffix here.
  return staging_call(image, volumes, staging_dir, PRECOPY_SCRIPT, "precopy", excluded);
}

HelperCall staging_probe_command(const std::string& image, const std::vector<std::string>& volumes,
                                 const std::string& staging_root, const std::string& folder_name)
{
  std::vector<Mount> mounts;
  for (const auto& volume : volumes) {
    mounts.push_back({volume_of(volume), "/data/" + volume, true});
  }
  // The parent of the staging folder is mounted and the folder's name passed as an argument, so
  // the script deals with the folder as an ordinary entry under /staging-root.
  mounts.push_back({staging_root, "/staging-root"});
  HelperCall call = script_helper(image, std::move(mounts), STAGING_PROBE_SH, {"staging-probe", folder_name});
  call.args.insert(call.args.end(), volumes.begin(), volumes.end());
  return call;
}

HelperCall unstage_command(const std::string& image, const std::string& staging_root, const std::string& folder_name)
{
  // The parent is mounted here as well: a folder that is itself a mount point cannot be removed
  // from inside the container.
  return script_helper(image, {{staging_root, "/staging-root"}}, UNSTAGE_SH, {"unstage", folder_name});
}

CommandLine hook_exec_args(const std::string& container, const std::string& id, const std::string& shell_command)
{
  // Options of `exec` must stand before the container's name; all after it is the command. The
  // mark is set in the environment, which child processes inherit, so the id also stays on what
  // the command starts. `shell_command` is the script itself here, so its quotes and variables are
  // read by the shell in the container.
  return {"exec", "-e", std::string(HOOK_MARK) + "=" + id, container, "sh", "-c", shell_command};
}

CommandLine hook_end_args(const std::string& container, const std::string& id)
{
  // `exec` runs inside the container it names, so this must be given the container and the id that
  // the hook was started with.
  return {"exec", container, "sh", "-c", HOOK_END_SH, "end", id};
}

HelperCall hook_command(const std::string& image, const std::string& engine_socket, const std::string& container,
                        const std::string& id, long long seconds, const std::string& shell_command)
{
  // The script sees the container as $1, the id as $2, the seconds as $3, the hook's command as
  // $4, and then the ending script and HOOK_TIME_UP. The mounted socket lets it reach the engine
  // from inside the helper.
  return script_helper(image, {{engine_socket, "/var/run/docker.sock"}}, HOOK_SH,
                       {"hook", container, id, std::to_string(seconds), shell_command, HOOK_END_SH, HOOK_TIME_UP});
}

HelperCall sweep_command(const std::string& image, const std::string& engine_socket)
{
  // The socket's path is passed as well as mounted: inside the container it is found at
  // /var/run/docker.sock, so the script could not tell the path outside from the mount.
  return script_helper(image, {{engine_socket, "/var/run/docker.sock"}}, SWEEP_SH, {"sweep", image, engine_socket});
}

HelperCall volume_make_command(const std::string& image, const std::string& engine_socket, const std::string& volume,
                               const std::string& stack, const std::string& driver)
{
  // Making, removing and labelling share one script, with the action as $1 and the volume as $2.
  // The stack and driver follow as $3 and $4; an empty one still holds its place.
  return script_helper(image, {{engine_socket, "/var/run/docker.sock"}}, VOLUME_SCRIPT.c_str(),
                       {"volume", "make", volume_of(volume), stack, driver});
}

HelperCall volume_remove_command(const std::string& image, const std::string& engine_socket, const std::string& volume)
{
  return script_helper(image, {{engine_socket, "/var/run/docker.sock"}}, VOLUME_SCRIPT.c_str(),
                       {"volume", "remove", volume_of(volume)});
}

HelperCall volume_label_command(const std::string& image, const std::string& engine_socket, const std::string& volume)
{
  return script_helper(image, {{engine_socket, "/var/run/docker.sock"}}, VOLUME_SCRIPT.c_str(),
                       {"volume", "label", volume_of(volume)});
}

HelperCall compress_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                            const std::string& staging_dir, const std::string& tar_name,
                            const std::string& partial_path, const std::string& final_name,
                            const std::string& compressor, const std::vector<std::string>& recipients)
{
  // One helper, not two: a container start less per volume.
  HelperCall call =
      script_helper(image, {{volume_of(volume), "/data", true}, {staging_dir, "/staging", true}, {backup_dir, "/backup"}},
                    COMPRESS_SCRIPT.c_str(),
                    {"compress", compressor, "/staging/" + tar_name, partial_path, final_name,
                     recipients.empty() ? "tar" : "age"});
  // The word before these is "age" exactly when there are recipients, so nothing follows "tar".
  // The staged tar and the volume are mounted read-only, which leaves /backup as the one writable
  // mount.
  call.args.insert(call.args.end(), recipients.begin(), recipients.end());
  return call;
}

HelperCall probe_command(const std::string& image, const std::string& program)
{
  HelperCall call = script_helper(image, {}, PROBE_SH, {"probe", program});
  // Without an init process the script's shell is process 1 of the container, so no init passes an
  // interrupt on. The helpers that turn it off are short checks that write no archive.
  call.init = false;
  return call;
}

HelperCall tools_command(const std::string& image)
{
  HelperCall call = script_helper(image, {}, TOOLS_SH, {"tools"});
  // One container is asked about all the tools, their names passed from $1 on in the order of
  // HELPER_TOOLS, so a tool added to that list is included without a change here.
  for (const auto& tool : HELPER_TOOLS) {
    call.args.push_back(tool.name);
  }
  call.init = false;
  return call;
}

HelperCall staging_check_command(const std::string& image, const std::string& staging_dir)
{
  HelperCall call = script_helper(image, {{staging_dir, "/staging"}}, STAGING_CHECK_SCRIPT.c_str(), {"staging-check"});
  call.init = false;
  return call;
}

HelperCall zip_losses_command(const std::string& image, const std::string& volume, size_t shown)
{
  // The volume is mounted read-only, and the limit on names travels as text in $1.
  return script_helper(image, {{volume_of(volume), "/data", true}}, ZIP_LOSSES_SH, {"zip-losses", std::to_string(shown)});
}

HelperCall tar_restore_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path, const std::string& state, bool merge,
                               const std::vector<std::string>& recorded, bool keep,
                               const std::vector<std::string>& exclude)
{
  // The store is mounted read-only: nothing in a volume or an archive can write into it.
  HelperCall call =
      script_helper(image, {{volume_of(volume), "/data"}, {backup_dir, "/backup", true}}, RESTORE_SCRIPT, {"restore"});
  // Exclusions come before the action here, so the fixed words start only after them. With "cache"
  // excluded, `keep` and `merge` set, the script gets: --exclude=cache restore-keep ARCHIVE STATE
  // merge, then the recorded values.
  const auto excluded = exclude_arguments(exclude);
  call.args.insert(call.args.end(), excluded.begin(), excluded.end());
  call.args.insert(call.args.end(),
                   {keep ? "restore-keep" : "restore", archive_path, state, merge ? "merge" : "replace"});
  // Both flags follow from the archive's name alone, so the caller must pass the name with its
  // real ending.
  call.input = is_zip(archive_path);
  call.identity = archive::is_encrypted(archive_path);
  call.args.insert(call.args.end(), recorded.begin(), recorded.end());
  return call;
}

HelperCall restore_prepare_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                   const std::string& archive_path, const std::string& state)
{
  // Only the archive and the state follow "prepare": neither the merge or replace word nor
  // exclusions are passed at this stage. The volume is writable, the store is not.
  HelperCall call = script_helper(image, {{volume_of(volume), "/data"}, {backup_dir, "/backup", true}}, RESTORE_SCRIPT,
                                  {"restore", "prepare", archive_path, state});
  call.input = is_zip(archive_path);
  call.identity = archive::is_encrypted(archive_path);
  return call;
}

HelperCall restore_step_command(const std::string& image, const std::string& volume, const std::string& step,
                                const std::string& state, bool merge, const std::vector<std::string>& recorded,
                                const std::vector<std::string>& exclude)
{
  // The store is not mounted, so a step can use only what is already in the volume. Steps of one
  // restore must be given the same `state` as its prepare call.
  HelperCall call = script_helper(image, {{volume_of(volume), "/data"}}, RESTORE_SCRIPT, {"restore"});
  const auto excluded = exclude_arguments(exclude);
  call.args.insert(call.args.end(), excluded.begin(), excluded.end());
  call.args.insert(call.args.end(), {step, state});
  // The mode has to hold its place before the recorded values, or the first of them would be taken
  // for it. With step S, state X and one recorded value R the script gets "S X replace R"; with no
  // merge and nothing recorded, just "S X".
  if (merge || !recorded.empty()) {
    call.args.push_back(merge ? "merge" : "replace");
  }
  call.args.insert(call.args.end(), recorded.begin(), recorded.end());
  return call;
}

HelperCall restore_undo_command(const std::string& image, const std::string& volume,
                                const std::vector<std::string>& recorded, bool revert)
{
  HelperCall call =
      script_helper(image, {{volume_of(volume), "/data"}}, RESTORE_SCRIPT, {"restore", revert ? "revert" : "undo"});
  // No state is passed: undo and revert get the recorded values directly after the action.
  call.args.insert(call.args.end(), recorded.begin(), recorded.end());
  return call;
}

HelperCall archive_check_command(const std::string& backup_dir, const std::string& image, const std::string& archive_path,
                                 const std::optional<std::string>& volume)
{
  std::vector<Mount> mounts{{backup_dir, "/backup", true}};
  if (volume) {
    mounts.push_back({volume_of(*volume), "/data", true});
  }
  HelperCall call = script_helper(image, std::move(mounts), CHECK_SH, {"check", archive_path});
  call.input = is_zip(archive_path);
  call.identity = archive::is_encrypted(archive_path);
  // The word tells the script that /data is there; it must be added in the same case as the mount
  // above.
  if (volume) {
    call.args.push_back("volume");
  }
  return call;
}

std::string new_restore_state()
{
  std::random_device random;
  std::string name = std::string(RESTORE_STATE) + "-";
  // Three 32-bit values, each padded to eight hex digits (255 gives "000000ff"), make a suffix of
  // 24 digits, so names have one length and two restores are very unlikely to share one.
  for (int i = 0; i < 3; ++i) {
    name += fmt::format("{:08x}", random());
  }
  return name;
}

HelperCall seal_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                        const std::string& partial_path, const std::string& final_name, bool is_tar)
{
  // The checksum line names the archive's final name, as `sha256sum -c` next to it expects.
  HelperCall call = script_helper(image, {{volume_of(volume), "/data", true}, {backup_dir, "/backup"}}, SEAL_SH,
                                  {"seal", partial_path, final_name, is_tar ? "tar" : "zip"});
  // The caller states the format and no name is looked at, unlike in the restore and check calls;
  // the flag is set for a zip, as there.
  call.input = !is_tar;
  return call;
}

} // namespace ostrell::host
