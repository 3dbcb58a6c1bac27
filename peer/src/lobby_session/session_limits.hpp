#pragma once
// The bounds of a cluster's lobby session, in one place with their reasons.
#include <chrono>
#include <cstddef>

namespace zurera {

// The whole connect attempt: TCP, TLS and the upgrade.
inline constexpr std::chrono::seconds kLobbyConnectBound{15};
// Largest lobby message read. The lobby's biggest message (a cluster's model
// list) stays far below; a larger one ends the session instead of growing memory.
inline constexpr std::size_t kLobbyMaxMessageBytes = 4 * 1024 * 1024;
// Messages held in each direction of the socket. A full inbound queue stops
// reading the socket (the lobby then waits on TCP); a full outbound queue
// makes the send fail instead of growing.
inline constexpr std::size_t kLobbySocketQueue = 128;
// Received messages handled at once; the loop reads on when one has finished.
inline constexpr std::size_t kLobbyMessageTasks = 32;
// Capacity of each of a session's action channels.
inline constexpr std::size_t kLobbyActionCapacity = 32;
// Lifetime of an approval's connect allowance.
inline constexpr std::chrono::seconds kConnectAllowanceLifetime{60};
// How long a connection request waits for the lobby to name an approving
// provider (the lobby's own wait for the provider's answer is shorter).
inline constexpr std::chrono::seconds kConnectApprovalBound{65};
// Period of the model advertisement when ZURERA_MODEL_POLL_SECS is not usable.
inline constexpr std::uint64_t kDefaultModelPollSecs = 30;
// The restart of an ended session: first pause, doubled after each session
// that ended without the lobby registering it, never longer than the cap.
// The cap is the keeper's 15-second check: a cluster whose lobby stays away
// is still tried at least that often, and is back within 15 s of its return.
inline constexpr std::chrono::milliseconds kSessionRestartFirst{1000};
inline constexpr std::chrono::milliseconds kSessionRestartCap{15000};
// How long a stopped session's socket may take to close.
inline constexpr std::chrono::seconds kLobbyCloseBound{2};
// How long a session that is stopped for good (its cluster left or switched
// off, the peer core stopping) may take to tell its lobby and close before its
// task is cut: within the peer core's bound on stopping a task (2 s).
inline constexpr std::chrono::milliseconds kLobbyDepartureBound{1500};

}  // namespace zurera
