#include "flows/backup.hpp"

namespace ostrell::flows {

bool backup(const Run&, const std::string&, const Selection&)
{
  return true;
}

} // namespace ostrell::flows
