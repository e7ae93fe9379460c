#include "archive/runner.hpp"

#include "archive/scripts.hpp"
#include "archive/store.hpp"
#include "host/scripts.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string_view>

namespace ostrell::archive {

namespace {

using Mount = HelperCall::Mount;

// A helper of `image` with `mounts` that runs the shell script `script` as
// `sh -c SCRIPT NAME ARGS...`; --init makes the engine's init process 1 of the container, so
// an interrupt passed to `docker run` reaches tar or zip.
HelperCall script_helper(const std::string& image, std::vector<Mount> mounts, const char* script,
                         std::initializer_list<std::string> args)
{
  HelperCall call;
  call.image = image;
  call.mounts = std::move(mounts);
  call.args = {"sh", "-c", script};
  call.args.insert(call.args.end(), args);
  return call;
}

// The output with every secret masked, should a helper ever echo one: the run's own and
// what follows "-P" in the command line.
std::string hide_secrets(const CommandLine& command, const std::string& run_secret, std::string text)
{
  std::vector<std::string> secrets;
  if (!run_secret.empty()) {
    secrets.push_back(run_secret);
  }
  for (size_t i = 1; i < command.size(); ++i) {
    if (command[i - 1] == "-P" && !command[i].empty()) {
      secrets.push_back(command[i]);
    }
  }
  for (const auto& secret : secrets) {
    // The search goes on after the mask just written, so a secret made of mask characters
    // cannot be found in it again.
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + std::char_traits<char>::length(MASK))) {
      text.replace(pos, secret.size(), MASK);
    }
  }
  return text;
}

// Writes a failed helper's whole output into a file of its own (readable by root alone) in
// `folder` ("" for /tmp) and returns its path, or "" when it cannot be written.
std::string keep_whole_output(const std::string& folder, const std::string& action_name, const std::string& out,
                              const std::string& err)
{
  const std::string name = "ostrell-helper-" + random_hex_id() + ".log";
  const std::string path = (std::filesystem::path(folder.empty() ? "/tmp" : folder) / name).string();
  try {
    write_file_atomically(path, action_name + "\n--- standard output ---\n" + out + "\n--- standard error ---\n" + err,
                          {0600, false});
  } catch (const Error&) {
    return "";
  }
  return path;
}

} // namespace

std::string output_tail(const std::string& text, size_t lines, size_t bytes)
{
  size_t start = text.size();
  // A final line feed ends the last line; it does not begin another.
  size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  for (size_t seen = 0; seen < lines && start > 0; ++seen) {
    const auto feed = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    start = feed == std::string::npos ? 0 : feed + 1;
    end = feed == std::string::npos ? 0 : feed;
  }
  start = std::max(start, text.size() > bytes ? text.size() - bytes : 0);
  return text.substr(start);
}

HelperCall zip_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                              const std::string& archive_path)
{
  HelperCall call = script_helper(image, {{volume_of(volume), "/data", true}, {backup_dir, "/backup"}}, ZIP_SCRIPT,
                                  {"zip", "-r", "-y", archive_path, "/data"});
  call.input = true;
  return call;
}

std::optional<std::string> zip_password_option(const std::string& password)
{
  // zip and unzip split their environment options at white space and unescape a quoted one
  // with an overlapping strcpy(), which garbles longer values: a value is either one word
  // passed as it stands, or quoted with nothing to unescape.
  const bool spaced = password.find_first_of(" \t\n\v\f\r") != std::string::npos;
  if (!spaced) {
    return "-P" + password;
  }
  if (password.find_first_of("\"\\") == std::string::npos) {
    return "\"-P" + password + "\"";
  }
  return std::nullopt;
}

