// Inventory: recorded scales and stack volumes from service records.
#include "engine/inventory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrell;

TEST(Inventory, RecordedScale)
{
  using K = engine::RecordedScale::Kind;
  struct {
    const char* service;
    engine::RecordedScale expected;
  } cases[] = {
    {R"({"Spec":{"Mode":{"Replicated":{"Replicas":3}}}})", {K::replicas, 3}},
    {R"({"Spec":{"Mode":{"Replicated":{"Replicas":0}}}})", {K::replicas, 0}},
    {R"({"Spec":{"Mode":{"Replicated":{}}}})", {K::replicas, 0}},
    {R"({"Spec":{"Mode":{"Global":{}}}})", {K::global, 0}},
    {R"({"Spec":{"Mode":{"ReplicatedJob":{}}}})", {K::none, 0}},
    // Left at 0 by an earlier run: the scale that run recorded, never the 0.
    {R"({"Spec":{"Labels":{"ostrell.stopped-scale":"3"},"Mode":{"Replicated":{"Replicas":0}}}})", {K::replicas, 3}},
    {R"({"Spec":{"Labels":{"ostrell.stopped-scale":"x"},"Mode":{"Replicated":{"Replicas":0}}}})", {K::replicas, 0}},
    {R"({"Spec":{}})", {K::none, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::recorded_scale(engine::Json::parse(c.service)), c.expected) << c.service;
  }
}

TEST(Inventory, StackVolumeNames)
{
  const auto services = engine::Json::parse(R"([
    {"Spec":{"TaskTemplate":{"ContainerSpec":{"Mounts":[
        {"Type":"volume","Source":"appdata"}, {"Type":"bind","Source":"/etc"}, {"Type":"volume"},
        {"Type":"volume","Source":"app_db"}]}}}},
    {"Spec":{"TaskTemplate":{"ContainerSpec":{"Mounts":[{"Type":"volume","Source":"app_db"},
        {"Type":"volume","Source":"app_Data"}]}, "Mounts":[{"Type":"volume","Source":"App_x"}]}}},
    {"Spec":{"TaskTemplate":{}}}, {"Spec":{}}])");
  EXPECT_EQ(engine::stack_volume_names(services), (std::vector<std::string>{"App_x", "app_Data", "app_db", "appdata"}));
}

TEST(Inventory, HowAStackDeclaresItsVolumes)
{
  const auto services = engine::Json::parse(R"([
    {"Spec":{"TaskTemplate":{"ContainerSpec":{"Mounts":[
        {"Type":"volume","Source":"app_db","VolumeOptions":{"Labels":{"com.docker.stack.namespace":"app"}}},
        {"Type":"volume","Source":"app_nfs","VolumeOptions":{"DriverConfig":{"Name":"local",
            "Options":{"type":"nfs","o":"addr=10.0.0.1"}}}},
        {"Type":"bind","Source":"/etc"}]}}}},
    {"Spec":{"TaskTemplate":{"ContainerSpec":{"Mounts":[{"Type":"volume","Source":"app_db"},
        {"Type":"volume","Source":"app_ebs","VolumeOptions":{"DriverConfig":{"Name":"rexray/ebs"}}}]}}}},
    {"Spec":{}}])");
  using D = engine::VolumeDriver;
  EXPECT_EQ(engine::volume_drivers(services), (std::map<std::string, D>{
                                                  {"app_db", D{}}, {"app_ebs", D{"rexray/ebs", false}},
                                                  {"app_nfs", D{"local", true}}}))
      << "local without options unless a mount declares more; binds are no volumes";
  EXPECT_TRUE(engine::volume_drivers(engine::Json::object()).empty());
}

TEST(Inventory, VolumeToServicesMap)
{
  const auto mounts = engine::parse_mounts(engine::Json::parse(R"([
    {"Type":"volume","Source":"shop_db","Target":"/a"}, {"Type":"bind","Source":"/etc","Target":"/b"},
    {"Type":"volume","Target":"/c"}, {"Type":"volume","Source":"shop_db","Target":"/d"}, 7])"));
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[1], (engine::Mount{"bind", "/etc", "/b"}));
  EXPECT_EQ(mounts[2].source, std::nullopt);
  const auto map = engine::volume_services({{"shop_web", mounts}, {"shop_worker", engine::parse_mounts(engine::Json::parse(
                                                                                    R"([{"Type":"volume","Source":"shop_db"}])"))}});
  EXPECT_EQ(map, (engine::VolumeServices{{"shop_db", {"shop_web", "shop_web", "shop_worker"}}}))
      << "a service is listed once per mount of the volume; binds and mounts without Source are passed over";
}

TEST(Inventory, ContainersARestoreWouldNotStop)
{
  const auto containers = engine::Json::parse(R"([
    {"Id":"aaaaaaaaaaaaaaaa","Names":["/shop_db.1.xyz"],"Labels":{"com.docker.swarm.service.name":"shop_db"}},
    {"Id":"bbbbbbbbbbbbbbbb","Names":["/debug-shell"],"Labels":{}},
    {"Id":"cccccccccccccccc","Names":["/other_app.1.q"],"Labels":{"com.docker.swarm.service.name":"other_app"}},
    {"Id":"dddddddddddddddd","Labels":{"ostrell.run":"host=h pid=1 start=2"}},
    {"Id":"eeeeeeeeeeeeeeee"}])");
  EXPECT_EQ(engine::foreign_containers(containers, {"shop_db", "shop_web"}),
            (std::vector<std::string>{"debug-shell", "eeeeeeeeeeee", "other_app.1.q"}))
      << "tasks of the services stopped and helpers are not in the way; plain containers and other services are";
  EXPECT_TRUE(engine::foreign_containers(engine::Json::object(), {}).empty());
}
