#pragma once
// The proxy transport of a swarm node: inference requests between members.
//
// As a consumer the node takes a proxy command, picks the provider, seals the
// request under the room keys with a proof of membership (or, with end-to-end
// encryption switched off, proves its membership first and sends it plain) and
// relays the reply to the waiting local request. As a provider it checks the
// proof against the peer the request came from, opens the request, serves it
// from an attached LLM server and streams the reply back in sealed, numbered
// pieces of at most 3,000 bytes, the last one marked done; the consumer opens
// them strictly in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "swarm/swarm_node.hpp"

namespace zurera {

// Reply pieces a stream has in flight before it waits for acknowledgements.
inline constexpr std::size_t kReplyPieceWindow = 16;
// A piece not acknowledged within this gives the stream up.
inline constexpr std::chrono::seconds kReplyPieceAckTimeout{30};

// How often a request is sent again to its provider after a failed dial (when
// no other provider may take it) or a connection that closed before any byte
// of its reply arrived; the next such failure ends it.
inline constexpr std::uint32_t kSwarmRequestResends = 8;

inline constexpr std::string_view kPlaintextRejectedText = "Plaintext proxy rejected; upgrade to E2EE v2";
inline constexpr std::string_view kE2eeRoomMissingText = "E2EE enabled but room_id missing";
// How a provider's error begins when its attached server could not serve the
// request (the server's own words follow).
inline constexpr std::string_view kUpstreamErrorPrefix = "Upstream error: ";

// ZURERA_E2EE_ENABLED, read at every call: on when unset or not UTF-8, "1",
// or "true" in any letter case; off for anything else.
bool e2ee_enabled();

// When a request of the node is given up if nothing more comes, from `now`:
// its answer (a whole reply, which comes only once the provider's server is
// done with it, or the header of one in pieces) may take the request-response
// time-out; once answered, its pieces may stay silent for the reply time-out.
std::chrono::steady_clock::time_point reply_deadline(const SwarmNodeSettings& settings, bool answered,
                                                     std::chrono::steady_clock::time_point now);
// The bound of one exchange with this process's inference vault, when the
// node hands it a request it serves: the request-response time-out, as long
// as the consumer waits for its answer.
std::chrono::steady_clock::duration vault_exchange_limit(const SwarmNodeSettings& settings);

// The node handlers of the transport (requests, responses, failed requests,
// proxy commands, new connections), added to `base`; a peer_connected
// handler already in `base` still runs.
SwarmNodeHandlers swarm_proxy_handlers(SwarmNodeHandlers base = {});

}  // namespace zurera
