#pragma once
// The frames of the vault's local connection: a 4-byte little-endian length,
// then that many bytes holding one StreamMessage as compact JSON. A connection
// carries one frame each way: the request, then the reply.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <string_view>

#include "p2p_protocol/stream_message.hpp"
#include "platform/core/result.hpp"

namespace zurera {

using IpcSocket = boost::asio::local::stream_protocol::socket;

// The longest body a reader takes; a longer one is refused before any of it is read.
inline constexpr std::uint32_t kIpcFrameLimit = 16 * 1024 * 1024;
inline constexpr std::string_view kIpcFrameTooLargeText = "IPC frame too large";
// The other side closed before a whole frame arrived.
inline constexpr std::string_view kIpcEarlyEofText = "early eof";

// The length, then the body, each written whole.
boost::asio::awaitable<Result<void>> write_ipc_frame(IpcSocket& socket, const StreamMessage& message);

// One frame: "early eof", "IPC frame too large", the transport's error, or what
// the JSON reader refused (white space may follow the message, nothing else).
boost::asio::awaitable<Result<StreamMessage>> read_ipc_frame(IpcSocket& socket);

}  // namespace zurera
