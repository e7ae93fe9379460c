// The helper-container command lines, their masked forms, and the runner that executes them.
#pragma once

#include "util/process.hpp"
#include "util/secret.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::archive {

// An argument list whose first element is "docker"; passed to the program without a shell.
using CommandLine = std::vector<std::string>;

// What stands for the password in every shown or logged command line.
inline constexpr const char* MASK = Secret::MASKED;

// A helper as values: image, mounts, what the container runs, whether it reads its input; a host runs it.
struct HelperCall {
  struct Mount {
    std::string source; // a volume's name, or a host path (absolute) for a bind
    std::string target;
    bool read_only = false;
    bool operator==(const Mount&) const = default;
  };
  std::vector<Mount> mounts;
  std::string image;
  std::vector<std::string> args; // what the container runs
  bool input = false;            // it reads its standard input (-i): the password's way in
  bool init = true;              // the engine's init is process 1 (--init): an interrupt reaches the program
  bool identity = false;         // it reads the age identity on its input (-i), after the password when `input`
  bool operator==(const HelperCall&) const = default;
};

// docker run --rm [--init] [-i] -v {source}:{target}[:ro]... {image} {args...}, as shown and logged.
CommandLine render(const HelperCall& call);

// The "-P{password}" option zip and unzip read from their environment (quoted when it holds white space), or
// nothing for one they cannot read back exactly (white space together with '"' or '\\').
std::optional<std::string> zip_password_option(const std::string& password);

// Whether zip_password_option() can give the password `secret`.
bool zip_password_usable(const Secret& secret);

// What `call` reads on its input: zip's password option from `secret` when HelperCall::input, the age identity when
// HelperCall::identity, both as "{length}\n{option}{identity}", else nothing; throws Error for a password
// zip_password_option() cannot give or an identity that is needed and not given.
std::optional<std::string> call_input(const HelperCall& call, const Secret* secret, const Secret* identity = nullptr);

// What an encrypted archive's restore without an identity says, to follow "the ".
inline constexpr const char* NO_AGE_IDENTITY =
    "archive is encrypted with age, and no identity opens it here: give it in the field age_identity of the Vault "
    "secret, or in the file OSTRELL_AGE_IDENTITY_FILE names";

// Why zip_password_option() gives nothing, to follow "The " or "the ".
inline constexpr const char* UNUSABLE_ZIP_PASSWORD =
    "zip password from Vault holds white space together with a '\"' or '\\': zip and unzip cannot be given it "
    "outside its argument list, where every local user could read it";

// The shown form: every argument after "-P" replaced by MASK, a script of several lines by "<{name} script>".
CommandLine mask_command(const CommandLine& command);

// The arguments joined by single spaces, each that a shell would split or expand in single quotes.
std::string joined_form(const CommandLine& command);

// "['a', 'b', ...]".
std::string list_form(const CommandLine& command);

// The end of a helper's output as the log keeps it: the last `lines` lines, at most their last `bytes` bytes.
std::string output_tail(const std::string& text, size_t lines = 20, size_t bytes = 8192);

// Called about once a second while a helper runs, with the time since it started.
using Tick = std::function<void(std::chrono::seconds elapsed)>;

// How a command line is really run beyond its shown form: engine options after "docker", run options after "run".
struct Execution {
  std::vector<std::string> engine_flags;
  std::vector<std::string> run_options;
  std::optional<std::string> input; // written to its standard input (else it reads nothing)
  const Secret* secret = nullptr;   // the run's password: masked wherever its output is logged
  bool after_interrupt = false;     // a clean-up: an interrupt is not passed on to it
  std::function<void()> on_end;     // called once it has ended, before its outcome is logged
  std::string* output = nullptr;    // receives its standard output, when given
  std::string log_folder = {};      // where a long failed output is kept whole; empty: /tmp
  const Secret* identity = nullptr; // the age identity that opens encrypted archives, when the run has one
};

// Logs a helper's outcome as run_command() does, its standard output into `execution.output`; true for status 0.
bool report_outcome(const CommandLine& command, const std::string& action_name, const ProcessResult& result,
                    const Execution& execution, bool interrupted);

// The argument list that runs `command` under `execution`.
CommandLine executed_form(const CommandLine& command, const Execution& execution);

// Runs the command in its executed form, logs it masked and its outcome (a long failed output whole in a file in
// `execution.log_folder`); true for status 0. A missing `docker` logs an ERROR, false; other failures throw Error.
bool run_command(const CommandLine& command, const std::string& action_name, const Tick& tick = {},
                 const Execution& execution = {});

} // namespace ostrell::archive
