// The run's log: one entry per line on standard error, "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message", threshold DEBUG.
#pragma once

#include <spdlog/spdlog.h>

#include <string>

namespace ostrell::log {

// Configures the process-wide log on standard error; called once, after start-up.
void setup();

// Configures the process-wide log in the same line form on `sink` (tests read it back).
void setup(spdlog::sink_ptr sink);

// The level name as it appears in an entry: DEBUG, INFO, WARNING, ERROR.
std::string level_name(spdlog::level::level_enum level);

} // namespace ostrell::log
