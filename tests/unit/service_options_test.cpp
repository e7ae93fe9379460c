// Options from a service's labels.
#include "flows/service_options.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using namespace ostrell;

TEST(ServiceOptions, EachHookHasATimeLimit)
{
  using std::chrono::seconds;
  EXPECT_EQ(flows::options_from_labels("shop_db", {}).hook_timeout, seconds(1800));
  EXPECT_EQ(flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", "2"}}).hook_timeout, seconds(2));
  EXPECT_EQ(flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", "604800"}}).hook_timeout, seconds(604800));
  for (const char* bad : {"0", "-5", "1.5", "30m", " 30", "", "604801", "99999999999999999999"}) {
    try {
      flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", bad}});
      ADD_FAILURE() << "'" << bad << "' was taken";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("service 'shop_db' has the label ostrell.hook.timeout=") + bad +
                                           ": it takes whole seconds from 1 to 604800");
    }
  }
}

// One rule of which services a run stops, from the labels: a service left out is never stopped,
// by a backup or a restore; ostrell.stop=false keeps a service running through a backup alone.
TEST(ServiceOptions, OneRuleSaysWhichServicesARunStops)
{
  using flows::Work;
  const struct {
    std::map<std::string, std::string> labels;
    bool backup; // stopped by a backup
    bool restore;
  } cases[] = {
      {{}, true, true},
      {{{"ostrell.stop", "true"}}, true, true},
      {{{"ostrell.stop", "false"}}, false, true},
      {{{"ostrell.exclude", "true"}}, false, false},
      {{{"ostrell.exclude", "true"}, {"ostrell.stop", "true"}}, false, false},
      {{{"ostrell.exclude", "true"}, {"ostrell.stop", "false"}}, false, false},
      {{{"ostrell.exclude", "false"}, {"ostrell.stop", "false"}}, false, true},
      {{{"ostrell.exclude", "false"}}, true, true},
  };
  std::vector<flows::ServiceOptions> all;
  std::vector<std::string> backed_up, restored;
  for (const auto& c : cases) {
    const std::string name = "shop_" + std::to_string(all.size());
    all.push_back(flows::options_from_labels(name, c.labels));
    EXPECT_EQ(flows::stops(all.back(), Work::backup), c.backup) << name;
    EXPECT_EQ(flows::stops(all.back(), Work::restore), c.restore) << name;
    if (c.backup) {
      backed_up.push_back(name);
    }
    if (c.restore) {
      restored.push_back(name);
    }
  }
  EXPECT_EQ(flows::stopped_services(all, Work::backup), backed_up);
  EXPECT_EQ(flows::stopped_services(all, Work::restore), restored);
  EXPECT_TRUE(flows::stopped_services({}, Work::restore).empty());
}
