/*
 * Measures volumes, words a plan of what a backup or restore will do, and gets the operator's
 * consent to it. Sizes come from walking a volume's folder on this host, so a volume on another
 * node or one not fully readable has no size rather than a wrong one. print_plan() both prints the
 * plan and returns it as text, the form in which the two consent functions take a plan for their
 * dialogs.
 */
#include "flows/plan.hpp"

#include "archive/store.hpp"
#include "engine/volumes.hpp"
#include "terminal/dialog.hpp"
#include "terminal/tty.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace ostrell::flows {

namespace {

// The bytes (and the room) of every regular file below `path` and the number of entries, or
// nothing when part of it cannot be read.
std::optional<host::VolumeUsage> tree_usage(const std::string& path)
{
  std::error_code error;
  host::VolumeUsage usage;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, error);
  // A failed step ends the walk with `error` set, and the partial sums are then discarded below.
  // An empty folder gives zeros, not nothing.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    ++usage.entries;
    struct stat facts {};
    // lstat does not follow symbolic links, so a link's target is not counted. An entry that is
    // not a regular file, or whose lstat fails, adds to the entries but not to the bytes.
    if (::lstat(it->path().c_str(), &facts) == 0 && S_ISREG(facts.st_mode)) {
      const auto size = static_cast<std::uintmax_t>(facts.st_size);
      usage.bytes += size;
      // A hole takes no room: the allocated blocks where they are fewer than the size.
      usage.disk += std::min(size, static_cast<std::uintmax_t>(facts.st_blocks) * 512);
    }
  }
  if (error) {
    return std::nullopt;
  }
  return usage;
}

std::string scale_text(const engine::RecordedScale& scale)
{
  switch (scale.kind) {
  case engine::RecordedScale::Kind::replicas:
    return std::to_string(scale.replicas);
  case engine::RecordedScale::Kind::global:
    return "global";
  default:
    return "unknown";
  }
}

} // namespace

// Only the length is checked: "20240131-093000" becomes "2024-01-31 09:30:00", the character at
// index 8 being dropped. A key of another length comes back as it is.
std::string time_text(const std::string& key)
{
  if (key.size() != 15) {
    return key;
  }
  return fmt::format("{}-{}-{} {}:{}:{}", key.substr(0, 4), key.substr(4, 2), key.substr(6, 2), key.substr(9, 2),
                     key.substr(11, 2), key.substr(13, 2));
}

std::optional<host::VolumeUsage> volume_usage(const Run& run, const std::string& volume)
{
  if (run.site(volume).elsewhere()) {
    return std::nullopt; // another node's: this host does not hold it
  }
  const auto folder = engine::local_volume_folder(run.docker_client, archive::volume_of(volume));
  return folder ? tree_usage(*folder) : std::nullopt;
}

std::optional<std::uintmax_t> volume_bytes(const Run& run, const std::string& volume)
{
  const auto usage = volume_usage(run, volume);
  return usage ? std::optional(usage->bytes) : std::nullopt;
}

std::string size_text(std::optional<std::uintmax_t> bytes)
{
  return bytes ? human_size(*bytes) : "size unknown";
}

std::string volume_size_text(const Run& run, const std::string& volume)
{
  return size_text(volume_bytes(run, volume));
}

std::string print_plan(const Run& run, const std::string& subject, const std::vector<ServiceScale>& services,
                       const std::vector<VolumeStep>& volumes, const std::string& folder)
{
  std::string text;
  // Each line goes to the terminal and into `text`, joined by line breaks with none at the end.
  const auto say = [&text](const std::string& line) {
    terminal::say(line);
    text += (text.empty() ? "" : "\n") + line;
  };
  std::string stopped, running;
  for (const auto& [service, scale] : services) {
    // Only services with a replica count are listed as stopped; global ones and those of unknown
    // scale stay running.
    std::string& list = scale.kind == engine::RecordedScale::Kind::replicas ? stopped : running;
    list += (list.empty() ? "" : ", ") + service + " (" + scale_text(scale) + ")";
  }
  say("Plan for " + subject + ":");
  say("  services to stop: " + (stopped.empty() ? std::string("none") : stopped));
  if (!running.empty()) {
    say("  left running: " + running);
  }
  for (const auto& step : volumes) {
    const std::string node = run.site(step.volume).where;
    // Without a size in the step, the volume's whole tree is walked here, which can take time on a
    // large one.
    say(fmt::format("  {}{} ({}): {}", step.volume, node.empty() ? "" : " on " + node,
                    step.size ? *step.size : volume_size_text(run, step.volume), step.action));
    for (const auto& note : step.notes) {
      say(note);
    }
  }
  std::error_code error;
  const auto space = fs::space(folder, error);
  say(fmt::format("  folder: {} ({})", folder,
                            error ? "free space unknown" : human_size(space.available) + " free"));
  return text;
}

bool go_ahead(const Answers& answers, const std::string& title, const std::string& plan, const std::string& question,
              bool restore)
{
  if (restore) {
    return answers.yes || terminal::confirm(title, plan, question, false);
  }
  // A backup asks only when started from the menu with full-screen dialogs; `answers.yes` plays no
  // part here.
  if (!answers.from_menu || !terminal::full_screen_dialogs()) {
    return true;
  }
  return terminal::confirm(title, plan, question, true);
}

// The result has three states: nothing means do not restore, true means merge, false means
// replace. Callers must test whether it holds a value before reading it, as a held false is still
// consent.
std::optional<bool> restore_go_ahead(const Answers& answers, const std::string& title, const std::string& plan,
                                     const std::string& question)
{
  if (answers.yes) {
    return answers.merge;
  }
  if (!answers.from_menu) {
    return terminal::confirm(title, plan, question, false) ? std::optional(answers.merge) : std::nullopt;
  }
  // From the menu the dialog's choice decides between replace and merge, and `answers.merge` is
  // not read.
  switch (terminal::confirm_restore(title, plan, question)) {
  case terminal::RestoreChoice::replace:
    return false;
  case terminal::RestoreChoice::merge:
    return true;
  default:
    return std::nullopt;
  }
}

} // namespace ostrell::flows
