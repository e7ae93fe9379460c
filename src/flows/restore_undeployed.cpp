/*
 * Decides whether a stack that is not deployed can be restored from a backup run, then creates the
 * volumes it lacks and takes them away again on failure. plan_undeployed() fills an
 * UndeployedStack and changes no volume; a caller has to look at its refusal before passing it to
 * make_volumes(). From then on that one object carries the state: existing holds what must not be
 * touched, and made grows with each volume created, so remove_made() knows exactly what to undo.
 * Where an item lives comes from run.site(), so placing has to come before everything else done
 * with the item.
 */
#include "flows/restore_undeployed.hpp"

#include "archive/store.hpp"
#include "engine/placement.hpp"
#include "engine/volumes.hpp"
#include "flows/helper_run.hpp"
#include "flows/restore_records.hpp"
#include "host/calls.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>

namespace ostrell::flows {

namespace {

// A driver's name as the engine takes one: a plugin's may hold a path and a tag.
bool plain_driver(const std::string& name)
{
  // The first character must be a letter or digit, so an empty name or one starting with "-" or
  // "/" fails; with up to 127 more, the longest name accepted has 128 characters. Being static,
  // the pattern is compiled once.
  static const std::regex form(R"([A-Za-z0-9][A-Za-z0-9._/:-]{0,127})");
  return std::regex_match(name, form);
}

// "on node NAME" for an item of another node, "here" for one of this node's.
std::string where_text(const Run& run, const std::string& item)
{
  const host::Site& site = run.site(item);
  // Three outcomes: another node is named, this node is plain "here" when the site has no name,
  // and otherwise both are given, as in "here, on node n1".
  return site.elsewhere() ? "on node " + site.where : site.where.empty() ? "here" : "here, on node " + site.where;
}

std::string joined(const std::vector<std::string>& items)
{
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

// Why `item` cannot be made where it goes, placing it there first; nothing when it can.
std::optional<std::string> place_item(const Run& run, const std::string& item, const Answers& answers,
                                      const std::vector<engine::SwarmMember>& members)
{
  // An item such as "shop_db@n1" carries its node in its name, so it is only checked against the
  // swarm's members; the node of the answers applies to items without one.
  if (const auto split = archive::split_item(item); split.node) {
    // A copy is made on the node of its name, whatever --node says.
    if (!engine::member_of_label(members, *split.node)) {
      return fmt::format("the copy '{}' is of node {}, which this swarm does not have", item, *split.node);
    }
  } else if (answers.node && *answers.node != run.id.node) {
    run.swarm->place(item, *answers.node);
  }
  // Read after the placement above, since the site decides whether the volume is handled by this
  // engine or by a helper job on another node.
  const host::Site& site = run.site(item);
  if (site.elsewhere()) {
    // Only another node needs to be able to run helper jobs; volumes here are reached through the
    // Docker client directly.
    if (const auto why = run.swarm->job_host(*site.node).refusal()) {
      return fmt::format("volume '{}' is made on node {}, and {}", item, site.where, *why);
    }
  }
  return std::nullopt;
}

// The stack label of `item`, which is there (this node's volume, or another node's read by a helper there): "" when
// it has none, nothing when it cannot be read.
std::optional<std::string> stack_label(const Run& run, const std::string& item)
{
  const host::Site& site = run.site(item);
  if (!site.elsewhere()) {
    return engine::volume_stack(run.docker_client, archive::volume_of(item));
  }
  std::string out;
  const auto label = host::volume_label_command(run.settings.HELPER_IMAGE, run.settings.node_engine_socket, item);
  if (!run_helper(run, label, "Volume Label", item, {.output = &out})) {
    return std::nullopt;
  }
  std::istringstream lines(out);
  // The helper's output may hold other lines, so the first one starting with "labels " is taken
  // and the JSON after those 7 characters is parsed.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("labels ")) {
      // With exceptions turned off, malformed JSON gives a discarded value, which is neither null
      // nor an object and so ends as "cannot be read". A JSON null means the volume has no labels
      // at all, which is a known answer: "".
      const auto labels = nlohmann::json::parse(line.substr(7), nullptr, false);
      if (labels.is_null()) {
        return "";
      }
      if (!labels.is_object()) {
        return std::nullopt;
      }
      const auto found = labels.find(engine::STACK_NAMESPACE_LABEL);
      return found != labels.end() && found->is_string() ? found->get<std::string>() : "";
    }
  }
  // No labels line was printed, so nothing is known; the caller must not mistake this for a volume
  // without a label.
  return std::nullopt;
}

} // namespace

