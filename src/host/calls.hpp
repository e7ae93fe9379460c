// Every helper of the run as a value: its image, mounts and what the container runs with its shell script; a host
// runs the call. Each builder's comment shows its call rendered.
#pragma once

#include "archive/runner.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrell::host {

using archive::CommandLine;
using archive::HelperCall;

// Paths a backup leaves out of volumes (a service's ostrell.backup.exclude): engine volume to paths relative to it,
// taken literally.
using Exclusions = std::map<std::string, std::vector<std::string>>;

// "--exclude={path}" for each of `paths`: how the staging, tar-age and restore scripts are given them.
std::vector<std::string> exclude_arguments(const std::vector<std::string>& paths);

// tar's options that leave `paths` of the volume at /data out of `-C /data .` (--anchored --no-wildcards
// --exclude=./{path}...); none for none.
std::vector<std::string> exclude_tar_options(const std::vector<std::string>& paths);

// A `volume` may be a copy's name ("{volume}@{node}", see copy_name): the engine volume so named is mounted.

// docker run --rm --init -i -v {volume}:/data:ro -v {root}:/backup [-v {work_dir}:/staging] {image} sh -c ZIP_SH zip
// -r -y -b /staging|/tmp {archive} /data (links stored as links; the password option on standard input, see
// zip_password_option()): zip's temporary file in `work_dir` (the run's staging folder on the volume's node), or
// without one in the container's own /tmp, never beside the archive on the share.
HelperCall zip_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path, const std::string& work_dir = {});

// docker run --rm --init -i -v {volume}:/data:ro -v {root}:/backup [-v {work_dir}:/staging] {image} sh -c
// ZIP_AGE_SCRIPT zip-age {partial} {final name} /staging|/tmp {recipient...}: the volume's zip (password on standard
// input), made with zip's temporary file in `work_dir` as zip_backup_command() does, encrypted to the recipients into
// the partial file and sealed.
HelperCall zip_age_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                  const std::string& partial_path, const std::string& final_name,
                                  const std::vector<std::string>& recipients, const std::string& work_dir = {});

// docker run --rm --init -v {volume}:/data:ro -v {root}:/backup {image} sh -c TAR_AGE_SCRIPT tar-age pigz|gzip
// {partial} {final name} [--exclude={path}...] {recipient...}: the volume's tar stream (without `exclude`)
// compressed, encrypted to the recipients and sealed.
HelperCall tar_age_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                  const std::string& partial_path, const std::string& final_name,
                                  const std::string& compressor, const std::vector<std::string>& recipients,
                                  const std::vector<std::string>& exclude = {});

// docker run --rm --init -v {volume}:/data:ro -v {root}:/backup {image} sh -c TAR_SH tar czf {archive}
// BACKUP_TAR_OPTIONS [exclude_tar_options(exclude)] -C /data .   With `pigz`: tar -cf {archive} -I pigz ..., the
// same gzip stream.
HelperCall tar_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path, bool pigz = false,
                               const std::vector<std::string>& exclude = {});

// docker run --rm --init -v {volume}:/data/{volume}:ro... -v {staging_dir}:/staging {image} sh -c STAGE_SCRIPT stage
// {volume[:running]...}: each an uncompressed tar "{volume}.tar", "staged {volume}" once whole; fails when any copy
// failed. Those of `running` (which a service that keeps running mounts) are given as "{volume}:running"; each
// volume's paths of `excluded` come ahead of it as exclude_arguments().
HelperCall stage_command(const std::string& image, const std::vector<std::string>& volumes,
                          const std::string& staging_dir, const std::set<std::string>& running = {},
                          const Exclusions& excluded = {});

// The same helper with PRECOPY_SCRIPT precopy {volume...}, services running: stage_command() then copies the change.
HelperCall precopy_command(const std::string& image, const std::vector<std::string>& volumes,
                            const std::string& staging_dir, const Exclusions& excluded = {});
// docker run --rm --init -v {volume}:/data/{volume}:ro... -v {staging_root}:/staging-root {image} sh -c
// STAGING_PROBE_SH staging-probe {folder_name} {volume...}: makes the folder, measures its space and the volumes.
HelperCall staging_probe_command(const std::string& image, const std::vector<std::string>& volumes,
                                  const std::string& staging_root, const std::string& folder_name);

