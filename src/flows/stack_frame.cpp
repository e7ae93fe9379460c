#include "flows/stack_frame.hpp"

#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/stop.hpp"
#include "flows/service_guard.hpp"
#include "terminal/progress.hpp"
#include "terminal/tty.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <spdlog/spdlog.h>

namespace ostrell::flows {

using terminal::say;

bool for_each_stopped_stack(const Run& run, const std::vector<std::string>& stacks, const std::string& heading,
                            const VolumeCheck& check, const VolumeWork& work)
{
  std::vector<Outcome> outcomes;
  for (const auto& stack : stacks) {
    interrupt::check(); // nothing new is stopped after an interrupt
    if (!archive::valid_name(stack)) {
      spdlog::error("'{}' is not a valid stack name; it was skipped.", printable(stack));
      outcomes.push_back({printable(stack), false, "not a valid stack name"});
      continue;
    }
    say(heading + stack);
    const auto volumes = engine::get_stack_volumes(run.docker_client, stack);
    std::vector<std::string> ready;
    for (const auto& volume : volumes) {
      interrupt::check();
      // Names from the engine pass the same check as names from the store.
      if (!archive::valid_name(volume)) {
        spdlog::error("'{}' is not a valid volume name; it was skipped.", printable(volume));
        outcomes.push_back({printable(volume), false, "not a valid volume name"});
      } else if (auto skip = check ? check(stack, volume) : std::nullopt) {
        outcomes.push_back(std::move(*skip));
      } else {
        ready.push_back(volume);
      }
    }
    if (!volumes.empty() && ready.empty()) {
      say("No volume of the stack can be worked on; its services were left running.");
      continue;
    }
    say("Stopping services in the stack...");
    const auto services_in_stack = engine::get_stack_services(run.docker_client, stack);
    ServiceGuard service_scales(run);
    for (const auto& service : services_in_stack) {
      service_scales.add(service, engine::get_service_scale(run.docker_client, service));
    }
    {
      terminal::ProgressDisplay progress(run.screen);
      engine::stop_stack_services_async(run.docker_client, services_in_stack, service_scales.mark(), progress);
    }
    for (const auto& volume : ready) {
      interrupt::check();
      outcomes.push_back(work(stack, volume));
    }
    say("Starting services in the stack...");
    service_scales.restart();
    say("Services started.");
  }
  return print_summary(outcomes);
}

} // namespace ostrell::flows
