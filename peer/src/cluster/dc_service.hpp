#pragma once
// The data-channel service: what a peer does with each message of one
// cluster "secure-chat" channel, in both roles. The channel hands over one
// message at a time and waits for the run to end; serving a request runs in a
// task of its own. Nothing is reported to the caller: a failed frame is
// answered on the channel, printed, or dropped, and the next message is
// handled afresh.
//
// Provider role: sealed requests (whole, or start, chunks and end) are opened
// after their proof is checked against the channel's remote peer (a request
// without a proof is refused) and served, by the inference vault when the
// inference sidecar is on (the request goes to it as it came, one that came in
// pieces made whole); plaintext requests are refused
// while end-to-end encryption is on, else served. Consumer role: requests are
// never served. Both roles: reply frames of requests sent on this channel go
// to the reply relay; "ping" is answered with "pong".
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/dc_context.hpp"
#include "cluster/dc_seal.hpp"
#include "webrtc/channel_hooks.hpp"

namespace zurera {

struct PendingPlainRequest {
  std::string path;
  std::vector<ProxyRequestChunk> chunks;  // arrival order
  std::size_t bytes = 0;
};

struct PendingSealedRequest {
  EncryptedProxyRequestStart start;
  std::vector<SealedRequestPiece> pieces;  // arrival order
  std::size_t bytes = 0;
};

// One channel's record. Its assemblies are touched only by the channel's
// message runs, which never overlap.
struct DataChannelService {
  std::shared_ptr<DataChannelBooks> books;
  std::string cluster_id;
  std::string remote_peer_id;
  DataChannelRole role = DataChannelRole::consumer;
  // Provider side: what each request's model is checked against (none: no check).
  std::shared_ptr<const ApprovedModels> approved_models;
  // Weak: the channel holds the handler that holds this record.
  std::weak_ptr<platform::webrtc::DataChannel> channel;
  std::map<std::string, PendingPlainRequest> plain_requests;
  std::map<std::string, PendingSealedRequest> sealed_requests;
};

boost::asio::awaitable<void> run_data_channel_service(std::shared_ptr<DataChannelService> service,
                                                      std::string payload);

}  // namespace zurera