HelperCall tar_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                              const std::string& archive_path, bool pigz)
{
  // Through TAR_SCRIPT ("tar" its $0): the partial file is root's alone while it is written.
  HelperCall call = script_helper(image, {{volume_of(volume), "/data", true}, {backup_dir, "/backup"}}, TAR_SCRIPT, {});
  if (pigz) {
    call.args.insert(call.args.end(), {"tar", "-cf", archive_path, "-I", "pigz"});
  } else {
    call.args.insert(call.args.end(), {"tar", "czf", archive_path});
  }
  call.args.insert(call.args.end(), BACKUP_TAR_OPTIONS.begin(), BACKUP_TAR_OPTIONS.end());
  call.args.insert(call.args.end(), {"-C", "/data", "."});
  return call;
}

namespace {

// A staging helper: every volume read-only at /data/{volume}, the staging folder at /staging.
HelperCall staging_call(const std::string& image, const std::vector<std::string>& volumes,
                        const std::string& staging_dir, const std::string& script, const char* name)
{
  std::vector<Mount> mounts;
  for (const auto& volume : volumes) {
    mounts.push_back({volume_of(volume), "/data/" + volume, true});
  }
  mounts.push_back({staging_dir, "/staging"});
  HelperCall call = script_helper(image, std::move(mounts), script.c_str(), {name});
  call.args.insert(call.args.end(), volumes.begin(), volumes.end());
  return call;
}

} // namespace

HelperCall stage_command(const std::string& image, const std::vector<std::string>& volumes,
                         const std::string& staging_dir)
{
  return staging_call(image, volumes, staging_dir, STAGE_SCRIPT, "stage");
}

HelperCall precopy_command(const std::string& image, const std::vector<std::string>& volumes,
                           const std::string& staging_dir)
{
  return staging_call(image, volumes, staging_dir, PRECOPY_SCRIPT, "precopy");
}

HelperCall staging_probe_command(const std::string& image, const std::vector<std::string>& volumes,
                                 const std::string& staging_root, const std::string& folder_name)
{
  std::vector<Mount> mounts;
  for (const auto& volume : volumes) {
    mounts.push_back({volume_of(volume), "/data/" + volume, true});
  }
  mounts.push_back({staging_root, "/staging-root"});
  HelperCall call = script_helper(image, std::move(mounts), STAGING_PROBE_SCRIPT, {"staging-probe", folder_name});
  call.args.insert(call.args.end(), volumes.begin(), volumes.end());
  return call;
}

HelperCall unstage_command(const std::string& image, const std::string& staging_root, const std::string& folder_name)
{
  return script_helper(image, {{staging_root, "/staging-root"}}, UNSTAGE_SCRIPT, {"unstage", folder_name});
}

namespace {

// Ends the processes of a hook in its task (hook_end.sh).
constexpr const char* HOOK_END_SCRIPT = host::HOOK_END_SH;

// Runs a hook in a container through the node's engine, ended there on time or on TERM (hook.sh).
constexpr const char* HOOK_SCRIPT = host::HOOK_SH;

} // namespace

CommandLine hook_exec_args(const std::string& container, const std::string& id, const std::string& shell_command)
{
  return {"exec", "-e", std::string(HOOK_MARK) + "=" + id, container, "sh", "-c", shell_command};
}

CommandLine hook_end_args(const std::string& container, const std::string& id)
{
  return {"exec", container, "sh", "-c", HOOK_END_SCRIPT, "end", id};
}

HelperCall hook_command(const std::string& image, const std::string& engine_socket, const std::string& container,
                        const std::string& id, long long seconds, const std::string& shell_command)
{
  return script_helper(image, {{engine_socket, "/var/run/docker.sock"}}, HOOK_SCRIPT,
                       {"hook", container, id, std::to_string(seconds), shell_command, HOOK_END_SCRIPT, HOOK_TIME_UP});
}

// Removes the containers ended jobs left on a node (sweep.sh).
constexpr const char* SWEEP_SCRIPT = host::SWEEP_SH;

HelperCall sweep_command(const std::string& image, const std::string& engine_socket)
{
  return script_helper(image, {{engine_socket, "/var/run/docker.sock"}}, SWEEP_SCRIPT, {"sweep", image, engine_socket});
}

