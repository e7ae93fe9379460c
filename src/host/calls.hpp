// Every helper of the run as values: the builders give each its image, mounts and what the
// container runs, with the shell script it is given; a host runs the call.
#pragma once

#include "archive/runner.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrell::host {

using archive::CommandLine;
using archive::HelperCall;

// Each builder below gives a helper's call; its comment shows it rendered.

// Where a helper mounts a volume, `volume` may be a copy's name ("{volume}@{node}", see
// copy_name): the engine volume of that name is mounted.

// docker run --rm --init -i -v {volume}:/data:ro -v {root}:/backup {image} sh -c ZIP_SH zip
// -r -y {archive} /data   (the volume by name, read-only, so the engine mounts whatever backs
// it; -y: links are stored as links; the password option comes on standard input, see
// zip_password_option())
HelperCall zip_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path);


// docker run --rm --init -v {volume}:/data:ro -v {root}:/backup {image} sh -c TAR_SH tar
// czf {archive} --exclude=backups/ {metadata options} --sparse -C /data .   With `pigz`, "tar
// -cf {archive} -I pigz ..." instead: the same gzip stream, compressed on every core.
HelperCall tar_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path, bool pigz = false);

// The staging copy of several volumes in one helper (each mounted read-only at /data/{volume}):
// one after another, each volume's data as an uncompressed tar with the backup's own options
// into "{volume}.tar" in the host folder `staging_dir` (mounted at /staging), saying "staged
// {volume}" on standard output once it is whole. Fails when any copy failed.
HelperCall stage_command(const std::string& image, const std::vector<std::string>& volumes,
                          const std::string& staging_dir);

// The copy made while the services still run (precopy), of the same volumes into the same
// folder as stage_command(), which then copies only the change.
HelperCall precopy_command(const std::string& image, const std::vector<std::string>& volumes,
                            const std::string& staging_dir);
// The staging probe on a node: makes the folder `folder_name` in the host folder
// `staging_root` and measures its space and `volumes` (each mounted read-only at /data/{volume}).
HelperCall staging_probe_command(const std::string& image, const std::vector<std::string>& volumes,
                                  const std::string& staging_root, const std::string& folder_name);

// Removes the folder `folder_name` of the host folder `staging_root` with everything in it.
HelperCall unstage_command(const std::string& image, const std::string& staging_root, const std::string& folder_name);

// The staged tar `tar_name` in `staging_dir` compressed by `compressor` ("pigz" or "gzip")
// into the archive's partial file `partial_path` (a path under /backup), then sealed in the
// same helper as seal_command() does (the volume mounted read-only at /data).
HelperCall compress_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                             const std::string& staging_dir, const std::string& tar_name,
                             const std::string& partial_path, const std::string& final_name,
                             const std::string& compressor);

// The environment variable every process of a hook carries in its task, with the hook's own id
// as its value: how the hook's processes are found there to be ended.
inline constexpr const char* HOOK_MARK = "OSTRELL_HOOK";

// exec -e OSTRELL_HOOK={id} {container} sh -c {shell_command}: the `docker` arguments that run a
// service's hook in its container, every process of it marked with `id`.
CommandLine hook_exec_args(const std::string& container, const std::string& id, const std::string& shell_command);

// exec {container} sh -c '<end>' end {id}: the `docker` arguments that end every process of the
// hook `id` in its container, and every process of their process groups: TERM, then KILL
// those left after 5 seconds. Nothing left is no failure.
CommandLine hook_end_args(const std::string& container, const std::string& id);

// The line hook_command()'s helper writes to its standard error when the hook's time was up.
inline constexpr const char* HOOK_TIME_UP = "ostrell: the hook's time is up";

