// Options from a service's labels.
#include "flows/service_options.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