HelperCall compress_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                            const std::string& staging_dir, const std::string& tar_name,
                            const std::string& partial_path, const std::string& final_name,
                            const std::string& compressor)
{
  // One helper, not two: a container start less per volume.
  return script_helper(image,
                       {{volume_of(volume), "/data", true}, {staging_dir, "/staging", true}, {backup_dir, "/backup"}},
                       COMPRESS_SCRIPT.c_str(),
                       {"compress", compressor, "/staging/" + tar_name, partial_path, final_name, "tar"});
}

HelperCall probe_command(const std::string& image, const std::string& program)
{
  HelperCall call = script_helper(image, {}, host::PROBE_SH, {"probe", program});
  call.init = false;
  return call;
}

HelperCall tar_restore_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path, const std::string& state, bool merge,
                               const std::vector<std::string>& recorded, bool keep)
{
  // The store is mounted read-only: nothing in a volume or an archive can write into it.
  HelperCall call = script_helper(image, {{volume_of(volume), "/data"}, {backup_dir, "/backup", true}}, RESTORE_SCRIPT,
                                  {"restore", keep ? "restore-keep" : "restore", archive_path, state,
                                   merge ? "merge" : "replace"});
  call.input = is_zip(archive_path);
  call.args.insert(call.args.end(), recorded.begin(), recorded.end());
  return call;
}

HelperCall restore_prepare_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                   const std::string& archive_path, const std::string& state)
{
  HelperCall call = script_helper(image, {{volume_of(volume), "/data"}, {backup_dir, "/backup", true}}, RESTORE_SCRIPT,
                                  {"restore", "prepare", archive_path, state});
  call.input = is_zip(archive_path);
  return call;
}

HelperCall restore_step_command(const std::string& image, const std::string& volume, const std::string& step,
                                const std::string& state, bool merge, const std::vector<std::string>& recorded)
{
  HelperCall call = script_helper(image, {{volume_of(volume), "/data"}}, RESTORE_SCRIPT, {"restore", step, state});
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
  HelperCall call = script_helper(image, std::move(mounts), CHECK_SCRIPT, {"check", archive_path});
  call.input = is_zip(archive_path);
  if (volume) {
    call.args.push_back("volume");
  }
  return call;
}

std::string new_restore_state()
{
  std::random_device random;
  std::string name = std::string(RESTORE_STATE) + "-";
  for (int i = 0; i < 3; ++i) {
    name += fmt::format("{:08x}", random());
  }
  return name;
}

HelperCall seal_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                        const std::string& partial_path, const std::string& final_name, bool is_tar)
{
  // The checksum line names the archive's final name, as `sha256sum -c` next to it expects.
  HelperCall call = script_helper(image, {{volume_of(volume), "/data", true}, {backup_dir, "/backup"}}, SEAL_SCRIPT,
                                  {"seal", partial_path, final_name, is_tar ? "tar" : "zip"});
  call.input = !is_tar;
  return call;
}

CommandLine mask_command(const CommandLine& command)
{
  CommandLine masked = command;
  for (size_t i = 1; i < masked.size(); ++i) {
    if (command[i - 1] == "-P") {
      masked[i] = MASK;
    } else if (i >= 2 && command[i - 2] == "sh" && command[i - 1] == "-c" && command[i].find('\n') != std::string::npos) {
      masked[i] = "<" + (i + 1 < command.size() ? command[i + 1] : std::string("sh")) + " script>";
    }
  }
  return masked;
}

