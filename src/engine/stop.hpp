// Stopping services (one at a time, or a whole stack at once under a progress display)
// and scaling them back.
#pragma once

#include "engine/connection.hpp"
#include "engine/inventory.hpp"

#include <string>
#include <vector>

namespace ostrell::engine {

// Scales the service to 0 and waits, printing a line per 2-second poll, until none of its
// tasks is running or starting. A missing service prints "not found" and returns; a service
// that is not replicated is left running with a line saying so. Throws Interrupted when the
// operator interrupts the wait.
void stop_service(const Connection& docker_client, const std::string& service_name);

// Stops every service at once: one stop task per service (engine requests on worker threads,
// 0.15-second pauses on this thread), one progress row each; returns when all have stopped or
// cannot be stopped. The first failure cancels the rest and is thrown once requests under way
// have ended; an interrupt throws Interrupted the same way.
void stop_stack_services_async(const Connection& docker_client, const std::vector<std::string>& services);

// Scales the service back to its recorded scale through `connection` and prints the outcome;
// a global service or one without a recorded count is left as it is, with a line saying so.
void start_service(const Connection& connection, const std::string& service_name, const RecordedScale& scale);

// start_service over a connection opened for this call.
void start_service(const std::string& service_name, const RecordedScale& scale);

} // namespace ostrell::engine
