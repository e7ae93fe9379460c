// Options from a service's labels.
#include "flows/service_options.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using namespace ostrell;

// Reads label maps through options_from_labels and checks the resulting options, or the Error that
// refuses a value. A bad value is never replaced by a default: the message names the service, the
// label and what is allowed. The stop rule is checked for one service with stops and for a list
// with stopped_services, which must agree.
TEST(ServiceOptions, EachHookHasATimeLimit)
{
  using std::chrono::seconds;
  // Without the label a hook gets 1800 seconds, half an hour. The upper limit, 604800, is seven
  // days and is itself allowed.
  EXPECT_EQ(flows::options_from_labels("shop_db", {}).hook_timeout, seconds(1800));
  EXPECT_EQ(flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", "2"}}).hook_timeout, seconds(2));
  EXPECT_EQ(flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", "604800"}}).hook_timeout, seconds(604800));
  // One past each end of the range, then forms that are not plain digits: a sign, a fraction, a
  // unit, a leading space, nothing. The last value does not fit in 64 bits and must be refused,
  // not wrapped round to a number in range.
  for (const char* bad : {"0", "-5", "1.5", "30m", " 30", "", "604801", "99999999999999999999"}) {
    try {
      flows::options_from_labels("shop_db", {{"ostrell.hook.timeout", bad}});
      // Reached only when nothing was thrown.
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
  // ostrell.exclude=true decides before ostrell.stop is looked at, so even stop=true does not
  // bring such a service back.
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
    // The size is read before the push, so the names run from shop_0 to shop_7 in the order of the
    // cases.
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
  // The names come back in the order of the list: shop_0, shop_1 and shop_7 for a backup, and
  // shop_2 and shop_6 besides for a restore.
  EXPECT_EQ(flows::stopped_services(all, Work::backup), backed_up);
  EXPECT_EQ(flows::stopped_services(all, Work::restore), restored);
  EXPECT_TRUE(flows::stopped_services({}, Work::restore).empty());
}

// ostrell.backup.exclude: comma-separated paths inside each volume, taken literally.
TEST(ServiceOptions, BackupExcludeTakesPathsInsideTheVolume)
{
  // Spaces around a path, a leading ./ and a closing slash are trimmed, inner spaces stay, and a
  // repeated path is kept once. Trimming comes before the test for emptiness, so " ./ " is refused
  // as empty.
  const struct {
    const char* value;
    std::vector<std::string> paths; // empty: refused
    const char* error;
  } cases[] = {
      {"pg_wal", {"pg_wal"}, ""},
      {"cache, tmp/uploads/ ,./log/a b", {"cache", "tmp/uploads", "log/a b"}, ""},
      {"data/*.tmp,cache,cache", {"data/*.tmp", "cache"}, ""},
      {"/var/lib/db", {}, "'/var/lib/db' is absolute; it takes paths relative to the volume"},
      {"cache,../other", {}, "'../other' holds a '..' part; it takes paths inside the volume"},
      {"a/../../b", {}, "'a/../../b' holds a '..' part; it takes paths inside the volume"},
      {"a/./b", {}, "'a/./b' holds a '.' part; it takes paths inside the volume"},
      {"a//b", {}, "'a//b' holds a '//' part; it takes paths inside the volume"},
      {"", {}, "it takes paths relative to the volume, separated by commas, and one of them is empty"},
      {"cache,,tmp", {}, "it takes paths relative to the volume, separated by commas, and one of them is empty"},
      {" ./ ", {}, "it takes paths relative to the volume, separated by commas, and one of them is empty"},
      {"a\nb", {}, "a path in it holds a line break"},
  };
  for (const auto& c : cases) {
    try {
      const auto options = flows::options_from_labels("shop_db", {{"ostrell.backup.exclude", c.value}});
      EXPECT_EQ(options.backup_exclude, c.paths) << c.value;
      // Fails when a value meant to be refused was taken; the same check turned round in the catch
      // block fails when a good one was refused.
      EXPECT_FALSE(c.paths.empty()) << c.value << " was taken";
    } catch (const Error& e) {
      EXPECT_TRUE(c.paths.empty()) << c.value << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string("service 'shop_db' has the label ostrell.backup.exclude=")),
                std::string::npos)
          << e.what();
      EXPECT_TRUE(std::string(e.what()).ends_with(c.error)) << e.what();
    }
  }
  // A missing label means no exclusions, unlike an empty value, which is refused above.
  EXPECT_TRUE(flows::options_from_labels("shop_db", {}).backup_exclude.empty());
}
