#pragma once
// A stand-in for the swarm or cluster manager: takes the proxy's commands off
// a command channel and answers on each command's reply channel the way the
// serving side does, by model name:
//   "remote-chat"    the reply of an OpenAI-compatible server, in chunks
//                    (server-sent events when the body asks to stream), or
//                    Ollama chat lines for an "/api/..." path (one Ollama chat
//                    object when the body sets "stream" false, in one line as
//                    the consumer's relay hands a peer's reply on);
//   "remote-error"   one chunk, then the error item kErrorText;
//   "remote-silent"  nothing at all (the sender is kept until the manager stops);
//   anything else    the error item "No swarm advertises model {}".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/proxy_command.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::test {

class FakeProxyManager {
 public:
  static constexpr const char* kErrorText = "peer failed: \"overloaded\"\n\ndata: {\"injected\":true}";
  static constexpr const char* kReplyText = "hello from the network";

  explicit FakeProxyManager(const boost::asio::any_io_executor& executor)
      : channel_(make_proxy_command_channel(executor)), shared_(std::make_shared<Shared>()) {
    platform::runtime::spawn(executor, "fake proxy manager", serve(channel_, shared_));
  }
  ~FakeProxyManager() { stop(); }
  FakeProxyManager(const FakeProxyManager&) = delete;
  FakeProxyManager& operator=(const FakeProxyManager&) = delete;

  const std::shared_ptr<ProxyCommandChannel>& channel() const { return channel_; }

  // Copies of the commands taken so far (reply senders left out).
  std::vector<ProxyCommand> commands() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->commands;
  }

  // Closes the channel (the manager no longer runs) and lets go of held replies.
  void stop() {
    channel_->close();
    std::lock_guard lock(shared_->mutex);
    shared_->held.clear();
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<ProxyCommand> commands;
    std::vector<ProxyReplySender> held;
  };

  static boost::asio::awaitable<void> answer(ProxyCommand command) {
    const bool stream = command.body.is_object() && command.body.value("stream", false) == true;
    const bool whole = command.body.is_object() && command.body.value("stream", true) == false;
    const std::string& model = command.model;
    if (model == "remote-chat") {
      std::vector<std::string> pieces;
      if (command.path.starts_with("/api/") && whole) {
        const nlohmann::json object = {{"created_at", "2026-01-01T00:00:00+00:00"},
                                       {"done", true},
                                       {"message", {{"content", kReplyText}, {"role", "assistant"}}},
                                       {"model", model}};
        pieces = {object.dump() + "\n"};
      } else if (command.path.starts_with("/api/")) {
        // A provider answers an Ollama request in Ollama lines, cut anywhere.
        const std::string lines = FakeLlmServer::ndjson_chat(model, kReplyText);
        pieces = {lines.substr(0, 7), lines.substr(7, 40), lines.substr(47)};
      } else if (stream) {
        pieces = FakeLlmServer::sse_chat_events(model, kReplyText, std::nullopt, true);
      } else {
        const std::string whole = FakeLlmServer::whole_chat(model, kReplyText, std::nullopt);
        pieces = {whole.substr(0, whole.size() / 2), whole.substr(whole.size() / 2)};
      }
      for (std::string& piece : pieces) {
        ProxyReplyItem item = ProxyReplyItem::chunk(std::move(piece));
        const bool sent = co_await command.reply.send(std::move(item));
        if (!sent) co_return;
      }
    } else if (model == "remote-error") {
      const std::string first =
          stream ? FakeLlmServer::sse_chat_events(model, "partial", std::nullopt, false)[1] : "";
      if (!first.empty()) {
        ProxyReplyItem item = ProxyReplyItem::chunk(first);
        co_await command.reply.send(std::move(item));
      }
      ProxyReplyItem failure = ProxyReplyItem::error(kErrorText);
      co_await command.reply.send(std::move(failure));
    } else {
      ProxyReplyItem failure = ProxyReplyItem::error("No swarm advertises model " + model);
      co_await command.reply.send(std::move(failure));
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<ProxyCommandChannel> channel,
                                            std::shared_ptr<Shared> shared) {
    for (;;) {
      auto [ec, command] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(shared->mutex);
        ProxyCommand copy = command;
        copy.reply = ProxyReplySender();
        shared->commands.push_back(std::move(copy));
        if (command.model == "remote-silent") {
          shared->held.push_back(std::move(command.reply));
          continue;
        }
      }
      const auto executor = channel->get_executor();
      platform::runtime::spawn(executor, "fake proxy answer", answer(std::move(command)));
    }
  }

  std::shared_ptr<ProxyCommandChannel> channel_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zurera::test