std::string joined_form(const CommandLine& command)
{
  static const std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-*";
  std::string text;
  for (const auto& arg : command) {
    text += text.empty() ? "" : " ";
    if (!arg.empty() && arg.find_first_not_of(plain) == std::string::npos) {
      text += arg;
      continue;
    }
    text += "'";
    for (char c : arg) {
      text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    text += "'";
  }
  return text;
}

std::string list_form(const CommandLine& command)
{
  std::string text = "[";
  for (size_t i = 0; i < command.size(); ++i) {
    text += (i ? ", '" : "'") + command[i] + "'";
  }
  return text + "]";
}

CommandLine executed_form(const CommandLine& command, const Execution& execution)
{
  CommandLine argv = command;
  if (argv.size() >= 2 && argv[1] == "run") {
    argv.insert(argv.begin() + 2, execution.run_options.begin(), execution.run_options.end());
  }
  if (!argv.empty()) {
    argv.insert(argv.begin() + 1, execution.engine_flags.begin(), execution.engine_flags.end());
  }
  return argv;
}

bool run_command(const CommandLine& command, const std::string& action_name, const Tick& tick,
                 const Execution& execution)
{
  spdlog::info("Executing {} command: {}", action_name, joined_form(mask_command(command)));
  ProcessOptions options;
  options.forward_interrupt = !execution.after_interrupt;
  options.input = execution.input;
  if (tick) {
    const auto started = std::chrono::steady_clock::now();
    options.on_tick = [&tick, started] {
      tick(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started));
    };
  }
  ProcessResult result;
  try {
    result = run_process(executed_form(command, execution), options);
  } catch (const CommandNotFound&) {
    if (execution.on_end) {
      execution.on_end();
    }
    spdlog::error("Docker command not found. Ensure Docker is installed and in your PATH.");
    return false;
  }
  if (execution.on_end) {
    execution.on_end();
  }
  return report_outcome(command, action_name, result, execution, options.forward_interrupt && interrupt::requested());
}

bool report_outcome(const CommandLine& command, const std::string& action_name, const ProcessResult& result,
                    const Execution& execution, bool interrupted)
{
  if (execution.output) {
    *execution.output = result.out;
  }
  if (result.status == 0) {
    spdlog::info("{} successful.", action_name);
    return true;
  }
  if (interrupted) {
    // The operator's interrupt ended it: its status and empty output say nothing more.
    spdlog::warn("{} interrupted.", action_name);
    return false;
  }
  if (result.status == 125) {
    // docker run's own failure: no container ran, so nothing was written.
    spdlog::error("{} failed: the helper container could not start: {}", action_name,
                  hide_secrets(command, execution.secret, sanitize_utf8(result.err)));
    return false;
  }
  spdlog::error("{} failed with error code {}.", action_name, result.status);
  const std::string out = hide_secrets(command, execution.secret, sanitize_utf8(result.out));
  const std::string err = hide_secrets(command, execution.secret, sanitize_utf8(result.err));
  const std::string out_tail = output_tail(out);
  const std::string err_tail = output_tail(err);
  if (out_tail.size() == out.size() && err_tail.size() == err.size()) {
    spdlog::error("Stdout:\n{}", out);
    spdlog::error("Stderr:\n{}", err);
    return false;
  }
  // A long output (zip's "adding:" line per file) is kept whole in a file, its end in the log.
  const std::string file = keep_whole_output(execution.log_folder, action_name, out, err);
  const std::string where = file.empty() ? "" : "; all of it is in " + file;
  spdlog::error("Stdout (its end{}):\n{}", where, out_tail);
  spdlog::error("Stderr (its end{}):\n{}", where, err_tail);
  return false;
}

CommandLine render(const HelperCall& call)
{
  CommandLine command{"docker", "run", "--rm"};
  if (call.init) {
    command.push_back("--init");
  }
  if (call.input) {
    command.push_back("-i");
  }
  for (const auto& mount : call.mounts) {
    command.insert(command.end(), {"-v", mount.source + ":" + mount.target + (mount.read_only ? ":ro" : "")});
  }
  command.push_back(call.image);
  command.insert(command.end(), call.args.begin(), call.args.end());
  return command;
}

} // namespace ostrell::archive
