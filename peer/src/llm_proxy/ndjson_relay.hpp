#pragma once
// The relays of a streamed Ollama-format reply (NDJSON). Like the SSE relays
// they run on the connection's loop, read the next piece only once the last
// one is written, and stop at once when the client goes away (no usage record
// then). An attached server's stream that breaks (cut, silent past the idle
// time-out, a line longer than 16 MiB) gets an error line {"error":"…"} that
// says why, then the reply is cut; the usage goes to the sink only when the
// source ran to its end.
#include <chrono>
#include <string>

#include "llm_proxy/stream_relay.hpp"
#include "network/proxy_command.hpp"
#include "platform/http/client.hpp"
#include "platform/http/response.hpp"

namespace zurera {

// A chat-completions server's event stream, converted to Ollama chat lines
// (SseToOllamaChat); each piece that brings lines is one write. A stream
// that ends without one event (a server that sent something else) is no
// answer: an error line that says so, then the cut, and no usage.
platform::http::StreamProducer relay_sse_as_ollama_chat(platform::http::ClientStream upstream,
                                                        std::string model, UsageSink record_usage);

// An Ollama server's reply, passed on byte for byte; its usage is read from
// the closing line.
platform::http::StreamProducer relay_native_stream(platform::http::ClientStream upstream,
                                                   UsageSink record_usage);

// A peer's reply text, passed on as it comes. An error item, or a peer silent
// past the idle time-out, ends the body with an error line (on a line of its
// own even when the peer's text stopped inside a line).
platform::http::StreamProducer relay_native_remote_stream(ProxyReplyReceiver receiver, std::string model,
                                                          std::chrono::milliseconds idle_timeout);

}  // namespace zurera
