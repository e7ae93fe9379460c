// The status record: the last attempt of each action on each stack and volume, kept in the backup root and
// written in the Prometheus text format for a node exporter's textfile collector; a `Journal` collects a run's.
#pragma once

#include "archive/store.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::archive {

// The record's file under the backup root.
inline constexpr const char* STATUS_FILE = ".ostrell-status.json";

enum class Result { ok, failed, interrupted };

// "ok", "failed", "interrupted".
const char* result_name(Result result);

// One attempt of an action ("backup", "restore", or "offsite": a copy to the remote `remote`) on a stack (`volume`
// empty) or a volume of store folder `stack`.
struct Attempt {
  std::string action;
  std::string stack;
  std::string volume;
  std::int64_t began = 0; // seconds since the epoch
  double seconds = 0;     // how long it took
  Result result = Result::failed;
  std::optional<std::uintmax_t> bytes;  // the archive's size, when one was written
  std::optional<double> downtime;       // a stack's: how long its services were down
  std::string remote = {};              // an off-site copy's remote ("NAME:path"); "" for the other actions
  std::optional<std::string> run = {};  // a stack backup's: its run's time key (manifest, archives), once written
  std::optional<std::int64_t> run_epoch = {}; // the same time in seconds since the epoch
};

// What the record keeps of one action on one stack or volume.
struct StatusEntry {
  std::int64_t last_attempt = 0;
  std::optional<std::int64_t> last_success;
  Result result = Result::failed;
  double seconds = 0;
  std::optional<std::uintmax_t> bytes; // of the last successful attempt's archive
  std::optional<double> downtime;      // of the last attempt that stopped services
  std::optional<std::string> run;      // the time key of the last success's backup run (older records: none)
};

struct StatusKey {
  std::string action;
  std::string stack;
  std::string volume; // "" for the stack as a whole
  std::string remote = {}; // "" but for an off-site copy
  auto operator<=>(const StatusKey&) const = default;
};

using StatusBook = std::map<StatusKey, StatusEntry>;

// Enters the attempt into its entry: last attempt, result and time; last success, size and downtime when it has them.
// A success with its run's time takes that time as its last success: the one the run's files carry.
void enter(StatusBook& book, const Attempt& attempt);

// Removes the entries of `name`: a stack folder's own and its volumes' ("STACK"), or one volume's ("STACK/VOLUME"),
// of every action; their keys, none when the record has nothing of it.
std::vector<StatusKey> forget(StatusBook& book, const std::string& name);

// An entry's key as the operator reads it: "backup of stack shop", "offsite of shop/shop_db to nas:path".
std::string describe(const StatusKey& key);

// The record as JSON text, and back; parse_status throws Error for text that is not a record.
std::string status_json(const StatusBook& book);
StatusBook parse_status(const std::string& text);

// The record in the Prometheus text format: gauges ostrell_{action}_... labelled `stack` (and `volume`, `remote`); with
// `services_held`, the gauge ostrell_services_held (services held at 0 by runs that have ended).
std::string prometheus_text(const StatusBook& book, std::optional<std::size_t> services_held = std::nullopt);

// The record in the store's backup root, empty when it has none; throws Error when it cannot be read or is damaged.
StatusBook read_status(const Store& store);

// Writes the record into the backup root over the old one (Store::write_file); throws Error when it cannot.
void write_status(const Store& store, const StatusBook& book);

// A run's attempts as its flows make them.
class Journal {
public:
  // Begins an attempt now; its number for end() and drop().
  size_t begin(std::string action, std::string stack, std::string volume, std::string remote = {});
  // Ends attempt `number`: done or failed, with its archive's size and its downtime.
  void end(size_t number, bool ok, std::optional<std::uintmax_t> bytes = {}, std::optional<double> downtime = {});
  // Gives the open attempt of `action` on stack `stack` (its own, not a volume's) its run's time.
  void note_run(const std::string& action, const std::string& stack, std::string run, std::int64_t epoch);
  // Names the store folder of attempt `number` (known only once it has begun).
  void relabel(size_t number, std::string stack) { entries_.at(number).attempt.stack = std::move(stack); }
  // Forgets attempt `number` (nothing was tried after all).
  void drop(size_t number);
  // The attempts, those not ended counted now as `open_as`: interrupted when the operator's signal ended the run,
  // failed when a failure did.
  std::vector<Attempt> attempts(Result open_as) const;
  bool empty() const { return entries_.empty(); }

private:
  struct Entry {
    Attempt attempt;
    std::chrono::steady_clock::time_point start;
    bool ended = false;
    bool dropped = false;
  };
  std::vector<Entry> entries_;
};

} // namespace ostrell::archive
