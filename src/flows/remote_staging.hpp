// Staging on another node: the run's staging folder in the staging root of the node that holds
// the volumes, made and measured there by one job before anything stops and removed by another
// once the stack is done. A marker in the exchange folder under the backup root names the
// folder until it is gone, so that a folder a killed run left is removed by the next start.
#pragma once

#include "archive/staging.hpp"
#include "engine/connection.hpp"
#include "engine/placement.hpp"
#include "flows/plan.hpp"
#include "host/cleanup.hpp"
#include "run.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// What the staging probe printed: the free and whole bytes of the staging folder's file
// system and each volume's usage.
struct StagingProbe {
  std::optional<archive::DiskSpace> space;
  std::map<std::string, VolumeUsage> usage;
};

// Reads the staging probe's output ("space FREE CAPACITY", "usage VOLUME BYTES ENTRIES"
// lines); lines of any other form are left out.
StagingProbe parse_staging_probe(const std::string& out);

// The names of the volumes a staging copy reported whole ("staged VOLUME" lines).
std::vector<std::string> staged_names(const std::string& out);

// The run's staging folder on another node, removed by a job there when the object goes (a
// failed removal leaves its marker for the next start).
class RemoteStaging {
public:
  // Makes the folder under `root` on `node` and measures `items` there, in one job; throws
  // Error saying why when that job failed (no such folder on the node, an engine error).
  static RemoteStaging open(const Run& run, const engine::SwarmMember& node, const std::string& root,
                            const std::vector<std::string>& items);
  RemoteStaging(RemoteStaging&& other) noexcept;
  RemoteStaging& operator=(RemoteStaging&&) = delete;
  RemoteStaging(const RemoteStaging&) = delete;
  ~RemoteStaging();

  // The folder's path on its node.
  std::string path() const { return root_ + "/" + name_; }
  // "{root} on node {node}", for the plan and the log.
  std::string where() const;
  const engine::SwarmMember& node() const { return node_; }
  const StagingProbe& probe() const { return probe_; }

private:
  RemoteStaging(const Run& run, engine::SwarmMember node, std::string root, std::string name, std::string marker)
      : run_(&run), node_(std::move(node)), root_(std::move(root)), name_(std::move(name)), marker_(std::move(marker))
  {
  }
  const Run* run_;
  engine::SwarmMember node_;
  std::string root_;
  std::string name_; // empty once moved from
  std::string marker_;
  StagingProbe probe_;
};

// Removes, each by a job on its node, the staging folders on other nodes whose markers under
// `backup_root` name a run that is not going on here (the swarm's run claim is this run's:
// no other run is at work); `say` tells of each. A node that is gone from the swarm takes its
// folder's marker with it; one that cannot run the job keeps it for the next start.
void remove_remote_staging_leftovers(host::CleanupHost& cleanups, const engine::Connection& connection,
                                     const std::string& image, const std::string& backup_root, const RunId& self,
                                     const std::function<void(const std::string&)>& say);

} // namespace ostrell::flows
