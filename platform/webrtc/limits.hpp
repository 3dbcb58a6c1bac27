#pragma once
// The WebRTC layer's limits in one place, each with its reason.
#include <chrono>
#include <cstddef>

namespace zurera::platform::webrtc {

// Largest message a channel sends or accepts: every message is one SCTP user
// message, and 8 KiB keeps a channel's messages well under the smallest
// maximum message size that browsers announce.
inline constexpr std::size_t kMaxMessageBytes = 8192;

// Sends wait while more than this is queued in the channel's SCTP buffer and
// resume once it fell under the low mark: webrtcbin itself never pushes back.
inline constexpr std::size_t kBufferedHighBytes = 1024 * 1024;
inline constexpr std::size_t kBufferedLowBytes = 256 * 1024;
// A send that finds no room for this long fails: the peer no longer reads.
inline constexpr std::chrono::seconds kSendRoomBound{30};

// Received messages waiting for the channel's handler; more means the handler
// cannot keep up and the channel is closed rather than growing without end.
inline constexpr std::size_t kInboundQueueMessages = 4096;

// Candidate gathering ends within this bound even when a STUN or TURN server
// does not answer (libnice gives up on its own after about 2 s).
inline constexpr std::chrono::seconds kGatheringBound{10};

// Before gathering, each STUN and TURN server is probed once: a name that does
// not resolve or an address that refuses leaves the server out at once. A STUN
// answer from anywhere comes well within this; a server still silent after it
// stays in and libnice tries it.
inline constexpr std::chrono::milliseconds kServerProbeBound{500};

// Answers of webrtcbin to an offer, answer or description request.
inline constexpr std::chrono::seconds kNegotiationStepBound{10};

// Closing: the ICE agent's close and the pipeline's stop, each.
inline constexpr std::chrono::seconds kCloseStepBound{5};

}  // namespace zurera::platform::webrtc
