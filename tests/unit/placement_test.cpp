// Where a volume lives in the swarm.
#include "engine/placement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace ostrell;

namespace {

// A service record (GET /services) that mounts `volume`, with driver options when asked.
ostrell::engine::Json service_mounting(const std::string& id, const std::string& volume, const ostrell::engine::Json& driver = {})
{
  ostrell::engine::Json mount = {{"Type", "volume"}, {"Source", volume}, {"Target", "/data"}};
  if (!driver.is_null()) {
    mount["VolumeOptions"] = {{"DriverConfig", driver}};
  }
  return {{"ID", id}, {"Spec", {{"TaskTemplate", {{"ContainerSpec", {{"Mounts", {mount}}}}}}}}};
}

ostrell::engine::Json task(const std::string& service, const std::string& node, const std::string& state,
                   const std::string& desired, const std::string& updated)
{
  return {{"ServiceID", service},
          {"NodeID", node},
          {"DesiredState", desired},
          {"UpdatedAt", updated},
          {"Status", {{"State", state}}}};
}

} // namespace

TEST(Placement, AVolumeLivesWhereTheTasksThatMountItRun)
{
  using engine::place_of;
  const ostrell::engine::Json services = {service_mounting("db", "shop_data"), service_mounting("web", "shop_media"),
                                  service_mounting("moved", "shop_moved"), service_mounting("agent", "shop_logs"),
                                  service_mounting("nfs", "shop_share", {{"Name", "local"},
                                                                         {"Options", {{"type", "nfs"}}}})};
  const ostrell::engine::Json tasks = {
      task("db", "n2", "running", "running", "2026-12-16T10:00:00Z"),
      task("db", "n2", "shutdown", "shutdown", "2026-12-16T09:00:00Z"),
      task("web", "n3", "shutdown", "shutdown", "2026-12-16T11:00:00Z"), // at 0: its history says where
      task("moved", "n3", "running", "running", "2026-12-16T11:00:00Z"),
      task("moved", "n2", "shutdown", "shutdown", "2026-12-16T08:00:00Z"), // left a copy there
      task("agent", "n1", "running", "running", "2026-12-16T10:00:00Z"),
      task("agent", "n2", "starting", "running", "2026-12-16T10:00:00Z"),
      task("nfs", "n3", "running", "running", "2026-12-16T10:00:00Z"),
  };
  EXPECT_EQ(place_of("shop_data", services, tasks).nodes, (std::set<std::string>{"n2"}));
  EXPECT_EQ(place_of("shop_media", services, tasks).nodes, (std::set<std::string>{"n3"}));
  EXPECT_EQ(place_of("shop_moved", services, tasks).nodes, (std::set<std::string>{"n2", "n3"}));
  EXPECT_EQ(place_of("shop_logs", services, tasks).nodes, (std::set<std::string>{"n1", "n2"}));
  EXPECT_TRUE(place_of("shop_share", services, tasks).anywhere);
  EXPECT_FALSE(place_of("shop_data", services, tasks).anywhere);
  EXPECT_TRUE(place_of("unused", services, tasks).nodes.empty());
}

TEST(Placement, OnlyVolumesOfThisNodeAreInReach)
{
  const std::vector<engine::SwarmMember> one = {{"n1", "manager", true, true, true}};
  const std::vector<engine::SwarmMember> three = {
      {"n1", "manager", true, true, true}, {"n2", "worker-a", true, true, false}, {"n3", "", true, true, false}};
  const auto place = [](std::set<std::string> nodes, bool anywhere = false) {
    return engine::VolumePlace{anywhere, std::move(nodes)};
  };
  const struct {
    const char* what;
    std::vector<engine::SwarmMember> members;
    engine::VolumePlace where;
    bool exists_here;
    std::optional<std::string> refusal; // a part of it
  } cases[] = {
      {"one node: as ever", one, place({"n9"}), false, std::nullopt},
      {"here", three, place({"n1"}), true, std::nullopt},
      {"driver options", three, place({"n2"}, true), false, std::nullopt},
      {"no task, present here", three, place({}), true, std::nullopt},
      {"no task, not here", three, place({}), false, "is on none of this swarm's nodes"},
      {"a worker's", three, place({"n2"}), false, "lives on node worker-a (where"},
      {"a node without a host name", three, place({"n3"}), false, "lives on node n3 "},
      {"copies here and on a worker", three, place({"n1", "n2"}), true, "has a copy on each of the nodes manager, worker-a"},
  };
  for (const auto& c : cases) {
    const auto refusal = engine::out_of_reach("shop_data", c.where, "n1", c.members, c.exists_here);
    if (!c.refusal) {
      EXPECT_EQ(refusal, std::nullopt) << c.what;
    } else {
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << c.what << ": " << *refusal;
      EXPECT_NE(refusal->find("manager"), std::string::npos) << c.what << ": names this node: " << *refusal;
    }
  }
}

