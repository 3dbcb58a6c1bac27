#include "peer_core/console_log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/core/console.hpp"

namespace zurera {

namespace console = platform::core::console;

namespace {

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

void use_console_log() {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<WaitingConsoleSink>());
  logger->set_level(spdlog::default_logger()->level());
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace zurera
