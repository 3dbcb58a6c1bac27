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

// The receive buffer asked for on the socket of a connection's selected
// candidate pair (the system's default is about 200 KiB; it caps the size at
// its net.core.rmem_max). On a loaded machine a burst of a few hundred
// datagrams can come while the ICE thread waits for a core.
inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Received messages waiting for the channel's handler; more means the handler
// cannot keep up and the channel is closed rather than growing without end.
inline constexpr std::size_t kInboundQueueMessages = 4096;

// Candidate gathering ends within this bound even when a STUN or TURN server
// does not answer (libnice gives up on its own after about 2 s).
inline constexpr std::chrono::seconds kGatheringBound{10};

// Before gathering, each STUN and TURN server is probed once, and one whose
// name does not resolve or whose every address refuses is left out at once.
// A name gets as long to resolve as libnice would wait for it anyway; then its
// addresses get a short while to answer or refuse. A server still silent
// after that stays in (only a refusal leaves it out), so a short answer bound
// costs a far server nothing but lets a silent one hold the offer up little.
inline constexpr std::chrono::seconds kServerResolveBound{5};
inline constexpr std::chrono::milliseconds kServerAnswerBound{200};

// The connections of the process share the lookups of these names. A lookup
// unanswered after a second (the system's resolver asks again only after 5 s:
// a lost query) is asked once more beside it, at most four of one name at
// once; a name's answer (its addresses, or that there is no such name) serves
// the connections of the next half minute, as a resolver's cache would.
inline constexpr std::chrono::seconds kServerLookupRetry{1};
inline constexpr std::size_t kServerLookupsAtOnce = 4;
inline constexpr std::chrono::seconds kServerNameMemory{30};

// A probe of the remote end looks for an answer this often.
inline constexpr std::chrono::milliseconds kProbePoll{50};

// Answers of webrtcbin to an offer, answer or description request.
inline constexpr std::chrono::seconds kNegotiationStepBound{10};

// Closing: the ICE agent's close and the pipeline's stop, each.
inline constexpr std::chrono::seconds kCloseStepBound{5};

// At the end of the process, the threads of ours that stop pipelines and make
// the certificate get as long as one connection's close to finish what they
// were given; a stop that has not returned by then ends with the process
// instead of holding its end up.
inline constexpr std::chrono::seconds kWorkerEndBound = 2 * kCloseStepBound + std::chrono::seconds(1);

}  // namespace zurera::platform::webrtc