TEST(Placement, OtherServicesUsingAVolumeOnItsNode)
{
  auto named = [](const std::string& id, const std::string& volume) {
    auto service = service_mounting(id, volume);
    service["Spec"]["Name"] = "shop_" + id;
    return service;
  };
  auto job = named("job", "shop_data");
  job["Spec"]["Labels"] = {{"ostrell.run", "x"}};
  const ostrell::engine::Json services = {named("db", "shop_data"), named("report", "shop_data"),
                                          named("late", "shop_data"), named("web", "shop_media"), job};
  const ostrell::engine::Json tasks = {
      task("db", "n2", "running", "running", ""),       task("report", "n2", "running", "running", ""),
      task("late", "n2", "pending", "running", ""),     task("report", "n3", "running", "running", ""),
      task("web", "n2", "running", "running", ""),      task("job", "n2", "running", "running", ""),
      task("report", "n2", "shutdown", "shutdown", ""),
  };
  EXPECT_EQ(engine::tasks_using("shop_data", "n2", services, tasks, {"shop_db"}),
            (std::vector<std::string>{"shop_late", "shop_report"}))
      << "the stopped services, the helper jobs and other volumes' users do not count";
  EXPECT_EQ(engine::tasks_using("shop_data", "n3", services, tasks, {"shop_db", "shop_report"}),
            std::vector<std::string>{});
}