std::optional<std::string> foreign_volume(const std::string& stack, const std::string& item)
{
  const std::string volume = archive::volume_of(item);
  if (!archive::valid_item_name(item)) {
    return fmt::format("the backup run names '{}', which is no volume name", printable(item));
  }
  // For stack "shop", "shop_data" passes, "shopping_data" lacks the "shop_" prefix, and "shop_"
  // itself is refused because its 5 characters leave nothing after the underscore. A copy is
  // judged by its volume part, without the node.
  if (!volume.starts_with(stack + "_") || volume.size() == stack.size() + 1) {
    return fmt::format("the backup run names volume '{}', which is not one of stack {}'s (they are named {}_...): "
                       "deploy the stack first, or restore that volume by itself (restore --volume)",
                       item, stack, stack);
  }
  return std::nullopt;
}

UndeployedStack plan_undeployed(const Run& run, const std::string& stack, const archive::BackupRun& backup,
                                const Answers& answers)
{
  UndeployedStack plan;
  plan.stack = stack;
  // Returns a copy of the plan as filled so far, so a refused plan may still list items; the
  // refusal is what marks it as unusable.
  const auto refuse = [&](const std::string& why) {
    spdlog::error("Stack '{}' is not deployed and was not restored: {}; nothing was made or changed.", stack, why);
    plan.refusal = why;
    return plan;
  };
  const auto members = run.swarm->engine().members();
  std::vector<std::string> there;
  // Every name the manifest gives is the stack's own before any is looked for on a node.
  for (const auto& [item, path] : backup.volumes) {
    if (const auto why = foreign_volume(stack, item)) {
      return refuse(*why);
    }
  }
  for (const auto& [item, path] : backup.volumes) {
    interrupt::check();
    // Must run before the presence check below, which would otherwise look for the item on the
    // wrong node.
    if (const auto why = place_item(run, item, answers, members)) {
      return refuse(*why);
    }
    const auto declared = backup.drivers.find(item);
    // An item the backup run records no driver for gets a default-constructed VolumeDriver.
    const archive::VolumeDriver driver = declared == backup.drivers.end() ? archive::VolumeDriver{} : declared->second;
    if (run.swarm->present(item)) {
      // Only a volume `docker stack deploy` made for this stack (or this restore for it) is restored over.
      const auto label = stack_label(run, item);
      if (!label) {
        return refuse(fmt::format("volume '{}' is there already {}, and its labels could not be read, so it cannot be "
                                  "told to be stack {}'s; it was left as it is",
                                  item, where_text(run, item), stack));
      }
      if (*label != stack) {
        return refuse(fmt::format("volume '{}' is there already and is not stack {}'s ({}); it was left as it is",
                                  item, stack,
                                  label->empty() ? fmt::format("it has no label {}", engine::STACK_NAMESPACE_LABEL)
                                                 : fmt::format("its label {} is '{}'", engine::STACK_NAMESPACE_LABEL,
                                                               printable(*label))));
      }
      plan.existing.insert(item);
      there.push_back(item);
    } else if (driver.options) {
      // This and the driver name matter only for a volume that has to be made; one already there
      // keeps the driver it has.
      return refuse(fmt::format("volume '{}' was declared with driver options, which a backup run does not keep (they "
                                "may hold credentials): make it as the stack's compose file declares it, then restore "
                                "again with --yes",
                                item));
    } else if (!plain_driver(driver.name)) {
      return refuse(fmt::format("the backup run gives volume '{}' the driver '{}', which is no driver name", item,
                                printable(driver.name)));
    }
    plan.items.push_back(item);
    plan.drivers[item] = driver.name;
    const std::string volume = archive::volume_of(item);
    // Copies on several nodes share one engine volume name: "shop_db@n1" and "shop_db@n2" are two
    // items but add "shop_db" once.
    if (std::find(plan.volumes.begin(), plan.volumes.end(), volume) == plan.volumes.end()) {
      plan.volumes.push_back(volume);
    }
  }
  std::sort(plan.volumes.begin(), plan.volumes.end());
  // Asked only after the loop, so the refusal can name all the volumes that exist instead of
  // stopping at the first.
  if (!there.empty() && !answers.yes && !answers.from_menu) {
    const bool one = there.size() == 1;
    return refuse(fmt::format("{} {} already (--yes restores the backup over {}, replacing what {})",
                              one ? "volume '" + there.front() + "'" : "volumes " + joined(there),
                              one ? "exists" : "exist", one ? "it" : "them", one ? "it holds" : "they hold"));
  }
  return plan;
}

