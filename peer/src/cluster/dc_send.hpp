#pragma once
// Sending on a data channel: every frame is one JSON text message of at most
// 8,192 bytes. Called on the channel's executor.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p_protocol/stream_message.hpp"
#include "platform/core/result.hpp"
#include "platform/webrtc/data_channel.hpp"

namespace zurera {

// "WebRTC E2EE message is {} bytes (limit 8192)" for a longer frame, else
// the channel's send.
boost::asio::awaitable<Result<void>> send_dc_e2ee_message(platform::webrtc::DataChannel& channel,
                                                          const StreamMessage& message);
// An error reply with empty bytes; a failed send is dropped.
boost::asio::awaitable<void> send_dc_e2ee_error(platform::webrtc::DataChannel& channel, std::string req_id,
                                                std::uint8_t aad_version, std::string error);

// Reply text as "proxyresponsechunk" frames of at most 3,072 bytes of text;
// a piece whose escaped frame would pass the limit goes in smaller pieces.
// The first failed send ends it with its error.
boost::asio::awaitable<Result<void>> send_plain_reply_text(platform::webrtc::DataChannel& channel,
                                                           const std::string& req_id, std::string_view text);

}  // namespace zurera
