/*
 * Keeps the latest outcome of each action on a stack or volume, and turns it into JSON and
 * Prometheus text. A Journal collects attempts as they run: begin() hands out a number that end()
 * and drop() take, and attempts() returns the results in the form enter() merges into a
 * StatusBook. The book is saved by write_status() and loaded again by read_status(), through
 * status_json() and parse_status(), which must agree on the field names.
 */
#include "archive/status.hpp"

#include "util/errors.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ostrell::archive {

namespace {

using Json = nlohmann::json;

// The reverse of result_name(); a word it does not know counts as failed, so an odd record never
// reads as a success.
Result result_of(const std::string& name)
{
  return name == "ok" ? Result::ok : name == "interrupted" ? Result::interrupted : Result::failed;
}

// A label value as the text format writes it.
std::string escaped(const std::string& value)
{
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Whole values print without decimals and others with three: 12 gives "12", 2.5 gives "2.500". The
// bound of 1e15 keeps huge values and infinity away from the integer cast, which could not hold
// them.
std::string number(double value)
{
  return std::floor(value) == value && std::fabs(value) < 1e15 ? fmt::format("{}", static_cast<std::int64_t>(value))
                                                                : fmt::format("{:.3f}", value);
}

} // namespace

const char* result_name(Result result)
{
  switch (result) {
  case Result::ok:
    return "ok";
  case Result::interrupted:
    return "interrupted";
  case Result::failed:
    break;
  }
  return "failed";
}

// Merges one attempt into its entry, creating the entry at first sight. The last attempt's time,
// result and duration are overwritten each time, but a failure leaves last_success, run and bytes
// as the last success set them.
void enter(StatusBook& book, const Attempt& attempt)
{
  StatusEntry& entry = book[{attempt.action, attempt.stack, attempt.volume, attempt.remote}];
  entry.last_attempt = attempt.began;
  entry.result = attempt.result;
  entry.seconds = attempt.seconds;
  if (attempt.result == Result::ok) {
    // The run's epoch wins over the attempt's start: with began 1000 and run_epoch 1005,
    // last_success is 1005 while last_attempt stays 1000.
    entry.last_success = attempt.run_epoch.value_or(attempt.began);
    // A success without an epoch clears the run, so that an older run is not shown beside a newer
    // last_success.
    entry.run = attempt.run_epoch ? attempt.run : std::nullopt;
    if (attempt.bytes) {
      entry.bytes = attempt.bytes;
    }
  }
  // Outside the success test on purpose of the data: a failed attempt can have a downtime too, and
  // an attempt without one keeps the earlier figure.
  if (attempt.downtime) {
    entry.downtime = attempt.downtime;
  }
}

// Erases by name across every action and remote, and returns the erased keys. "web" takes all
// entries of the stack, "web/data" only those of its volume data. The split is at the first slash,
// so "a/b/c" means volume "b/c" of stack "a".
std::vector<StatusKey> forget(StatusBook& book, const std::string& name)
{
  const auto slash = name.find('/');
  const std::string stack = name.substr(0, slash);
  const std::optional<std::string> volume =
      slash == std::string::npos ? std::nullopt : std::optional<std::string>(name.substr(slash + 1));
  std::vector<StatusKey> removed;
  for (auto it = book.begin(); it != book.end();) {
    // The last condition makes "web/" match nothing; without it the empty volume would match the
    // entries of the stack as a whole.
    if (it->first.stack == stack && (!volume || it->first.volume == *volume) && !(volume && volume->empty())) {
      removed.push_back(it->first);
      it = book.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

// For example "backup of web/data", or "offsite of stack web to r1" when the volume is empty and
// the remote is r1.
std::string describe(const StatusKey& key)
{
  std::string text = key.action + " of " + (key.volume.empty() ? "stack " + key.stack : key.stack + "/" + key.volume);
  if (!key.remote.empty()) {
    text += " to " + key.remote;
  }
  return text;
}

// Values that are not set are left out rather than written as null, because parse_status() takes a
// field's presence to mean it has a value.
std::string status_json(const StatusBook& book)
{
  Json entries = Json::array();
  for (const auto& [key, entry] : book) {
    Json item{{"action", key.action},         {"stack", key.stack},
              {"volume", key.volume},         {"last_attempt", entry.last_attempt},
              {"result", result_name(entry.result)}, {"seconds", entry.seconds}};
    if (!key.remote.empty()) {
      item["remote"] = key.remote;
    }
    if (entry.last_success) {
      item["last_success"] = *entry.last_success;
    }
    if (entry.bytes) {
      item["bytes"] = *entry.bytes;
    }
    if (entry.downtime) {
      item["downtime"] = *entry.downtime;
    }
    if (entry.run) {
      item["run"] = *entry.run;
    }
    entries.push_back(std::move(item));
  }
  return Json{{"entries", entries}}.dump(1) + "\n";
}

// Action, stack, last_attempt and result are required; the rest may be absent. When two items
// share a key the later one wins, and a JSON error of syntax, type or missing field rejects the
// whole record with an Error.
StatusBook parse_status(const std::string& text)
{
  StatusBook book;
  try {
    const Json record = Json::parse(text);
    for (const auto& item : record.at("entries")) {
      StatusEntry entry;
      entry.last_attempt = item.at("last_attempt").get<std::int64_t>();
      entry.result = result_of(item.at("result").get<std::string>());
      entry.seconds = item.value("seconds", 0.0);
      // The const operator[] must not be used on a missing key, so contains() has to come first
      // here and below.
      if (item.contains("last_success")) {
        entry.last_success = item["last_success"].get<std::int64_t>();
      }
      if (item.contains("bytes")) {
        entry.bytes = item["bytes"].get<std::uintmax_t>();
      }
      if (item.contains("downtime")) {
        entry.downtime = item["downtime"].get<double>();
      }
      if (item.contains("run")) {
        entry.run = item["run"].get<std::string>();
      }
      book[{item.at("action").get<std::string>(), item.at("stack").get<std::string>(),
            item.value("volume", std::string()), item.value("remote", std::string())}] = entry;
    }
  } catch (const Json::exception& e) {
    throw Error(fmt::format("the status record is damaged: {}", e.what()));
  }
  return book;
}

// The metric and action loops are outside the entry loop, so all samples of one metric stand
// together under a single HELP and TYPE header. Entries whose action is not one of the three
// listed are not exported.
std::string prometheus_text(const StatusBook& book, std::optional<std::size_t> services_held)
{
  struct Metric {
    const char* name;
    const char* help;
  };
  const Metric metrics[] = {
      {"last_attempt_timestamp_seconds", "When the last attempt began."},
      {"last_success_timestamp_seconds", "When the last attempt that succeeded began."},
      {"success", "Whether the last attempt succeeded (1) or not (0)."},
      {"interrupted", "Whether the last attempt was interrupted (1) or not (0)."},
      {"duration_seconds", "How long the last attempt took."},
      {"archive_bytes", "The size of the archive of the last attempt that succeeded."},
      {"downtime_seconds", "How long the services of the stack were down in the last attempt that stopped them."},
  };
  std::string text;
  for (const auto& metric : metrics) {
    for (const char* action : {"backup", "restore", "offsite"}) {
      std::string lines;
      for (const auto& [key, entry] : book) {
        if (key.action != action) {
          continue;
        }
        const std::string name = metric.name;
        // Stays empty when the entry has no such figure; the sample is then skipped instead of
        // being reported as 0.
        std::optional<double> value;
        if (name == "last_attempt_timestamp_seconds") {
          value = static_cast<double>(entry.last_attempt);
        } else if (name == "last_success_timestamp_seconds" && entry.last_success) {
          value = static_cast<double>(*entry.last_success);
        } else if (name == "success") {
          value = entry.result == Result::ok ? 1 : 0;
        } else if (name == "interrupted") {
          value = entry.result == Result::interrupted ? 1 : 0;
        } else if (name == "duration_seconds") {
          value = entry.seconds;
        } else if (name == "archive_bytes" && entry.bytes) {
          value = static_cast<double>(*entry.bytes);
        } else if (name == "downtime_seconds" && entry.downtime) {
          value = *entry.downtime;
        }
        if (!value) {
          continue;
        }
        std::string labels = "stack=\"" + escaped(key.stack) + "\"";
        if (!key.volume.empty()) {
          labels += ",volume=\"" + escaped(key.volume) + "\"";
        }
        if (!key.remote.empty()) {
          labels += ",remote=\"" + escaped(key.remote) + "\"";
        }
        // Doubled braces print as single ones, giving for instance:
        // ostrell_backup_success{stack="web",volume="data"} 1
        lines += fmt::format("ostrell_{}_{}{{{}}} {}\n", action, name, labels, number(*value));
      }
      if (!lines.empty()) {
        text += fmt::format("# HELP ostrell_{}_{} {}\n# TYPE ostrell_{}_{} gauge\n", action, metric.name, metric.help,
                            action, metric.name);
        text += lines;
      }
    }
  }
  // A count of 0 is still written; only an absent count leaves the metric out.
  if (services_held) {
    text += fmt::format("# HELP ostrell_services_held Services held at 0 by runs of ostrell that have ended.\n"
                        "# TYPE ostrell_services_held gauge\nostrell_services_held {}\n",
                        *services_held);
  }
  return text;
}

// A record that does not exist yet is an empty book. Any other failure to open it, including a
// symbolic link at that path (O_NOFOLLOW), throws, since an empty book written back would wipe the
// entries.
StatusBook read_status(const Store& store)
{
  const std::string path = store.root() + STATUS_FILE;
  const Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    if (errno == ENOENT) {
      return {};
    }
    throw Error(fmt::format("cannot read the status record {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(in.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return parse_status(text);
}

void write_status(const Store& store, const StatusBook& book)
{
  store.write_file(store.root() + STATUS_FILE, status_json(book), "the status record");
}

// Returns the entry's index, which stays valid because entries are only appended. The system clock
// gives the timestamp and the steady clock the duration, so a clock change does not distort the
// seconds.
size_t Journal::begin(std::string action, std::string stack, std::string volume, std::string remote)
{
  Entry entry;
  entry.attempt.remote = std::move(remote);
  entry.attempt.action = std::move(action);
  entry.attempt.stack = std::move(stack);
  entry.attempt.volume = std::move(volume);
  entry.attempt.began =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  entry.start = std::chrono::steady_clock::now();
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

// Sets only ok or failed; interrupted can come from attempts() for entries still open. An unknown
// number throws std::out_of_range.
void Journal::end(size_t number, bool ok, std::optional<std::uintmax_t> bytes, std::optional<double> downtime)
{
  Entry& entry = entries_.at(number);
  entry.ended = true;
  entry.attempt.result = ok ? Result::ok : Result::failed;
  entry.attempt.bytes = bytes;
  entry.attempt.downtime = downtime;
  entry.attempt.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - entry.start).count();
}

// Reaches only open attempts on the whole stack, so it has to be called between begin() and end().
// Several can match, for example with different remotes, hence the run is copied into each.
void Journal::note_run(const std::string& action, const std::string& stack, std::string run, std::int64_t epoch)
{
  for (auto& entry : entries_) {
    Attempt& attempt = entry.attempt;
    if (!entry.ended && !entry.dropped && attempt.action == action && attempt.stack == stack &&
        attempt.volume.empty()) {
      attempt.run = run;
      attempt.run_epoch = epoch;
    }
  }
}

// Marks the entry instead of erasing it, which would shift the numbers already handed out.
void Journal::drop(size_t number)
{
  entries_.at(number).dropped = true;
}

// Open entries are reported as `open_as` with the time elapsed so far. This is done on a copy, so
// the journal is unchanged and those entries can still be ended.
std::vector<Attempt> Journal::attempts(Result open_as) const
{
  std::vector<Attempt> all;
  for (const auto& entry : entries_) {
    if (entry.dropped) {
      continue;
    }
    Attempt attempt = entry.attempt;
    if (!entry.ended) {
      attempt.result = open_as;
      attempt.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - entry.start).count();
    }
    all.push_back(std::move(attempt));
  }
  return all;
}

} // namespace ostrell::archive
