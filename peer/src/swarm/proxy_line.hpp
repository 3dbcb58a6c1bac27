#pragma once
// The messages of the proxy protocols: one StreamMessage per direction, as one
// line of compact JSON (the stack's line codec frames it, refusing request
// lines over kProxyRequestLineLimit and response lines over
// kProxyResponseLineLimit). Log lines name a message by its kind only: its members
// may carry a request or reply body.
#include <string>

#include "p2p_protocol/stream_message.hpp"
#include "platform/core/bytes.hpp"
#include "platform/core/result.hpp"

namespace zurera {

// The compact JSON of the message, without the line feed (which it never contains).
Bytes encode_proxy_line(const StreamMessage& message);
// One line without its line feed; an error names what the JSON reader refused.
Result<StreamMessage> decode_proxy_line(ByteView line);
// The message's "type" tag ("ping", "proxyrequest", ...).
std::string proxy_line_kind(const StreamMessage& message);

}  // namespace zurera
