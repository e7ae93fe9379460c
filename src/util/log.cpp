/*
 * Builds the process-wide spdlog logger and the form of its entries. setup() without arguments
 * makes a standard error sink and passes it to the other setup(), which gives a new logger its
 * formatter and levels before installing it as spdlog's default. When an entry is formatted, the
 * custom flag in the pattern asks level_name() for the level text.
 */
#include "util/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace ostrell::log {

namespace {

// Writes the level name in capitals, with WARNING spelt out.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
  {
    const std::string name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override
  {
    // The flag keeps no state, so a new one serves as a copy when spdlog clones the formatter.
    return std::make_unique<LevelFlag>();
  }
};

} // namespace

std::string level_name(spdlog::level::level_enum level)
{
  switch (level) {
  case spdlog::level::trace: return "TRACE";
  case spdlog::level::debug: return "DEBUG";
  case spdlog::level::info: return "INFO";
  case spdlog::level::warn: return "WARNING";
  case spdlog::level::err: return "ERROR";
  case spdlog::level::critical: return "CRITICAL";
  default: return "OFF";
  }
}

void setup()
{
  setup(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

void setup(spdlog::sink_ptr sink)
{
  auto logger = std::make_shared<spdlog::logger>("ostrell", std::move(sink));
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern(), which compiles the pattern at once and looks up
  // '*' then.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
  logger->set_formatter(std::move(formatter));
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(std::move(logger));
}

} // namespace ostrell::log
