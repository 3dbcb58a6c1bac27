#pragma once
// A request for a model that only the peer network holds, as the proxy queues
// it for the swarm or the cluster manager, and the channel its reply comes
// back on: text chunks of the serving peer's reply in order, or error texts.
//
// The reply channel holds at most kProxyReplyCapacity items. Its sending end
// travels inside the command and may be copied; when the last copy is gone the
// receiver sees the end of the reply (after every item already queued). When
// the receiving end is gone before the end of the reply (the client left, or
// the proxy gave up on the reply), further sends fail and the sending side is
// told at once (on_receiver_gone), so that the request ends where it runs.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "network/peer_ids.hpp"

namespace zurera {

inline constexpr std::size_t kProxyReplyCapacity = 100;
// Commands a manager has not taken yet; a sender waits (bounded) beyond it.
inline constexpr std::size_t kProxyCommandCapacity = 64;

// One item of a reply: a chunk of the peer's reply text, or an error text.
struct ProxyReplyItem {
  enum class Kind { chunk, error };
  Kind kind = Kind::chunk;
  std::string text;

  static ProxyReplyItem chunk(std::string text) { return {Kind::chunk, std::move(text)}; }
  static ProxyReplyItem error(std::string text) { return {Kind::error, std::move(text)}; }
  bool operator==(const ProxyReplyItem&) const = default;
};

// A non-zero code on the channel marks the end of the reply.
using ProxyReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ProxyReplyItem)>;

namespace detail {
struct ReplySenderCore;
struct ReceiverWatch;
}  // namespace detail

// The sending end. Copies share one end; the reply ends when the last copy goes.
class ProxyReplySender {
 public:
  ProxyReplySender() = default;
  ProxyReplySender(std::shared_ptr<ProxyReplyChannel> channel, std::shared_ptr<detail::ReceiverWatch> watch);

  // Queues one item, waiting while the channel is full. False when the
  // receiver is gone (or this sender is empty).
  boost::asio::awaitable<bool> send(ProxyReplyItem item) const;
  bool valid() const { return core_ != nullptr; }
  // Ends this copy's share of the reply at once.
  void reset() { core_.reset(); }
  // Whether the receiving end went before the end of the reply.
  bool receiver_gone() const;
  // `handler` is called once when the receiving end goes before the end of
  // the reply (at once when it already has), on the thread where it goes:
  // it posts to its owner. A later call replaces an earlier handler.
  void on_receiver_gone(std::function<void()> handler) const;

 private:
  std::shared_ptr<detail::ReplySenderCore> core_;
};

// What a wait for the next item gave.
struct ProxyReplyWait {
  enum class Outcome { item, ended, timed_out };
  Outcome outcome = Outcome::ended;
  ProxyReplyItem item;
};

// The receiving end; dropping it closes the channel, so later sends fail,
// and tells the sending side when it had not read the reply's end.
class ProxyReplyReceiver {
 public:
  ProxyReplyReceiver() = default;
  ProxyReplyReceiver(std::shared_ptr<ProxyReplyChannel> channel, std::shared_ptr<detail::ReceiverWatch> watch)
      : channel_(std::move(channel)), watch_(std::move(watch)) {}
  ProxyReplyReceiver(ProxyReplyReceiver&&) noexcept = default;
  ProxyReplyReceiver& operator=(ProxyReplyReceiver&& other) noexcept;
  ~ProxyReplyReceiver();

  // The next item; ended once every sender is gone and the queue is empty;
  // timed_out when nothing came within `timeout`.
  boost::asio::awaitable<ProxyReplyWait> receive(std::chrono::milliseconds timeout);

 private:
  // Closes the channel; before the reply's end, the sending side hears of it.
  void leave();

  std::shared_ptr<ProxyReplyChannel> channel_;
  std::shared_ptr<detail::ReceiverWatch> watch_;
};

struct ProxyReplyPair {
  ProxyReplySender sender;
  ProxyReplyReceiver receiver;
};

// A fresh reply channel of capacity kProxyReplyCapacity.
ProxyReplyPair make_proxy_reply_channel(const boost::asio::any_io_executor& executor);

struct ProxyCommand {
  std::string model;
  std::string path;                     // the local API path the serving peer calls
  std::optional<ClientPeerId> peer_id;  // a specific provider peer
  std::optional<ClusterId> cluster_id;
  std::optional<SwarmId> swarm_id;
  nlohmann::json body;  // the request as the peer receives it
  ProxyReplySender reply;
};

// A manager's command queue. A closed channel means the manager does not run.
using ProxyCommandChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ProxyCommand)>;

std::shared_ptr<ProxyCommandChannel> make_proxy_command_channel(const boost::asio::any_io_executor& executor);

}  // namespace zurera
