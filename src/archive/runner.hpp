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

// A helper as values: its image, its mounts, what the container runs, and whether it reads its
// standard input. Every helper of the run is one; a host runs it (`docker run`, or a job).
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
  bool operator==(const HelperCall&) const = default;
};

// docker run --rm [--init] [-i] -v {source}:{target}[:ro]... {image} {args...}: the call as
// this engine runs it, shown and logged.
CommandLine render(const HelperCall& call);

// The password option zip and unzip read from their environment ("-P{password}", quoted when
// it holds white space), or nothing for a password they cannot read back exactly from there
// (white space together with '"' or '\\': their parser would have to unescape it).
std::optional<std::string> zip_password_option(const std::string& password);

// Whether zip_password_option() can give the password `secret`.
bool zip_password_usable(const Secret& secret);

// What a helper `call` reads on its standard input: zip's password option made from `secret`
// for one that reads it (HelperCall::input), else nothing. Throws Error when the password is
// one zip_password_option() cannot give.
std::optional<std::string> call_input(const HelperCall& call, const Secret* secret);

// Why zip_password_option() gives nothing, to follow "The " or "the ".
inline constexpr const char* UNUSABLE_ZIP_PASSWORD =
    "zip password from Vault holds white space together with a '\"' or '\\': zip and unzip cannot be given it "
    "outside its argument list, where every local user could read it";

// The shown form: every argument that follows "-P" replaced by MASK, and a script of more
// than one line (after "sh -c") replaced by "<{name} script>".
CommandLine mask_command(const CommandLine& command);

// The arguments separated by single spaces; one that a shell would split or expand is put in
// single quotes.
std::string joined_form(const CommandLine& command);

// "['a', 'b', ...]".
std::string list_form(const CommandLine& command);

// The end of a helper's output as the log keeps it: the last `lines` lines, and of those at
// most the last `bytes` bytes.
std::string output_tail(const std::string& text, size_t lines = 20, size_t bytes = 8192);

// Called about once a second while a helper runs, with the time since it started.
using Tick = std::function<void(std::chrono::seconds elapsed)>;

// How a command line is really run, beyond what is shown and logged: the engine's options
// right after "docker", and options of `docker run` (the run's label) right after "run".
struct Execution {
  std::vector<std::string> engine_flags;
  std::vector<std::string> run_options;
  std::optional<std::string> input; // written to its standard input (else it reads nothing)
  const Secret* secret = nullptr;   // the run's password: masked wherever its output is logged
  bool after_interrupt = false;     // a clean-up: an interrupt is not passed on to it
  std::function<void()> on_end;     // called once it has ended, before its outcome is logged
  std::string* output = nullptr;    // receives its standard output, when given
  std::string log_folder = {};      // where a long failed output is kept whole; empty: /tmp
};

// Logs how a helper ended as run_command() does (success; interrupted; could not start, for
// status 125; a failure with the ends of both outputs) and passes its standard output to
// `execution.output`; true for status 0.
bool report_outcome(const CommandLine& command, const std::string& action_name, const ProcessResult& result,
                    const Execution& execution, bool interrupted);


// The argument list that runs `command` under `execution`.
CommandLine executed_form(const CommandLine& command, const Execution& execution);

// Runs the command line (in its executed form) to its end with both streams captured, logs
// the masked command as shown and the outcome (a long failed output's end, the whole of it in
// a file in `execution.log_folder`), and returns true for exit status 0. A missing
// `docker` logs an ERROR and returns false; other failures to start or wait throw Error.
bool run_command(const CommandLine& command, const std::string& action_name, const Tick& tick = {},
                 const Execution& execution = {});

} // namespace ostrell::archive
