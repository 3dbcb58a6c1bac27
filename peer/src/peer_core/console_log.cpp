/*
 * Routes the process's default spdlog logger into the console module's deferred output.
 * use_console_log builds the logger around the sink below and takes its level from the environment
 * through parse_log_level; an event that passes that level is formatted by the sink and queued as
 * text, and an spdlog flush pushes the queue out.
 */
#include "peer_core/console_log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/core/case_mapping.hpp"
#include "platform/core/console.hpp"
#include "platform/core/env.hpp"

namespace zurera {

namespace console = platform::core::console;

namespace {

// The base class holds its mutex around sink_it_ and flush_, so neither locks again and the shared
// formatter serves one thread at a time.
class WaitingConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    console::out_text_later(std::string_view(line.data(), line.size()));
  }
  void flush_() override { console::flush(); }
};

}  // namespace

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
  using spdlog::level::level_enum;
  // Only letter case is evened out: "WARN" matches, but " warn" with a leading space yields none.
  const std::string name = platform::core::ascii_lower(text);
  static constexpr std::pair<std::string_view, level_enum> kNames[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug},       {"info", level_enum::info},
      {"warn", level_enum::warn},   {"warning", level_enum::warn},      {"error", level_enum::err},
      {"err", level_enum::err},     {"critical", level_enum::critical}, {"off", level_enum::off},
  };
  for (const auto& [known, level] : kNames) {
    if (name == known) return level;
  }
  return std::nullopt;
}

void use_console_log() {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<WaitingConsoleSink>());
  const auto named = platform::core::env_var(kLogLevelVariable);
  // Set before the logger becomes the default, so no event passes through it at another level.
  logger->set_level(named ? parse_log_level(*named).value_or(spdlog::level::info) : spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace zurera