// docker run --rm --init -v {engine_socket}:/var/run/docker.sock {image} sh -c '<hook>' hook
// {container} {id} {seconds} {shell_command} '<end>': a service's hook run in its container
// through the engine of the node the helper runs on (`engine_socket` is that engine's socket
// there), as hook_exec_args() runs it; after `seconds`, or when the helper is stopped, it ends
// the hook there as hook_end_args() does (after `seconds`: HOOK_TIME_UP, status 124).
HelperCall hook_command(const std::string& image, const std::string& engine_socket, const std::string& container,
                         const std::string& id, long long seconds, const std::string& shell_command);

// docker run --rm --init -v {engine_socket}:/var/run/docker.sock {image} sh -c '<sweep>' sweep
// {image} {engine_socket}: removes, through the engine of the node the helper runs on, the containers that
// ended jobs of ostrell left there (the engine keeps them after the job is gone, holding their
// volumes), and its own once it has ended, by a container of `image` that waits for it
// (and goes with --rm); "removed N" on standard output.
HelperCall sweep_command(const std::string& image, const std::string& engine_socket);

// docker run --rm {image} sh -c 'if command -v "$1" ...' probe {program}: prints "yes" when
// the image provides the program, "no" when not (anything else: no helper of it ran).
HelperCall probe_command(const std::string& image, const std::string& program);

// docker run --rm --init [-i] -v {volume}:/data -v {root}:/backup:ro {image} sh -c
// RESTORE_SCRIPT restore {archive} {state} replace|merge {recorded...}: the volume made equal to
// the archive (with `merge`, the archive over its content), all or nothing, its state in the
// folder `state` (see new_restore_state()), after the undo of the `recorded` state folders of
// earlier restores; -i and the password option on standard input for a .zip. With `keep`
// (restore-keep), the state is kept once the swap is done, for "settle" or "revert".
HelperCall tar_restore_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                const std::string& archive_path, const std::string& state, bool merge,
                                const std::vector<std::string>& recorded = {}, bool keep = false);

// The same helper as tar_restore_command() with RESTORE_SCRIPT prepare {archive} {state}: the
// archive unpacked into the state folder `state` beside the volume's entries, which stay as
// they are (the services may still run).
HelperCall restore_prepare_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                    const std::string& archive_path, const std::string& state);
// docker run --rm --init -v {volume}:/data {image} sh -c RESTORE_SCRIPT {step} {state}
// [replace|merge {recorded...}]: `step` "swap" puts a prepared restore in place (all or nothing,
// as a restore; with `merge`, over hard links of the volume's entries) once it has undone the
// `recorded` state folders of earlier restores, "settle" removes one whose swap never began and
// cleans up one whose swap is done.
HelperCall restore_step_command(const std::string& image, const std::string& volume, const std::string& step,
                                 const std::string& state, bool merge = false,
                                 const std::vector<std::string>& recorded = {});
// A name for a restore's state folder that no archive can know in advance: RESTORE_STATE,
// "-" and 96 random bits in hex.
std::string new_restore_state();

// docker run --rm --init -v {volume}:/data {image} sh -c RESTORE_SCRIPT undo {recorded...}: puts
// back a volume whose restore did not finish, from the state folders named `recorded` alone (see
// RESTORE_SCRIPT); does nothing to any other volume. With `revert` (revert {recorded...}), a
// restore whose swap is done and whose state was kept is put back too.
HelperCall restore_undo_command(const std::string& image, const std::string& volume,
                                 const std::vector<std::string>& recorded = {}, bool revert = false);

// docker run --rm --init [-i] -v {root}:/backup:ro [-v {volume}:/data:ro] {image} sh -c
// CHECK_SH check {archive} [volume] (-i and the password option on standard input for a
// .zip; with a volume, the check also counts its entries that the archive does not hold).
HelperCall archive_check_command(const std::string& backup_dir, const std::string& image,
                                  const std::string& archive_path, const std::optional<std::string>& volume = {});

// docker run --rm --init [-i] -v {volume}:/data:ro -v {root}:/backup {image} sh -c SEAL_SH
// seal {partial} {final name} tar|zip (-i and the password option on standard input for a zip).
HelperCall seal_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                         const std::string& partial_path, const std::string& final_name, bool is_tar);

} // namespace ostrell::host
