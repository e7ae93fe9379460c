/*
 * Keeps small marker files in one folder under the backup root, so that a later run can tell which
 * state folders in a volume are a restore's. A restore's record is named after its state folder
 * and holds the node and the item; a stack's marker lies beside them under its own prefix and
 * holds the stack and its states' names. Records are written before the work they cover and
 * removed after it, so a run that ends in between leaves them to be found. Names read back are
 * used only when they pass plain_state().
 */
#include "flows/restore_records.hpp"

#include "archive/runner.hpp"
#include "host/calls.hpp"
#include "host/scripts.hpp"
#include "archive/store.hpp"
#include "host/exchange.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ostrell::flows {

namespace fs = std::filesystem;

namespace {

// The records' folder inside the exchange folder.
constexpr const char* RECORDS = "restores";

// What the name of a stack restore's marker begins with (no state folder's name does).
constexpr const char* STACK_MARKER = "stack-";

// A name as new_restore_state() draws them: nothing a path or a pattern reads.
bool plain_state(const std::string& name)
{
  // Without a slash a name cannot lead out of the records' folder, and without a space it stays
  // one word in a stack marker's list.
  return name.starts_with(std::string(host::RESTORE_STATE) + "-") &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
             std::string::npos;
}

} // namespace

fs::path records_folder(const std::string& backup_root)
{
  return fs::path(backup_root) / host::JOB_FOLDER / RECORDS;
}

std::string record_restore_state(const Run& run, const std::string& volume)
{
  const std::string state = host::new_restore_state();
  const auto node = run.site(volume).node;
  const fs::path folder = host::private_folder(host::exchange_folder(run.store().root()) / RECORDS);
  // recorded_states() reads the item from the second line, so the node's line is written even when
  // it is empty.
  host::write_marker(folder / state, {node ? node->id : "", volume}, run.id);
  return state;
}

std::vector<std::string> recorded_states(const std::string& backup_root, const std::string& volume, bool every_copy)
{
  std::vector<std::string> states;
  const fs::path folder = records_folder(backup_root);
  std::error_code error;
  // is_directory() follows links, so a link in the folder's place is turned down first.
  if (fs::is_symlink(folder, error) || !fs::is_directory(folder, error)) {
    return states;
  }
  // An error while listing ends the loop without throwing; the states found until then are
  // returned.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const std::string name = it->path().filename().string();
    if (it->symlink_status(ignored).type() != fs::file_type::regular || !plain_state(name)) {
      continue;
    }
    std::ifstream in(it->path());
    std::string node, recorded;
    // A record cut short before its second line matches no volume. One for "data@n1" answers to
    // "data" only with `every_copy`.
    if (std::getline(in, node) && std::getline(in, recorded) &&
        (recorded == volume || (every_copy && archive::volume_of(recorded) == volume))) {
      states.push_back(name);
    }
  }
  std::sort(states.begin(), states.end());
  return states;
}

std::string record_stack_restore(const Run& run, const std::string& stack, const std::vector<std::string>& states)
{
  // The state prefix and its dash are cut off: a drawn name ending in "-ab12" after the prefix
  // gives "stack-ab12".
  const std::string name = STACK_MARKER + host::new_restore_state().substr(std::string(host::RESTORE_STATE).size() + 1);
  std::string listed;
  for (const auto& state : states) {
    listed += (listed.empty() ? "" : " ") + state;
  }
  const fs::path folder = host::private_folder(host::exchange_folder(run.store().root()) / RECORDS);
  host::write_marker(folder / name, {stack, listed}, run.id);
  return name;
}

void forget_stack_restore(const std::string& backup_root, const std::string& name)
{
  std::error_code ignored;
  fs::remove(records_folder(backup_root) / name, ignored);
  fs::remove(records_folder(backup_root), ignored); // once it holds no other record
}

std::vector<std::string> unwhole_stack_states(const std::string& backup_root, const RunId& self)
{
  std::vector<std::string> states;
  for (const auto& marker : host::ended_markers(records_folder(backup_root), STACK_MARKER, 2, self)) {
    // The second line is the list record_stack_restore() joined with spaces; an empty one yields
    // no state.
    std::istringstream listed(marker.lines[1]);
    for (std::string state; listed >> state;) {
      if (plain_state(state)) {
        states.push_back(state);
      }
    }
  }
  std::sort(states.begin(), states.end());
  return states;
}

std::pair<std::vector<std::string>, std::vector<std::string>> revert_or_undo(const std::vector<std::string>& recorded,
                                                                              const std::vector<std::string>& unwhole,
                                                                              const std::vector<std::string>& revert)
{
  std::pair<std::vector<std::string>, std::vector<std::string>> split;
  for (const auto& state : recorded) {
    // With a, b and c recorded, b in `unwhole` and c in `revert`, the result is {b, c} and {a}. A
    // name that is not recorded appears in neither.
    const bool back = std::find(unwhole.begin(), unwhole.end(), state) != unwhole.end() ||
                      std::find(revert.begin(), revert.end(), state) != revert.end();
    (back ? split.first : split.second).push_back(state);
  }
  return split;
}

// A marker must outlast its states' records: without it, undoing a state already swapped would
// finish that restore instead of putting the volume back.
void forget_ended_stack_restores(const std::string& backup_root, const RunId& self)
{
  const fs::path folder = records_folder(backup_root);
  for (const auto& marker : host::ended_markers(folder, STACK_MARKER, 2, self)) {
    std::istringstream listed(marker.lines[1]);
    bool left = false;
    for (std::string state; listed >> state;) {
      std::error_code ignored;
      left = left || (plain_state(state) && fs::exists(fs::symlink_status(folder / state, ignored)));
    }
    if (!left) {
      std::error_code ignored;
      fs::remove(marker.path, ignored);
    }
  }
}

void forget_restore_states(const std::string& backup_root, const std::vector<std::string>& states)
{
  const fs::path folder = records_folder(backup_root);
  std::error_code ignored;
  for (const auto& state : states) {
    // A name that is not plain is skipped, so a removal stays inside the folder and spares stack
    // markers.
    if (plain_state(state)) {
      fs::remove(folder / state, ignored);
    }
  }
  fs::remove(folder, ignored); // once it holds no other record
}

} // namespace ostrell::flows