std::string making_step(const Run& run, const UndeployedStack& stack, const std::string& item)
{
  // Tested first because an existing item has an entry in drivers too, though that driver is not
  // used for it.
  if (stack.existing.count(item)) {
    return "there already";
  }
  // at() throws for an item that is not in the plan; plan_undeployed() records a driver for each
  // item it lists.
  const std::string& driver = stack.drivers.at(item);
  return fmt::format("made {}{} with the label {}={}", where_text(run, item),
                     driver == "local" ? "" : " by the driver " + driver, engine::STACK_NAMESPACE_LABEL, stack.stack);
}

bool make_volumes(const Run& run, UndeployedStack& stack)
{
  for (const auto& item : stack.items) {
    if (stack.existing.count(item)) {
      continue;
    }
    const std::string& driver = stack.drivers.at(item);
    try {
      // Inside the try, so an interrupt between two volumes also removes those already made before
      // it is passed on.
      interrupt::check_before_work();
      const host::Site& site = run.site(item);
      if (site.elsewhere()) {
        // The node's engine makes it: the manager cannot make a local volume of another node.
        std::string out;
        const auto make = host::volume_make_command(run.settings.HELPER_IMAGE, run.settings.node_engine_socket, item,
                                                    stack.stack, driver);
        if (!run_helper(run, make, "Volume Make", item, {.output = &out})) {
          // The helper reports a volume that appeared after the plan by printing "exists "; this
          // counts as a failure, so a volume made by someone else is not adopted.
          throw Error(out.find("exists ") != std::string::npos
                          ? "it was made there by someone else since the check"
                          : "the helper job that makes it failed (see above)");
        }
      } else {
        engine::create_stack_volume(run.docker_client, archive::volume_of(item), stack.stack, driver);
      }
    } catch (const Interrupted&) {
      remove_made(run, stack);
      throw;
    } catch (const Error& e) {
      spdlog::error("Volume '{}' of stack '{}' could not be made {}: {}.", item, stack.stack, where_text(run, item),
                    e.what());
      remove_made(run, stack);
      return false;
    }
    // Recorded only once the volume has been made, so the item that failed is not in the list and
    // remove_made() leaves it alone.
    stack.made.push_back(item);
    spdlog::info("Volume '{}' was made {} with the label {}={}.", item, where_text(run, item),
                 engine::STACK_NAMESPACE_LABEL, stack.stack);
  }
  return true;
}

std::vector<std::string> remove_made(const Run& run, UndeployedStack& stack)
{
  std::vector<std::string> removed;
  std::vector<std::string> left;
  // Goes backwards through what was made and carries on after a failure, so one stubborn volume
  // does not keep the others from being removed.
  for (auto it = stack.made.rbegin(); it != stack.made.rend(); ++it) {
    const std::string& item = *it;
    bool ok = true;
    if (run.site(item).elsewhere()) {
      const auto remove = host::volume_remove_command(run.settings.HELPER_IMAGE, run.settings.node_engine_socket, item);
      ok = run_cleanup_helper(run, remove, "Volume Remove", item);
    } else {
      try {
        engine::remove_volume(run.docker_client, archive::volume_of(item));
      } catch (const Error& e) {
        spdlog::error("Volume '{}' could not be removed: {}", item, e.what());
        ok = false;
      }
    }
    if (ok) {
      // What its restore recorded went with it: nothing is to be put back there later.
      forget_restore_states(run.store().root(), recorded_states(run.store().root(), item));
      // Inserting at the front undoes the backward walk: with a, b, c made, c is removed first,
      // yet the message and the result read a, b, c.
      removed.insert(removed.begin(), item);
    } else {
      left.insert(left.begin(), item);
    }
  }
  // Cleared even when some could not be removed, so a second call finds nothing to do and prints
  // nothing; the leftovers are left to the operator, who is told of them below.
  stack.made.clear();
  if (!removed.empty()) {
    terminal::say(fmt::format("Removed the volume{} this restore had made ({}), so that nothing half-restored is left.",
                              removed.size() == 1 ? "" : "s", joined(removed)));
  }
  if (!left.empty()) {
    spdlog::error("The volume{} {} made by this restore could not be removed (see above); `docker volume rm` on {} "
                  "node removes {}.",
                  left.size() == 1 ? "" : "s", joined(left), left.size() == 1 ? "its" : "their",
                  left.size() == 1 ? "it" : "them");
  }
  return removed;
}

} // namespace ostrell::flows
