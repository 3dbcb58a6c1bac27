#pragma once
// Plaintext proxy requests on a cluster data channel: the body cut into
// UTF-8-safe pieces, each frame checked against the channel's frame limit.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "p2p_protocol/data_channel_message.hpp"
#include "platform/core/result.hpp"
#include "platform/webrtc/data_channel.hpp"

namespace zurera {

// Largest frame on a data channel (inclusive).
inline constexpr std::size_t kDcFrameLimit = 8192;
// Largest piece of a request body's JSON text in one chunk frame: escaped
// into the frame each byte takes at most two (quotes and backslashes), so a
// chunk frame stays within the frame limit.
inline constexpr std::size_t kDcBodyPieceBytes = 3072;

// Pieces of at most max_bytes that never cut a UTF-8 character; a character
// longer than max_bytes (or max_bytes 0) makes a piece of its own. Joined,
// the pieces give the text back; an empty text gives none.
std::vector<std::string> split_utf8_chunks(std::string_view text, std::size_t max_bytes);

// Sends one frame as a text message; a frame over kDcFrameLimit is refused
// with "internal error: serialized message is {} bytes (limit 8192)".
boost::asio::awaitable<Result<void>> serialize_dc_message_checked(platform::webrtc::DataChannel& channel,
                                                                  const DataChannelMessage& message);

// proxyrequeststart, the body's pieces as proxyrequestchunk (seq from 0),
// proxyrequestend; the first failing send ends it with its error.
boost::asio::awaitable<Result<void>> send_dc_proxy_request_chunked(platform::webrtc::DataChannel& channel,
                                                                   std::string req_id, std::string path,
                                                                   const nlohmann::json& body);

// The size line of a chunked request (redacted wording under ZURERA_REDACT_LOGS).
void log_chunked_request_size(std::string_view req_id, std::size_t total_bytes, std::size_t pieces,
                              std::size_t max_piece_bytes);
std::string chunked_request_size_line(std::string_view req_id, std::size_t total_bytes, std::size_t pieces,
                                      std::size_t max_piece_bytes, bool redacted);

// ZURERA_E2EE_ENABLED, read at every call: on when unset (or not text), "1"
// or "true" in any letter case; off for every other value.
bool e2ee_enabled_dc();

}  // namespace zurera
