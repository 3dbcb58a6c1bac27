#pragma once
// What the inference vault does with one message from its local connection.
// An encrypted inference request is checked (its proof must verify under the
// room's key text, once per request), opened with the room keys and served on
// the remote road's own run for the vault (remote_road/provider_road.hpp: no
// checks, shaping or accounting, which the forwarding side sees to; an Ollama
// chat that a chat-completions server answers still leaves as Ollama chat),
// and the server's whole reply is sealed under the same session key into one
// encryptedproxyresponse. Every failure is an encryptedproxyresponse with an
// error and empty nonce and ciphertext; any other message comes back unchanged.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "config/shared_client_config.hpp"
#include "llm_registry/llm_registry.hpp"
#include "p2p_protocol/stream_message.hpp"
#include "p2p_proxy/proxy_auth.hpp"
#include "remote_road/road_context.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// A reply text longer than this would not fit one frame once sealed (each
// ciphertext byte takes up to four characters of JSON): it is refused.
inline constexpr std::size_t kVaultReplyTextLimit = 4'000'000;
inline constexpr std::string_view kVaultReplyTooLargeText = "reply too large for the inference vault";

// The proofs the vault has taken, shared by its connections.
struct VaultProofs {
  std::mutex mutex;
  ProofReplayCache cache;
};

struct VaultContext {
  std::shared_ptr<SharedClientConfig> config;
  std::shared_ptr<const LlmRegistry> registry;  // none: "backend not configured"
  TxDb db;
  std::shared_ptr<VaultProofs> proofs = std::make_shared<VaultProofs>();
  // The road the requests take (its room keys cached there); made from the
  // members above when none is given.
  SharedRoadContext road = nullptr;
};

// The context with its road made, for a listener whose connections share it.
VaultContext with_vault_road(VaultContext ctx);

boost::asio::awaitable<StreamMessage> serve_sidecar_request(VaultContext ctx, StreamMessage message);

}  // namespace zurera
