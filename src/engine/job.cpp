/*
 * Runs helpers as one-shot swarm services and cleans up after them. run_job creates the service,
 * polls its tasks until the newest has ended or patience runs out, and removes the service on
 * either path. Secrets are separate: create_secret must come first, because its id goes into the
 * Job, and the caller removes the secret later. Both kinds of object carry the run label, by which
 * labelled_jobs and labelled_secrets find them again without stored ids.
 */
#include "engine/job.hpp"

#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace ostrell::engine {

namespace {

std::string base64(const std::string& data)
{
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t i = 0;
  // Written as i + 2 < size rather than with a subtraction, which would wrap around for data
  // shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Through unsigned char, since a plain char from 0x80 up may be negative and would spill ones
    // over the other bytes.
    const unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    text += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
  }
  // One byte left gives two digits and "==", two left give three digits and "=": "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (i + 1 == data.size()) {
    const unsigned n = static_cast<unsigned char>(data[i]) << 16;
    text += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    text += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
  }
  return text;
}

std::string label_filter()
{
  // Names the label key alone, so objects of every run match, whatever the value.
  const Json filters = {{"label", {HELPER_RUN_LABEL}}};
  return "?filters=" + http::url_encode(filters.dump());
}

std::vector<std::pair<std::string, std::string>> ids_with_labels(const Json& objects)
{
  std::vector<std::pair<std::string, std::string>> found;
  if (!objects.is_array()) {
    return found;
  }
  for (const auto& object : objects) {
    // Services and secrets both keep their labels under Spec and their id under ID, so one reader
    // serves both listings.
    const Json labels = object.value("Spec", Json::object()).value("Labels", Json::object());
    if (labels.is_object() && labels.contains(HELPER_RUN_LABEL) && labels[HELPER_RUN_LABEL].is_string()) {
      found.emplace_back(object.value("ID", ""), labels[HELPER_RUN_LABEL].get<std::string>());
    }
  }
  return found;
}

} // namespace

