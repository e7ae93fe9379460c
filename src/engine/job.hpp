// Helpers on other nodes of the swarm: a replicated job pinned to one node, and the swarm secret that carries a
// password to it. Unlike `docker run`, the manager can start, watch and stop such a job on any node.
#pragma once

#include "engine/connection.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::engine {

// A job's mount: a volume by name, or a host path of the node (a bind).
struct JobMount {
  std::string source;
  std::string target;
  bool read_only = false;
  bool bind = false;
};

// One job: its image runs `command` once on `node`, restarted never.
struct Job {
  std::string name;
  std::string node; // the node id it is pinned to
  std::string image;
  std::vector<JobMount> mounts;
  std::vector<std::string> command;
  std::string run_label;   // the ostrell.run label of the run that starts it
  std::string secret_id;   // mounted at /run/secrets/{secret_file}, mode 0400; empty: none
  std::string secret_name; // the secret's own name
  std::string secret_file;
};

// The body of POST /services/create for a job: pure.
Json job_service_body(const Job& job);

// Creates the job; its service id. Throws Error when the engine refuses it.
std::string create_job(const Connection& connection, const Job& job);

// Where a job stands, from its newest task.
struct JobState {
  bool any = false;             // it has a task (a new job has none for a moment, a cancelled one none again)
  bool ended = false;           // its task is complete, failed, rejected or shut down
  bool running = false;         // a container of it may be running now
  std::string state;            // the task's state ("" before it has one)
  std::optional<int> exit_code; // when its container ended
  std::string error;            // the task's error message, when it has one
};

// The state a GET /tasks answer for one job gives: pure.
JobState job_state_of(const Json& tasks);

// The job's state now; throws Error when the engine fails.
JobState job_state(const Connection& connection, const std::string& service_id);

// Stops the task of a job whose container may run (no completion is wanted any more); a missing job is fine.
void cancel_job(const Connection& connection, const std::string& service_id);

// Runs `job` to its end and removes it, cancelling it after `patience` (a node that cannot start it) and waiting for
// its container to stop; the state it ended in. Throws Error when the engine fails.
JobState run_job(const Connection& connection, const Job& job, std::chrono::seconds patience);

// Removes a job (its task has ended) or a secret; a missing one is fine.
void remove_job(const Connection& connection, const std::string& service_id);
void remove_secret(const Connection& connection, const std::string& secret_id);

// Removes the job and then its password's secret (each when its id is not empty), the secret even when the job's
// removal fails or is interrupted. Never throws: what failed, one line each.
std::vector<std::string> remove_job_and_secret(const Connection& connection, const std::string& service_id,
                                               const std::string& secret_id);

// Creates a secret holding `data`, labelled with the run; its id.
std::string create_secret(const Connection& connection, const std::string& name, const std::string& data,
                          const std::string& run_label);

// The jobs and secrets labelled ostrell.run, with their labels: (id, run label) each.
std::vector<std::pair<std::string, std::string>> labelled_jobs(const Connection& connection);
std::vector<std::pair<std::string, std::string>> labelled_secrets(const Connection& connection);

} // namespace ostrell::engine