TEST(Placement, NodesAreNamedInTheStoreByAHostNameOnlyTheyHave)
{
  const std::vector<engine::SwarmMember> members = {{"a1b2c3d4e5f6g7h8i9j0k1l2m", "node1", true, true, true},
                                                    {"b1b2c3d4e5f6g7h8i9j0k1l2m", "twin", true, true, false},
                                                    {"c1b2c3d4e5f6g7h8i9j0k1l2m", "twin", true, true, false},
                                                    {"d1b2c3d4e5f6g7h8i9j0k1l2m", "", true, true, false}};
  EXPECT_EQ(engine::node_label(members, members[0]), "node1");
  EXPECT_EQ(engine::node_label(members, members[1]), "b1b2c3d4e5f6");
  EXPECT_EQ(engine::node_label(members, members[2]), "c1b2c3d4e5f6");
  EXPECT_EQ(engine::node_label(members, members[3]), "d1b2c3d4e5f6");
  const struct {
    const char* label;
    std::optional<std::string> id;
  } cases[] = {
      {"node1", members[0].id},
      {"c1b2c3d4e5f6", members[2].id},
      {"d1b2c3d4e5f6g7h8i9j0k1l2m", members[3].id},
      {"twin", std::nullopt}, // two nodes have it: neither is meant
      {"node9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = engine::member_of_label(members, c.label);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.label;
  }
}

namespace {

// A task record (GET /tasks) of `service` on `node` whose own container mounts `mounts`.
ostrell::engine::Json task_mounting(const std::string& service, const std::string& node,
                                    const ostrell::engine::Json& mounts)
{
  return {{"ServiceID", service}, {"NodeID", node}, {"Spec", {{"ContainerSpec", {{"Mounts", mounts}}}}}};
}

ostrell::engine::Json volume_mount(const std::string& source, const ostrell::engine::Json& driver = {})
{
  ostrell::engine::Json mount = {{"Type", "volume"}, {"Source", source}, {"Target", "/data"}};
  if (!driver.is_null()) {
    mount["VolumeOptions"] = {{"DriverConfig", driver}};
  }
  return mount;
}

ostrell::engine::Json node_record(const std::string& id, const std::string& hostname)
{
  return {{"ID", id},
          {"Description", {{"Hostname", hostname}}},
          {"Status", {{"State", "ready"}}},
          {"Spec", {{"Availability", "active"}, {"Role", "worker"}}}};
}

} // namespace

namespace ostrell::engine {

void PrintTo(const NodeVolume& found, std::ostream* out)
{
  *out << found.volume << "@" << found.node << "(" << found.hostname << ")";
}

} // namespace ostrell::engine

TEST(Placement, TheVolumesOfEveryNodeFromTheTasksThatMountThem)
{
  using engine::Json;
  using engine::NodeVolume;
  const Json nodes = Json::array({node_record("n1", "node1"), node_record("n2", "node2"), node_record("n3", "node3")});
  const Json job = {{"ID", "job"}, {"Spec", {{"Labels", {{"ostrell.run", "x"}}}}}};
  const Json services = Json::array({Json{{"ID", "db"}}, Json{{"ID", "agent"}}, Json{{"ID", "web"}}, job});
  const struct {
    const char* what;
    Json tasks;
    std::vector<NodeVolume> found;
  } cases[] = {
      {"none", Json::array(), {}},
      {"a running task", Json::array({task_mounting("db", "n2", Json::array({volume_mount("shop_data")}))}),
       {{"shop_data", "n2", "node2"}}},
      {"its history too, each node once",
       Json::array({task_mounting("db", "n2", Json::array({volume_mount("shop_data")})),
                    task_mounting("db", "n3", Json::array({volume_mount("shop_data")})),
                    task_mounting("db", "n3", Json::array({volume_mount("shop_data")}))}),
       {{"shop_data", "n2", "node2"}, {"shop_data", "n3", "node3"}}},
      {"the manager's own tasks are listed too",
       Json::array({task_mounting("web", "n1", Json::array({volume_mount("web_cache")}))}),
       {{"web_cache", "n1", "node1"}}},
      {"sorted by volume, then host",
       Json::array({task_mounting("agent", "n3", Json::array({volume_mount("logs"), volume_mount("agent_b")})),
                    task_mounting("agent", "n2", Json::array({volume_mount("logs")}))}),
       {{"agent_b", "n3", "node3"}, {"logs", "n2", "node2"}, {"logs", "n3", "node3"}}},
      {"driver options, binds, anonymous volumes and other drivers are not local volumes of a node",
       Json::array({task_mounting("db", "n2",
                                  Json::array({volume_mount("nfs", {{"Name", "local"}, {"Options", {{"type", "nfs"}}}}),
                                               volume_mount("plugin", {{"Name", "rexray"}}), volume_mount(""),
                                               {{"Type", "bind"}, {"Source", "/srv"}, {"Target", "/srv"}},
                                               volume_mount("plain", {{"Name", "local"}})}))}),
       {{"plain", "n2", "node2"}}},
      {"a helper job's, a removed service's and an unplaced task's are left out",
       Json::array({task_mounting("job", "n2", Json::array({volume_mount("shop_data")})),
                    task_mounting("gone", "n2", Json::array({volume_mount("old")})),
                    task_mounting("db", "", Json::array({volume_mount("shop_data")}))}),
       {}},
      {"a node the swarm does not list goes by its id",
       Json::array({task_mounting("db", "n9abcdefghijklmn", Json::array({volume_mount("shop_data")}))}),
       {{"shop_data", "n9abcdefghijklmn", "n9abcdefghij"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::volumes_on_nodes(services, c.tasks, nodes), c.found) << c.what;
  }
  EXPECT_TRUE(engine::volumes_on_nodes(Json(), Json(), Json()).empty()) << "answers that are not lists";
}

TEST(Placement, ANodeByItsHostNameOrId)
{
  const std::vector<engine::SwarmMember> members = {{"abc123", "node1", true, true, true},
                                                    {"abd456", "node2", true, true, false},
                                                    {"xyz789", "twin", true, true, false},
                                                    {"xyw000", "twin", true, true, false},
                                                    {"node2", "other", true, true, false}};
  const struct {
    const char* name;
    std::vector<std::string> ids;
  } cases[] = {
      {"node1", {"abc123"}},         {"abc123", {"abc123"}}, {"abc", {"abc123"}},
      {"ab", {"abc123", "abd456"}},  {"twin", {"xyz789", "xyw000"}},
      {"node2", {"node2"}},          // an id before a host name
      {"node9", {}},                 {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& m : engine::members_named(members, c.name)) {
      ids.push_back(m.id);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(Placement, WhereARestoreMakesAVolume)
{
  const std::vector<engine::SwarmMember> one = {{"n1", "node1", true, true, true}};
  const std::vector<engine::SwarmMember> three = {
      {"n1", "node1", true, true, true}, {"n2", "node2", true, true, false}, {"n3", "node3", true, true, false}};
  using engine::VolumePlace;
  const std::optional<std::string> none;
  const struct {
    const char* what;
    std::vector<engine::SwarmMember> members;
    VolumePlace place;
    bool exists_here;
    std::optional<std::string> named;
    bool ask;
    std::optional<std::string> placed;
    std::optional<std::string> refusal; // a part of it
  } cases[] = {
      {"one node, nowhere: made here as ever", one, {}, false, none, false, none, none},
      {"one node, named", one, {}, false, "n1", false, none, none},
      {"nowhere, none named: asks", three, {}, false, none, true, none, none},
      {"nowhere, named", three, {}, false, "n3", false, "n3", none},
      {"nowhere, this node named", three, {}, false, "n1", false, "n1", none},
      {"here", three, {}, true, none, false, none, none},
      {"here, named here", three, {}, true, "n1", false, none, none},
      {"here, named elsewhere", three, {}, true, "n3", false, none, "is on node node1, not on node node3"},
      {"a worker's", three, {false, {"n2"}}, false, none, false, none, none},
      {"a worker's, named there", three, {false, {"n2"}}, false, "n2", false, none, none},
      {"a worker's, named elsewhere", three, {false, {"n2"}}, false, "n3", false, none,
       "is on node node2, not on node node3"},
      {"copies, named another", three, {false, {"n1", "n2"}}, true, "n3", false, none,
       "is on nodes node1, node2, not on node node3"},
      {"driver options: any node", three, {true, {}}, false, "n3", false, none, none},
  };
  for (const auto& c : cases) {
    const auto answer = engine::restore_node("shop_data", c.place, "n1", c.members, c.exists_here, c.named);
    EXPECT_EQ(answer.ask, c.ask) << c.what;
    EXPECT_EQ(answer.place, c.placed) << c.what;
    if (!c.refusal) {
      EXPECT_EQ(answer.refusal, std::nullopt) << c.what;
    } else {
      ASSERT_TRUE(answer.refusal) << c.what;
      EXPECT_NE(answer.refusal->find(*c.refusal), std::string::npos) << c.what << ": " << *answer.refusal;
    }
  }
}
