#include "flows/service_guard.hpp"

#include "engine/stop.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"

#include <fmt/format.h>

namespace ostrell::flows {

using terminal::say;

ServiceGuard::~ServiceGuard()
{
  if (services_.empty()) {
    return;
  }
  // The flow ended early: nothing may stay stopped.
  say("Bringing stopped services back to their scales...");
  for (const auto& [service, scale] : services_) {
    try {
      engine::start_service(run_.docker_client, service, scale, say);
    } catch (const std::exception& e) {
      say(fmt::format("Service '{}' could not be scaled back: {}", service, e.what()));
    }
  }
  interrupt::set_left_behind("");
}

void ServiceGuard::add(const std::string& service, const engine::RecordedScale& scale)
{
  for (const auto& entry : services_) {
    if (entry.first == service) {
      return;
    }
  }
  if (!scope_) {
    scope_.emplace();
  }
  services_.emplace_back(service, scale);
  publish();
}

void ServiceGuard::restart()
{
  auto services = std::move(services_);
  services_.clear();
  for (size_t i = 0; i < services.size(); ++i) {
    // Should a restart fail, the ones not yet restarted are still owed a restart.
    services_.assign(services.begin() + static_cast<long>(i), services.end());
    const auto& [service, scale] = services[i];
    engine::start_service(run_.docker_client, service, scale, say);
  }
  services_.clear();
  publish();
}

void ServiceGuard::publish() const
{
  std::string names;
  for (const auto& entry : services_) {
    names += (names.empty() ? "" : ", ") + entry.first;
  }
  interrupt::set_left_behind(names);
}

void stop_volume_services(const Run& run, ServiceGuard& guard, const std::vector<std::string>& services)
{
  for (const auto& service : services) {
    try {
      guard.add(service, engine::get_service_scale(run.docker_client, service));
    } catch (const NotFound&) {
      // stop_service reports it
    }
    engine::stop_service(run.docker_client, service, say);
  }
}

} // namespace ostrell::flows
