#pragma once
// The provider's road of one request from another peer, whatever carried it
// (a swarm's request-response stream, a cluster's data channel, the inference
// vault's local connection). The transport decodes its frames, opens a sealed
// request (sealed_request.hpp) and hands the request here with a writer of
// its own framing; the road then:
//   1. counts the request's start for the requester (the request tracker);
//   2. runs the checks in order: the requester is not blocked, the network is
//      not in maintenance, the model is the one the connection was approved
//      for, the path is an inference path, an attached server hosts the model
//      (none other is asked in its place); a refusal ends it;
//   3. shapes the body (usage asked for in streams, the generation defaults);
//   4. starts the reply (the transport's header), then asks the attached
//      server that hosts the model, or this process's inference vault;
//   5. relays the reply as it comes, an Ollama chat answered by a
//      chat-completions server turned into Ollama chat lines (ollama_reply.hpp),
//      each byte that is not UTF-8 replaced by U+FFFD, its usage scanned and
//      each piece counted;
//   6. ends it whole, or with the failure's text after what arrived; a
//      consumer gone stops the reading and lets the server's connection go
//      (ReplyWriter::consumer_gone);
//   7. counts the finish or the failure, and hands the transaction (and a
//      cluster's usage report) off to be written; nothing here waits for it.
//      A reply cut by its consumer's going counts as finished with what had
//      come up to the cut where the transport says so (records_cut_reply: a
//      plaintext reply on a data channel), else as failed.
// The vault's own run of a request (vault_run) only serves: the forwarding
// side has checked, counts and records it, and the vault neither shapes nor
// records.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "network/peer_ids.hpp"
#include "remote_road/reply_writer.hpp"
#include "remote_road/sealed_request.hpp"

namespace zurera {

struct RoadRequest {
  std::string req_id;
  // The asking peer's client peer id (a peer that never proved one: its
  // transport id as text). Names it for the blocked-peer check, the tracker
  // and the record.
  ClientPeerId requester_id;
  RoadNetwork network = RoadNetwork::swarm;
  std::string network_id;  // the swarm id or the cluster id
  std::string path;
  nlohmann::json body;
  std::optional<std::string> approved_model;
  // This peer's id: the provider of the transaction.
  std::string own_peer_id;
  // A sealed request: how its reply is sealed.
  std::optional<ReplySeal> seal;
  // Served by this process's inference vault (the sidecar on): the request
  // as the vault takes it. Its one sealed reply is opened with `seal`.
  std::optional<EncryptedProxyRequest> vault_request;
  bool vault_run = false;
};

boost::asio::awaitable<void> serve_road_request(SharedRoadContext ctx, RoadRequest request,
                                                ReplyWriter& writer);

// The refusal of the checks (step 2), or none.
boost::asio::awaitable<std::optional<RoadRefusal>> road_refusal(SharedRoadContext ctx,
                                                                const RoadRequest& request,
                                                                const std::string& model,
                                                                const ReplyWriter& writer);

inline constexpr std::string_view kRoadBlockedText = "Peer is blocked";
inline constexpr std::string_view kRoadMaintenanceText = "Peer is in maintenance mode";
inline constexpr std::string_view kRoadModelMismatchText = "Model does not match approved connection";
inline constexpr std::string_view kVaultUnexpectedReplyText = "unexpected reply from the inference vault";

}  // namespace zurera