// docker run --rm --init -v {staging_root}:/staging-root {image} sh -c UNSTAGE_SH unstage {folder_name}: the folder
// removed with everything in it.
HelperCall unstage_command(const std::string& image, const std::string& staging_root, const std::string& folder_name);

// docker run --rm --init -v {volume}:/data:ro -v {staging_dir}:/staging:ro -v {root}:/backup {image} sh -c
// COMPRESS_SCRIPT compress pigz|gzip /staging/{tar_name} {partial} {final_name} tar; then sealed as seal_command().
// With `recipients`: ... {final_name} age {recipient...}, encrypted to them on its way.
HelperCall compress_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                             const std::string& staging_dir, const std::string& tar_name,
                             const std::string& partial_path, const std::string& final_name,
                             const std::string& compressor, const std::vector<std::string>& recipients = {});

// The environment variable that marks every process of a hook in its task, with the hook's id as value.
inline constexpr const char* HOOK_MARK = "OSTRELL_HOOK";

// exec -e OSTRELL_HOOK={id} {container} sh -c {shell_command}: the `docker` arguments of a service's hook.
CommandLine hook_exec_args(const std::string& container, const std::string& id, const std::string& shell_command);

// exec {container} sh -c HOOK_END_SH end {id}: TERM to every process of hook `id` and of their process groups, KILL
// to those left after 5 seconds; nothing left is no failure.
CommandLine hook_end_args(const std::string& container, const std::string& id);

// What hook_command()'s helper writes to standard error when the hook's time was up.
inline constexpr const char* HOOK_TIME_UP = "ostrell: the hook's time is up";

// docker run --rm --init -v {engine_socket}:/var/run/docker.sock {image} sh -c HOOK_SH hook {container} {id} {seconds}
// {shell_command} ...: hook_exec_args() on the helper node's engine, ended as hook_end_args() does when the helper is
// stopped or after `seconds` (then HOOK_TIME_UP, status 124).
HelperCall hook_command(const std::string& image, const std::string& engine_socket, const std::string& container,
                         const std::string& id, long long seconds, const std::string& shell_command);

// docker run --rm --init -v {engine_socket}:/var/run/docker.sock {image} sh -c SWEEP_SH sweep {image} {engine_socket}:
// removes the containers ended jobs of ostrell left on the helper's node, its own once ended; says "removed N".
HelperCall sweep_command(const std::string& image, const std::string& engine_socket);

// docker run --rm --init -v {engine_socket}:/var/run/docker.sock {image} sh -c VOLUME_SCRIPT volume make {volume}
// {stack} {driver}: the engine volume of `volume` made on the helper's node with the stack's label ("made", or
// "exists" and status 3 for one that is there already).
HelperCall volume_make_command(const std::string& image, const std::string& engine_socket, const std::string& volume,
                               const std::string& stack, const std::string& driver);

// The same helper with VOLUME_SCRIPT volume remove {volume}: the engine volume of `volume` removed from its node.
HelperCall volume_remove_command(const std::string& image, const std::string& engine_socket, const std::string& volume);

// The same helper with VOLUME_SCRIPT volume label {volume}: "labels JSON", the labels of the engine volume of `volume`
// on its node ("absent" and status 3 where it is not).
HelperCall volume_label_command(const std::string& image, const std::string& engine_socket, const std::string& volume);

// docker run --rm {image} sh -c PROBE_SH probe {program}: prints "yes" or "no" (anything else: no helper of it ran).
HelperCall probe_command(const std::string& image, const std::string& program);

// A program the helper image provides; without a `required` one some helper fails.
struct HelperTool {
  const char* name;
  bool required;
};

