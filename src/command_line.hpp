// The command line: no arguments opens the action menu; a command runs one action by names.
#pragma once

#include "util/errors.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrell {

// What the command line asks for.
struct Invocation {
  enum class Kind { menu, help, version, backup, restore, list, prune, status, check, recover };
  Kind kind = Kind::menu;
  std::vector<std::string> stacks;    // --stack NAME... (backup, restore, list, status)
  bool all_stacks = false;            // backup --all-stacks
  std::vector<std::string> excluded_stacks; // backup --all-stacks --exclude-stack NAME (repeatable)
  std::vector<std::string> volumes;   // --volume NAME... (backup); one NAME (restore)
  std::optional<std::string> folder;  // backup --folder NAME
  std::optional<std::string> at;      // restore --at TIME, as a time key YYYYMMDD_HHMMSS
  std::optional<std::string> from;    // restore --from FOLDER (the volume's application folder)
  std::optional<std::string> archive; // restore --archive FILE (a file name in the volume's folder)
  bool yes = false;                   // restore --yes: the confirmation answered
  bool merge = false;                 // restore --merge: the archive laid over the content
  std::optional<std::string> node;    // restore --node NODE (a host name or node id, as given): where a volume on
                                      // no node, or a stack that is not deployed, is made
  std::optional<std::string> remote;  // restore --from-remote REMOTE, list and prune --remote REMOTE (as given)
  unsigned keep = 0;                  // prune --keep N; backup --keep N (0: no pruning)
  std::optional<std::chrono::seconds> max_age; // status --max-age DURATION
  std::optional<std::string> forget;  // status --forget NAME: a stack's record, or STACK/VOLUME a volume's
  bool dry_run = false;               // prune --dry-run, backup --dry-run (stacks)
};

// The --help text (src/usage.txt, also the manual page's source): synopsis and one entry per form and option.
extern const char* const USAGE;

// Parses the arguments after the program's name; throws UsageError naming what is wrong.
Invocation parse_command_line(const std::vector<std::string>& args);

// A --max-age value: a whole number with "s", "m", "h" or "d" (seconds without); nothing for anything else or 0.
std::optional<std::chrono::seconds> duration_of(const std::string& text);

// The time key of an --at value: "YYYYMMDD_HHMMSS", "YYYY-MM-DD[ T]HH:MM[:SS]" or a day alone ("YYYY-MM-DD",
// "YYYYMMDD": its last second); nothing for anything else or a day or time that does not exist.
std::optional<std::string> time_key(const std::string& text);

} // namespace ostrell
