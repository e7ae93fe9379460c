#include "archive/runner.hpp"

#include "archive/store.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace ostrell::archive {

namespace {

using Mount = HelperCall::Mount;

std::string secret_text(const Execution& execution)
{
  return execution.secret ? execution.secret->reveal() : std::string();
}

// The output with every secret masked, should a helper ever echo one: the run's own and
// what follows "-P" in the command line.
std::string hide_secrets(const CommandLine& command, const std::string& run_secret, std::string text)
{
  std::vector<std::string> secrets;
  // An empty secret must not get into the list: find("") matches at every position, so the masking
  // loop would insert masks without end.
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

// Walks back from the end one line feed at a time, then moves the start forward if more than
// `bytes` would remain, so both limits hold and the result may begin inside a line. With
// "a\nb\nc\n" and 2 lines, the feeds at 3 and 1 are found and start ends at 2, giving "b\nc\n"; a
// limit of 3 bytes would move it to 3. An empty text gives an empty tail.
std::string output_tail(const std::string& text, size_t lines, size_t bytes)
{
  size_t start = text.size();
  // A final line feed ends the last line; it does not begin another.
  size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  for (size_t seen = 0; seen < lines && start > 0; ++seen) {
    // With end at 0 nothing is left to search, and end - 1 would wrap round to the largest size_t
    // and search the whole text again.
    const auto feed = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    start = feed == std::string::npos ? 0 : feed + 1;
    end = feed == std::string::npos ? 0 : feed;
  }
  start = std::max(start, text.size() > bytes ? text.size() - bytes : 0);
  return text.substr(start);
}

// Gives the form in which zip and unzip can read the password from their options, or nullopt when
// there is none. "abc" becomes -Pabc, "a b" becomes "-Pa b" with the quotes included, and a
// password with both white space and a quote or backslash gives nullopt, which the caller has to
// handle.
std::optional<std::string> zip_password_option(const std::string& password)
{
  // zip and unzip split their environment options at white space and unescape a quoted one
  // with an overlapping strcpy(), which garbles longer values: a value is either one word
  // passed as it stands, or quoted with nothing to unescape.
  const bool spaced = password.find_first_of(" \t\n\v\f\r") != std::string::npos;
  // Without white space even a quote or backslash can stay as it is: the word begins with -P, not
  // with a quote, so it is not read as a quoted one.
  if (!spaced) {
    return "-P" + password;
  }
  if (password.find_first_of("\"\\") == std::string::npos) {
    return "\"-P" + password + "\"";
  }
  return std::nullopt;
}

bool zip_password_usable(const Secret& secret)
{
  return zip_password_option(secret.reveal()).has_value();
}

std::optional<std::string> call_input(const HelperCall& call, const Secret* secret, const Secret* identity)
{
  if (call.identity && (!identity || identity->reveal().empty())) {
    throw Error(std::string("the ") + NO_AGE_IDENTITY);
  }
  if (!call.input) {
    return call.identity ? std::optional<std::string>(identity->reveal()) : std::nullopt;
  }
  auto option = zip_password_option(secret ? secret->reveal() : std::string());
  if (!option) {
    throw Error(std::string("the ") + UNUSABLE_ZIP_PASSWORD);
  }
  if (call.identity) {
    // The scripts read the option's length first, then the option, then the identity to its end.
    return std::to_string(option->size()) + "\n" + *option + identity->reveal();
  }
  return option;
}

// Makes the copy meant for logs; the command that runs is left as it is. The tests read `command`
// and not `masked`, so a replacement already made cannot affect the next word. A script of several
// lines shrinks to its $0, as in "<restore script>", while a one-line script such as the probe's
// stays readable.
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

// Joins the arguments as a shell would read them. A word with other characters than the plain ones
// goes into single quotes, and a quote inside it closes, escapes and reopens them: it's becomes
// 'it'\''s'. An empty argument becomes '', so it stays visible and the next word still gets its
// space.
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

// A form for reading, not for a shell: {"docker", "run"} gives ['docker', 'run'], and an empty
// command gives [].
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
  // The run options go in first, while "run" is still at index 1; the engine flags, put in before
  // it, would shift it. For example, "docker run IMAGE" with the flags "-H U" and the option
  // "--label=L" becomes "docker -H U run --label=L IMAGE".
  if (argv.size() >= 2 && argv[1] == "run") {
    argv.insert(argv.begin() + 2, execution.run_options.begin(), execution.run_options.end());
  }
  if (!argv.empty()) {
    argv.insert(argv.begin() + 1, execution.engine_flags.begin(), execution.engine_flags.end());
  }
  return argv;
}

// Returns true only for exit status 0. The logged command is the builder's own, without the engine
// flags and run options that executed_form() adds.
bool run_command(const CommandLine& command, const std::string& action_name, const Tick& tick,
                 const Execution& execution)
{
  spdlog::info("Executing {} command: {}", action_name, joined_form(mask_command(command)));
  ProcessOptions options;
  // A command marked after_interrupt is work done once the operator has already interrupted the
  // run, so that interrupt must neither be passed on to it nor, below, be taken as the reason it
  // failed.
  options.forward_interrupt = !execution.after_interrupt;
  options.input = execution.input;
  if (tick) {
    const auto started = std::chrono::steady_clock::now();
    // `tick` is held by reference, which works because the options do not outlive this call; the
    // start time is copied. The callback receives whole seconds since the start.
    options.on_tick = [&tick, started] {
      tick(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started));
    };
  }
  ProcessResult result;
  try {
    result = run_process(executed_form(command, execution), options);
  } catch (const CommandNotFound&) {
    // on_end runs on this path as well as after a finished process, and before the outcome is
    // logged, so the caller's clean-up does not depend on whether docker was found.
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
                  printable_lines(hide_secrets(command, secret_text(execution), sanitize_utf8(result.err))));
    return false;
  }
  spdlog::error("{} failed with error code {}.", action_name, result.status);
  const std::string out = hide_secrets(command, secret_text(execution), sanitize_utf8(result.out));
  const std::string err = hide_secrets(command, secret_text(execution), sanitize_utf8(result.err));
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
  if (call.input || call.identity) {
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
