#include "flows/restore.hpp"

namespace ostrell::flows {

bool restore(const Run&, const std::string&, const Selection&)
{
  return true;
}

} // namespace ostrell::flows