// Describes a service that runs one task once on one node. The run label is set twice: on the
// service, for labelled_jobs, and on the container, where helpers() looks for it.
Json job_service_body(const Job& job)
{
  Json mounts = Json::array();
  for (const auto& mount : job.mounts) {
    mounts.push_back({{"Type", mount.bind ? "bind" : "volume"},
                      {"Source", mount.source},
                      {"Target", mount.target},
                      {"ReadOnly", mount.read_only}});
  }
  Json container = {{"Image", job.image},
                    {"Command", job.command},
                    {"Mounts", mounts},
                    {"Init", true},
                    {"StopGracePeriod", 2'000'000'000LL},
                    {"Labels", {{HELPER_RUN_LABEL, job.run_label}}}};
  if (!job.secret_id.empty()) {
    container["Secrets"] = Json::array({{{"SecretID", job.secret_id},
                                         {"SecretName", job.secret_name},
                                         {"File", {{"Name", job.secret_file}, {"UID", "0"}, {"GID", "0"}, {"Mode", 0400}}}}});
  }
  return {{"Name", job.name},
          {"Labels", {{HELPER_RUN_LABEL, job.run_label}}},
          {"Mode", {{"ReplicatedJob", {{"MaxConcurrent", 1}, {"TotalCompletions", 1}}}}},
          {"TaskTemplate",
           {{"ContainerSpec", container},
            {"RestartPolicy", {{"Condition", "none"}, {"MaxAttempts", 0}}},
            {"Placement", {{"Constraints", {"node.id==" + job.node}}}}}}};
}

std::string create_job(const Connection& connection, const Job& job)
{
  const Json created = request(connection, "POST", "/services/create", job_service_body(job).dump());
  return created.value("ID", "");
}

JobState job_state_of(const Json& tasks)
{
  JobState state;
  if (!tasks.is_array() || tasks.empty()) {
    // The swarm may not have made a task yet just after creation; any then keeps its default and
    // run_job goes on polling.
    return state;
  }
  state.any = true;
  // When there are several tasks, the one with the latest CreatedAt, compared as text, speaks for
  // the job.
  const auto newest = std::max_element(tasks.begin(), tasks.end(), [](const Json& a, const Json& b) {
    return a.value("CreatedAt", "") < b.value("CreatedAt", "");
  });
  const Json status = newest->value("Status", Json::object());
  state.state = status.value("State", "");
  state.error = status.value("Err", "");
  const Json container = status.value("ContainerStatus", Json::object());
  if (container.is_object() && container.contains("ExitCode") && container["ExitCode"].is_number_integer()) {
    state.exit_code = container["ExitCode"].get<int>();
  }
  static const std::vector<std::string> over{"complete", "failed", "rejected", "shutdown", "orphaned", "remove"};
  state.ended = std::find(over.begin(), over.end(), state.state) != over.end();
  // States before "starting", such as "pending" or "preparing", are neither ended nor running.
  state.running = state.state == "running" || state.state == "starting";
  return state;
}

JobState job_state(const Connection& connection, const std::string& service_id)
{
  const Json filters = {{"service", {service_id}}};
  return job_state_of(request(connection, "GET", "/tasks?filters=" + http::url_encode(filters.dump())));
}

JobState run_job(const Connection& connection, const Job& job, std::chrono::seconds patience)
{
  // Outside the try block: if creation throws, there is no id to clean up.
  const std::string id = create_job(connection, job);
  const auto give_up = std::chrono::steady_clock::now() + patience;
  JobState state;
  try {
    for (;;) {
      state = job_state(connection, id);
      if (state.ended) {
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        cancel_job(connection, id);
        // Gives the cancelled task up to 120 pauses of 250 ms, about 30 s, to stop before its
        // service is removed. These readings are not kept, so the caller gets the state from
        // before the cancel.
        for (int wait = 0; wait < 120 && job_state(connection, id).running; ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        state.ended = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (...) {
    // Cancel comes before remove, because removing the service alone would leave the task running.
    cancel_job(connection, id);
    remove_job(connection, id);
    throw;
  }
  remove_job(connection, id);
  return state;
}

void cancel_job(const Connection& connection, const std::string& service_id)
{
  for (int attempt = 0; attempt < 5; ++attempt) {
    Json service;
    try {
      service = request(connection, "GET", "/services/" + service_id);
    } catch (const NotFound&) {
      return;
    }
    // With no completion wanted the swarm stops the task, which removing the service would not.
    Json wanted = service.at("Spec");
    // An update replaces the whole Spec, so the one just read is sent back with this single value
    // changed.
    wanted["Mode"]["ReplicatedJob"]["TotalCompletions"] = 0;
    try {
      request(connection, "POST",
              fmt::format("/services/{}/update?version={}", service_id,
                          service.at("Version").at("Index").get<std::uint64_t>()),
              wanted.dump());
      return;
    } catch (const NotFound&) {
      return;
    } catch (const Unavailable&) {
      // "update out of sequence": read it again
    }
  }
}

void remove_job(const Connection& connection, const std::string& service_id)
{
  try {
    request(connection, "DELETE", "/services/" + service_id);
  } catch (const NotFound&) {
  }
}

void remove_secret(const Connection& connection, const std::string& secret_id)
{
  try {
    request(connection, "DELETE", "/secrets/" + secret_id);
  } catch (const NotFound&) {
  }
}

std::vector<std::string> remove_job_and_secret(const Connection& connection, const std::string& service_id,
                                               const std::string& secret_id)
{
  // Each step once more when an interrupt cut its request short.
  const auto step = [](const std::function<void()>& remove, const char* what, std::vector<std::string>& failures) {
    try {
      try {
        remove();
      } catch (const Interrupted&) {
        remove();
      }
    } catch (const std::exception& e) {
      // Collected rather than thrown, so a failure with the job does not keep the secret from
      // being tried.
      failures.push_back(fmt::format("{} could not be removed: {}", what, e.what()));
    }
  };
  std::vector<std::string> failures;
  // An empty id means there is nothing of that kind to remove. The job goes first, since the swarm
  // refuses to delete a secret that a service still uses.
  if (!service_id.empty()) {
    step([&] { remove_job(connection, service_id); }, "the job", failures);
  }
  if (!secret_id.empty()) {
    step([&] { remove_secret(connection, secret_id); }, "its password secret", failures);
  }
  return failures;
}

std::string create_secret(const Connection& connection, const std::string& name, const std::string& data,
                          const std::string& run_label)
{
  // The engine API takes secret data as base64 text, which also carries bytes that JSON strings
  // cannot.
  const Json secret = {{"Name", name}, {"Labels", {{HELPER_RUN_LABEL, run_label}}}, {"Data", base64(data)}};
  return request(connection, "POST", "/secrets/create", secret.dump()).value("ID", "");
}

std::vector<std::pair<std::string, std::string>> labelled_jobs(const Connection& connection)
{
  return ids_with_labels(request(connection, "GET", "/services" + label_filter()));
}

std::vector<std::pair<std::string, std::string>> labelled_secrets(const Connection& connection)
{
  return ids_with_labels(request(connection, "GET", "/secrets" + label_filter()));
}

} // namespace ostrell::engine