// What the helper image must provide (the README's list), the optional ones last.
inline constexpr HelperTool HELPER_TOOLS[] = {
    {"sh", true},       {"tar", true},      {"gzip", true},     {"cp", true},       {"zip", true},
    {"unzip", true},    {"rsync", true},    {"setfattr", true}, {"getfattr", true}, {"setfacl", true},
    {"getfacl", true},  {"find", true},     {"comm", true},     {"mv", true},       {"rm", true},
    {"mkdir", true},    {"rmdir", true},    {"ls", true},       {"wc", true},       {"cat", true},
    {"sha256sum", true}, {"sed", true},     {"sort", true},     {"uniq", true},     {"tr", true},
    {"df", true},       {"stat", true},     {"head", true},     {"sleep", true},    {"age", true},
    {"tee", true},      {"mkfifo", true},   {"docker", true},   {"sync", true},     {"awk", true},
    {"pigz", false},
};

// docker run --rm {image} sh -c TOOLS_SH tools {HELPER_TOOLS...}: "missing TOOL" lines and "checked"; status 10 + the
// place of the first missing tool when any is missing.
HelperCall tools_command(const std::string& image);

// docker run --rm -v {staging_dir}:/staging {image} sh -c STAGING_CHECK_SCRIPT staging-check: "unwritable" (status 4),
// "attributes" (0) or "no attributes" (3).
HelperCall staging_check_command(const std::string& image, const std::string& staging_dir);

// docker run --rm -v {volume}:/data:ro {image} sh -c ZIP_LOSSES_SH zip-losses {shown}: NUL-ended records of the
// volume's entries whose hard links, holes, extended attributes or ACLs a zip cannot keep (host/zip_losses.hpp).
HelperCall zip_losses_command(const std::string& image, const std::string& volume, size_t shown);

// docker run --rm --init [-i] -v {volume}:/data -v {root}:/backup:ro {image} sh -c RESTORE_SCRIPT restore
// [--exclude={path}...] restore[-keep] {archive} {state} replace|merge {recorded...}: the volume made equal to the archive, all or nothing,
// once `recorded` is undone (`merge`: over its content; `keep`: `state` kept after the swap; -i: a zip's password and an encrypted
// archive's identity). The paths of `exclude` (those the backup left out) stay in the volume as they are.
HelperCall tar_restore_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                const std::string& archive_path, const std::string& state, bool merge,
                                const std::vector<std::string>& recorded = {}, bool keep = false,
                                const std::vector<std::string>& exclude = {});

// The same helper with RESTORE_SCRIPT restore prepare {archive} {state}: the archive unpacked into `state` beside the
// volume's entries, which stay as they are (the services may still run).
HelperCall restore_prepare_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                    const std::string& archive_path, const std::string& state);
// docker run --rm --init -v {volume}:/data {image} sh -c RESTORE_SCRIPT restore swap|settle {state}
// [replace|merge {recorded...}]: swap puts a prepared restore in place as a restore (the paths of `exclude` left as
// they are, as tar_restore_command() does); settle removes what is left of it.
HelperCall restore_step_command(const std::string& image, const std::string& volume, const std::string& step,
                                 const std::string& state, bool merge = false,
                                 const std::vector<std::string>& recorded = {},
                                 const std::vector<std::string>& exclude = {});
// A restore state folder's name no archive can know in advance: RESTORE_STATE, "-" and 96 random bits in hex.
std::string new_restore_state();

// docker run --rm --init -v {volume}:/data {image} sh -c RESTORE_SCRIPT restore undo|revert {recorded...}: puts back an
// unfinished restore from the `recorded` state folders alone (`revert`: also a swapped one whose state was kept).
HelperCall restore_undo_command(const std::string& image, const std::string& volume,
                                 const std::vector<std::string>& recorded = {}, bool revert = false);

// docker run --rm --init [-i] -v {root}:/backup:ro [-v {volume}:/data:ro] {image} sh -c CHECK_SH check {archive}
// [volume]: reads it to its end, against its checksum file if any; with volume, counts its entries the archive lacks.
HelperCall archive_check_command(const std::string& backup_dir, const std::string& image,
                                  const std::string& archive_path, const std::optional<std::string>& volume = {});

// docker run --rm --init [-i] -v {volume}:/data:ro -v {root}:/backup {image} sh -c SEAL_SH seal {partial} {final name}
// tar|zip: the partial file checked against the volume, its checksum file written (-i: a zip's password, and an encrypted archive's identity).
HelperCall seal_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                         const std::string& partial_path, const std::string& final_name, bool is_tar);

} // namespace ostrell::host
