/*
 * Turns the program's arguments into one Invocation or throws UsageError with the reason.
 * parse_command_line() settles help, the menu and the version first, then looks up the command and
 * walks its options, moving its index past the values that names_after() and one_after() take.
 * Options may come in any order, so rules between them wait for check_whole(), which runs once
 * after the loop. time_key() and duration_of() only answer with nothing for a bad value; the
 * parser words the error.
 */
#include "command_line.hpp"

#include "archive/store.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <regex>

namespace ostrell {

namespace {

using Kind = Invocation::Kind;

// The words have to match exactly. Menu, help and version are absent because no command word leads
// to them: they come from empty arguments, --help or -h, and --version.
const std::map<std::string, Kind> commands{
    {"backup", Kind::backup}, {"restore", Kind::restore}, {"list", Kind::list},
    {"prune", Kind::prune},   {"status", Kind::status}, {"check", Kind::check},
    {"recover", Kind::recover}};

// A lone "-" and an empty text count as values. Any other text that starts with "-" counts as an
// option, so it cannot be a value, not even as "--folder=-x".
bool is_option(const std::string& arg)
{
  return arg.size() > 1 && arg[0] == '-';
}

// The names that follow an option, up to the next option; at least one.
std::vector<std::string> names_after(const std::vector<std::string>& args, size_t& i, const std::string& option)
{
  std::vector<std::string> names;
  // Leaves i on the last name taken, so that the caller's ++i reaches the next option. For "backup
  // --stack a b --dry-run" it enters with i at 1, takes a and b, and leaves i at 3.
  while (i + 1 < args.size() && !is_option(args[i + 1])) {
    names.push_back(args[++i]);
  }
  if (names.empty()) {
    throw UsageError(fmt::format("{} needs a name", option));
  }
  return names;
}

// Takes all the names that follow before counting them, so "--folder a b" is refused as two values
// instead of b being reported as an unexpected argument.
std::string one_after(const std::vector<std::string>& args, size_t& i, const std::string& option)
{
  const auto names = names_after(args, i, option);
  if (names.size() != 1) {
    throw UsageError(fmt::format("{} takes one value, got {}", option, names.size()));
  }
  return names.front();
}

// `command` is the form named in the message, such as "restore --volume", and not always the bare
// command word.
void refuse_unless(bool allowed, const std::string& option, const std::string& command)
{
  if (!allowed) {
    throw UsageError(fmt::format("{} does not go with '{}'", option, command));
  }
}

// True when the digits of a time key YYYYMMDD_HHMMSS name a day that exists (February 29th
// only in a leap year) and a time from 00:00:00 to 23:59:59.
bool real_time(const std::string& key)
{
  // Relies on the key's shape having been matched already: fixed places, digits only, and the "_"
  // at place 8 skipped. "20230229_120000" fails on the date, "20240229_120000" passes, and a
  // seconds value of 60 is refused.
  const auto number = [&](size_t at, size_t count) { return std::stoi(key.substr(at, count)); };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  return date.ok() && number(9, 2) < 24 && number(11, 2) < 60 && number(13, 2) < 60;
}

void check_whole(const Invocation& invocation)
{
  switch (invocation.kind) {
  case Kind::backup: {
    // Adds three truths as 0 or 1, so only exactly one way passes: "--stack a --volume v" gives 2
    // and a bare "backup" gives 0, and both are refused.
    const int ways = !invocation.stacks.empty() + invocation.all_stacks + !invocation.volumes.empty();
    if (ways != 1) {
      throw UsageError("backup needs one of --stack NAME..., --all-stacks or --volume NAME...");
    }
    refuse_unless(!invocation.folder || !invocation.volumes.empty(), "--folder", "backup --stack");
    // When this refuses, all_stacks is false and exactly one way was given, so the volumes alone
    // tell which form to name.
    refuse_unless(invocation.excluded_stacks.empty() || invocation.all_stacks, "--exclude-stack",
                  invocation.volumes.empty() ? "backup --stack" : "backup --volume");
    // A keep of 0 can be read as "not given" here, because the parser has already refused "--keep
    // 0" for a backup.
    refuse_unless(invocation.keep == 0 || invocation.volumes.empty(), "--keep", "backup --volume");
    break;
  }
  case Kind::restore:
    // Equal means both empty or both filled, so one comparison refuses neither and both.
    if (invocation.stacks.empty() == invocation.volumes.empty()) {
      throw UsageError("restore needs one of --stack NAME... or --volume NAME");
    }
    if (invocation.volumes.size() > 1) {
      throw UsageError("restore --volume takes one volume");
    }
    refuse_unless(!invocation.at || !invocation.stacks.empty(), "--at", "restore --volume");
    refuse_unless(!invocation.from || !invocation.volumes.empty(), "--from", "restore --stack");
    refuse_unless(!invocation.archive || !invocation.volumes.empty(), "--archive", "restore --stack");
    break;
  case Kind::status:
    if (invocation.forget && (!invocation.stacks.empty() || invocation.max_age)) {
      throw UsageError("status --forget NAME takes nothing more");
    }
    break;
  case Kind::prune:
    // Covers a missing --keep as well as "--keep 0", which the parser lets through for prune.
    if (invocation.keep == 0) {
      throw UsageError("prune needs --keep N with N of at least 1");
    }
    break;
  default:
    break;
  }
}

} // namespace

std::optional<std::string> time_key(const std::string& text)
{
  static const std::regex key(R"((\d{8})_(\d{6}))");
  static const std::regex dashed(R"((\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?)");
  static const std::regex day(R"(\d{8})");
  std::smatch m;
  std::string found;
  if (std::regex_match(text, key)) {
    found = text;
  } else if (std::regex_match(text, day)) {
    found = text + "_235959";
  } else if (std::regex_match(text, m, dashed)) {
    const std::string date = m[1].str() + m[2].str() + m[3].str();
    // A time without seconds gets 59, the end of the minute it names, as a day alone gets 235959:
    // "2024-05-01 13:30" becomes "20240501_133059".
    found = m[4].matched ? date + "_" + m[4].str() + m[5].str() + (m[6].matched ? m[6].str() : "59") : date + "_235959";
  }
  // One test for every form: a text that matched none is still empty, and real_time() is called
  // only on a complete key.
  if (found.empty() || !real_time(found)) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::chrono::seconds> duration_of(const std::string& text)
{
  // Seven digits at most keep both the conversion and the product in range: 9999999d is
  // 863999913600 seconds, which fits a long long.
  static const std::regex form(R"((\d{1,7})([smhd]?))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) {
    return std::nullopt;
  }
  const long long count = std::stoll(m[1].str());
  // The unit's group takes part in the match even when it is empty, so its length decides; no unit
  // means seconds. "90m" gives 90 * 60 = 5400.
  const char unit = m[2].matched && m[2].length() == 1 ? m[2].str()[0] : 's';
  const long long scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 1;
  if (count == 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(count * scale);
}

Invocation parse_command_line(const std::vector<std::string>& args)
{
  Invocation invocation;
  // Looked for in every place before anything is judged, so help is shown even when the rest of
  // the line is wrong.
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      invocation.kind = Kind::help;
      return invocation;
    }
  }
  if (args.empty()) {
    return invocation;
  }
  if (args.front() == "--version") {
    if (args.size() > 1) {
      throw UsageError("--version takes nothing more");
    }
    invocation.kind = Kind::version;
    return invocation;
  }
  const auto command = commands.find(args.front());
  if (command == commands.end()) {
    throw UsageError(is_option(args.front()) ? fmt::format("unknown option '{}'", args.front())
                                             : fmt::format("unknown command '{}'", args.front()));
  }
  invocation.kind = command->second;
  const std::string& name = args.front();
  const bool backup = invocation.kind == Kind::backup;
  const bool restore = invocation.kind == Kind::restore;
  for (size_t i = 1; i < args.size(); ++i) {
    // "--option=value" is the same as "--option value".
    std::vector<std::string> split;
    std::string option = args[i];
    // Only the first "=" divides, so "--folder=a=b" has the value "a=b".
    if (const auto eq = option.find('='); is_option(option) && eq != std::string::npos) {
      // Rebuilds the arguments up to this one with option and value as two entries, so the same
      // helpers can read both spellings. The copy ends at the value: in "--stack=a b" the b is not
      // taken as a second name but refused on the next turn.
      split = {args.begin(), args.begin() + static_cast<long>(i)};
      split.push_back(option.substr(0, eq));
      split.push_back(option.substr(eq + 1));
      option = option.substr(0, eq);
    }
    const std::vector<std::string>& from = split.empty() ? args : split;
    size_t at = i;
    if (option == "--stack" && (backup || restore || invocation.kind == Kind::list || invocation.kind == Kind::status)) {
      const auto names = names_after(from, at, option);
      invocation.stacks.insert(invocation.stacks.end(), names.begin(), names.end());
    } else if (option == "--all-stacks" && backup && split.empty()) {
      invocation.all_stacks = true;
    } else if (option == "--exclude-stack" && backup) {
      invocation.excluded_stacks.push_back(one_after(from, at, option));
      if (!archive::valid_name(invocation.excluded_stacks.back())) {
        throw UsageError(fmt::format("--exclude-stack '{}' is not a stack name",
                                     printable(invocation.excluded_stacks.back())));
      }
    } else if (option == "--volume" && (backup || restore)) {
      const auto names = names_after(from, at, option);
      invocation.volumes.insert(invocation.volumes.end(), names.begin(), names.end());
    } else if (option == "--folder" && backup) {
      invocation.folder = one_after(from, at, option);
    } else if (option == "--at" && restore) {
      // The forms it takes, not the value again: they say how to write it.
      invocation.at = time_key(one_after(from, at, option));
      if (!invocation.at) {
        throw UsageError(
            "--at takes a real time: YYYYMMDD_HHMMSS, YYYYMMDD, \"YYYY-MM-DD\" or \"YYYY-MM-DD HH:MM[:SS]\"");
      }
    } else if (option == "--from" && restore) {
      invocation.from = one_after(from, at, option);
    } else if ((option == "--from-remote" && restore) ||
               (option == "--remote" && (invocation.kind == Kind::list || invocation.kind == Kind::prune))) {
      invocation.remote = one_after(from, at, option);
      // An empty value can get this far, as in "--remote=", since names_after() counts an empty
      // text as a name.
      if (invocation.remote->empty()) {
        throw UsageError(fmt::format("{} needs a remote: NAME or NAME:path", option));
      }
    } else if (option == "--archive" && restore) {
      invocation.archive = one_after(from, at, option);
    } else if (option == "--node" && restore) {
      invocation.node = one_after(from, at, option);
    } else if (option == "--yes" && restore && split.empty()) {
      invocation.yes = true;
    } else if (option == "--merge" && restore && split.empty()) {
      invocation.merge = true;
    } else if (option == "--keep" && (invocation.kind == Kind::prune || backup)) {
      const std::string value = one_after(from, at, option);
      // Tested before std::stoul, which would accept signs and leading blanks and throw on other
      // text; six digits keep the number within unsigned.
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(fmt::format("--keep '{}' is not a number", value));
      }
      invocation.keep = static_cast<unsigned>(std::stoul(value));
      // Refused at once, because 0 in the Invocation means that no pruning was asked for.
      if (backup && invocation.keep == 0) {
        throw UsageError("backup --keep needs N of at least 1");
      }
    } else if (option == "--max-age" && invocation.kind == Kind::status) {
      const std::string value = one_after(from, at, option);
      invocation.max_age = duration_of(value);
      if (!invocation.max_age) {
        throw UsageError(fmt::format("--max-age '{}' is not a duration: a number with s, m, h or d after it", value));
      }
    } else if (option == "--forget" && invocation.kind == Kind::status) {
      invocation.forget = one_after(from, at, option);
      if (invocation.forget->empty()) {
        throw UsageError("--forget needs a name: STACK or STACK/VOLUME");
      }
    } else if (option == "--dry-run" && (invocation.kind == Kind::prune || backup) && split.empty()) {
      invocation.dry_run = true;
    } else if (is_option(option)) {
      // Also reached by an option that belongs to another command, such as --merge with backup,
      // which is why the message names the command.
      throw UsageError(fmt::format("unknown option '{}' for '{}'", option, name));
    } else {
      throw UsageError(fmt::format("unexpected argument '{}' for '{}'", option, name));
    }
    // With "--option=value" the value was the same argument: nothing more to skip.
    i = split.empty() ? at : i;
  }
  check_whole(invocation);
  return invocation;
}

} // namespace ostrell
