#pragma once
// The seam between the WebRTC sessions of a cluster's lobby session and the
// encrypted data-channel service that runs on their channels. The sessions
// negotiate, keep and close peer connections; the service reads and writes
// what travels on an open channel, in both roles.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "network/proxy_command.hpp"
#include "platform/webrtc/data_channel.hpp"
#include "webrtc/approved_models.hpp"

namespace zurera {

// Which end of the session this peer is: the offering side asked for a
// provider (consumer), the answering side accepted the offer (provider).
// Only a provider's channels serve requests.
enum class DataChannelRole { consumer, provider };

// One open "secure-chat" channel and whom it leads to.
struct DataChannelPeer {
  std::string cluster_id;
  std::string remote_peer_id;
  std::shared_ptr<platform::webrtc::DataChannel> channel;
  DataChannelRole role = DataChannelRole::consumer;
  // Provider side: the models the requester's connections were approved
  // for; requests for another model are refused. None: no check.
  std::shared_ptr<const ApprovedModels> approved_models = nullptr;
};

struct DataChannelHooks {
  // The handler of every message of one channel (requests when this peer
  // serves, replies when it asked). Called once per channel, on the
  // session's executor, before the channel's handlers are started.
  std::function<platform::webrtc::DataChannel::MessageHandler(const DataChannelPeer&)> make_message_handler;
  // Sends a proxy request to the provider at the other end of an open
  // channel and registers the waiting local request; the reply, or an error
  // text, reaches command.reply. A plain function that returns a coroutine's
  // task (g++ 12 and by-value parameters of coroutine lambdas).
  std::function<boost::asio::awaitable<void>(DataChannelPeer, ProxyCommand)> send_proxy_request;
  // The channel closed, or its session ended or was replaced: requests still
  // waiting on it end with `error`, or (none) with the service's own text
  // for a closed channel.
  std::function<void(const DataChannelPeer&, const std::optional<std::string>& error)> channel_closed;
  // The friends of a cluster that rank behind for this peer's requests now,
  // each with the time of its latest trouble (the oldest is the least bad):
  // their server failed one lately, or one has gone quiet far longer than
  // theirs usually do. Unset: none do.
  std::function<std::map<std::string, std::chrono::steady_clock::time_point>(const std::string& cluster_id)>
      providers_behind;
};

}  // namespace zurera
