/*
 * Finds, inspects and removes helper containers purely by label, keeping no record of its own. The
 * listing in helpers() feeds the other functions, and each of them allows for containers that
 * vanish between the listing and the next request. Removal therefore repeats list and delete until
 * a listing comes back empty.
 */
#include "engine/helpers.hpp"

#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace ostrell::engine {

std::vector<HelperContainer> running_helpers(const Connection& connection, const std::string& label)
{
  return helpers(connection, label, false);
}

std::vector<HelperContainer> helpers(const Connection& connection, const std::string& label, bool any_state)
{
  // Entries under different keys must all match, so the label and, unless any_state is set, the
  // running status both apply. all=1 is needed as well, since the engine leaves out stopped
  // containers by default.
  Json filters = {{"label", {label}}};
  if (!any_state) {
    filters["status"] = {"running"};
  }
  const Json answer = request(connection, "GET",
                              std::string("/containers/json?") + (any_state ? "all=1&" : "") +
                                  "filters=" + http::url_encode(filters.dump()));
  std::vector<HelperContainer> containers;
  if (!answer.is_array()) {
    return containers;
  }
  for (const auto& container : answer) {
    HelperContainer helper;
    helper.id = container.value("Id", "");
    const Json labels = container.value("Labels", Json::object());
    if (labels.is_object() && labels.contains(HELPER_RUN_LABEL) && labels[HELPER_RUN_LABEL].is_string()) {
      helper.run = labels[HELPER_RUN_LABEL].get<std::string>();
    }
    if (!helper.id.empty()) {
      containers.push_back(std::move(helper));
    }
  }
  return containers;
}

void stop_helpers(const Connection& connection, const std::string& label)
{
  // In every state: one that is only created (its start still on its way) would run later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto left = helpers(connection, label, true); !left.empty(); left = helpers(connection, label, true)) {
    // Checked only when a listing still shows containers, so an empty one ends the loop normally
    // even after the deadline.
    if (std::chrono::steady_clock::now() > deadline) {
      throw Error(fmt::format("helper containers labelled {} are still there 30 s after they were removed", label));
    }
    for (const auto& helper : left) {
      try {
        request(connection, "DELETE", "/containers/" + helper.id + "?force=1");
      } catch (const NotFound&) {
      } catch (const Unavailable&) {
        // An engine that is failing ends the removal at once instead of being retried until the
        // deadline.
        throw;
      } catch (const Error&) {
        // Already being removed (409): the next listing tells.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<int> helper_process(const Connection& connection, const std::string& label)
{
  for (const auto& helper : running_helpers(connection, label)) {
    try {
      const Json answer = request(connection, "GET", "/containers/" + helper.id + "/json");
      const int pid = answer.value("State", Json::object()).value("Pid", 0);
      // The engine reports Pid 0 for a container without a live process; such a one is passed over
      // and the next is tried.
      if (pid > 0) {
        return pid;
      }
    } catch (const NotFound&) {
      // Ended since the listing.
    }
  }
  return std::nullopt;
}

} // namespace ostrell::engine
