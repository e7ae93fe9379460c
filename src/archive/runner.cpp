#include "archive/runner.hpp"

#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <spdlog/spdlog.h>

namespace ostrell::archive {

namespace {

// The first arguments of every helper: --init makes the engine's init process 1 of the
// container, so an interrupt passed to `docker run` reaches tar or zip.
CommandLine helper_prefix(const std::string& data_mount, const std::string& backup_mount, const std::string& image)
{
  return {"docker", "run", "--rm", "--init", "-v", data_mount, "-v", backup_mount, image};
}

// GNU tar's options that keep what a volume holds besides contents and modes: extended
// attributes, POSIX ACLs and numeric owners (the image has no user names to map them to).
const std::vector<std::string> metadata_options{"--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner"};

// The output with every secret of the command line (what follows "-P") masked, should a
// helper ever echo it.
std::string hide_secrets(const CommandLine& command, std::string text)
{
  for (size_t i = 1; i < command.size(); ++i) {
    const std::string& secret = command[i];
    if (command[i - 1] != "-P" || secret.empty()) {
      continue;
    }
    // The search goes on after the mask just written, so a secret made of mask characters
    // cannot be found in it again.
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + std::char_traits<char>::length(MASK))) {
      text.replace(pos, secret.size(), MASK);
    }
  }
  return text;
}

} // namespace

CommandLine zip_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& password, const std::string& archive_path)
{
  CommandLine command = helper_prefix(volume + ":/data:ro", backup_dir + ":/backup", image);
  command.insert(command.end(), {"zip", "-P", password, "-r", "-y", archive_path, "/data"});
  return command;
}

CommandLine tar_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path)
{
  CommandLine command = helper_prefix(volume + ":/data:ro", backup_dir + ":/backup", image);
  command.insert(command.end(), {"tar", "czf", archive_path, "--exclude=backups/"});
  command.insert(command.end(), metadata_options.begin(), metadata_options.end());
  command.insert(command.end(), {"--sparse", "-C", "/data", "."});
  return command;
}

CommandLine tar_restore_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                const std::string& archive_path)
{
  // The store is mounted read-only: nothing in a volume or an archive can write into it.
  CommandLine command = helper_prefix(volume + ":/data", backup_dir + ":/backup:ro", image);
  command.insert(command.end(), {"tar", "xzf", archive_path});
  command.insert(command.end(), metadata_options.begin(), metadata_options.end());
  command.insert(command.end(), {"-C", "/data"});
  return command;
}

CommandLine archive_check_command(const std::string& backup_dir, const std::string& image, const std::string& archive_path)
{
  // Reading every member to the end of the compressed stream proves the archive whole (the
  // member names are not wanted); a checksum file beside it, when there is one, must match.
  return {"docker", "run", "--rm", "--init", "-v", backup_dir + ":/backup:ro", image, "sh", "-c",
          "set -e; if [ -f \"$1.sha256\" ]; then read -r want name <\"$1.sha256\"; h=$(sha256sum <\"$1\"); "
          "if [ \"${h%% *}\" != \"$want\" ]; then echo \"$1 does not match its checksum\" >&2; exit 1; fi; fi; "
          "tar -tzf \"$1\" >/dev/null",
          "check", archive_path};
}

CommandLine seal_command(const std::string& backup_dir, const std::string& image, const std::string& partial_path,
                         const std::string& final_name, bool is_tar)
{
  // A tar.gz is read back to its end first; the checksum line names the archive's final name,
  // as `sha256sum -c` next to it expects.
  return {"docker", "run", "--rm", "--init", "-v", backup_dir + ":/backup", image, "sh", "-c",
          "set -e; if [ \"$3\" = tar ]; then tar -tzf \"$1\" >/dev/null; fi; h=$(sha256sum <\"$1\"); "
          "printf '%s  %s\\n' \"${h%% *}\" \"$2\" >\"$1.sha256\"",
          "seal", partial_path, final_name, is_tar ? "tar" : "zip"};
}

CommandLine mask_command(const CommandLine& command)
{
  CommandLine masked = command;
  for (size_t i = 1; i < masked.size(); ++i) {
    if (command[i - 1] == "-P") {
      masked[i] = MASK;
    }
  }
  return masked;
}

std::string joined_form(const CommandLine& command)
{
  std::string text;
  for (const auto& arg : command) {
    text += (text.empty() ? "" : " ") + arg;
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
  options.forward_interrupt = true;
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
    spdlog::error("Docker command not found. Ensure Docker is installed and in your PATH.");
    return false;
  }
  if (result.status == 0) {
    spdlog::info("{} successful.", action_name);
    return true;
  }
  if (result.status == 125) {
    // docker run's own failure: no container ran, so nothing was written.
    spdlog::error("{} failed: the helper container could not start: {}", action_name,
                  hide_secrets(command, sanitize_utf8(result.err)));
    return false;
  }
  spdlog::error("{} failed with error code {}.", action_name, result.status);
  spdlog::error("Stdout:\n{}", hide_secrets(command, sanitize_utf8(result.out)));
  spdlog::error("Stderr:\n{}", hide_secrets(command, sanitize_utf8(result.err)));
  return false;
}

} // namespace ostrell::archive
