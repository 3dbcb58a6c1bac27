#pragma once
// Inference requests from other peers, handed to the local server that hosts
// the model. Only the inference paths are forwarded; the URL is built from the
// server's parsed base URL and an allowed path, never from the raw text.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "llm_backend/backend.hpp"
#include "llm_backend/utf8_chunks.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// The paths a peer may ask for: chat completions, Ollama chat and generate,
// embeddings, responses. Exact matches only.
bool is_forwardable_inference_path(std::string_view path);

// base_url (parsed) with the path appended to its own path; fails for a path
// that is not an allowed inference path or a base URL that does not parse.
Result<std::string> inference_url(std::string_view base_url, std::string_view path);

// A 2xx reply on its way back: the relay of the local proxy consumes it.
struct ForwardedChat {
  platform::http::ClientStream stream;
  std::string content_type;  // empty when absent or not plain visible ASCII
  std::string model;         // the model name sent to the server
  bool pass_through = true;  // false: an OpenAI chat reply to turn into Ollama lines
  // What a reply that passes on must carry to be an answer: a streamed chat
  // completion a chat event, a streamed Ollama chat or generate a JSON line,
  // a reply not streamed one JSON document (or JSON lines: a server that
  // streamed anyway), whatever its content type says.
  enum class Answer : std::uint8_t { any, chat_events, json_lines, whole };
  Answer answer = Answer::any;
  Utf8ChunkJoiner joiner;

  // The next run of text (whole UTF-8 characters), none at the end, or the
  // read failure.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_piece();
};

// Sends the request to `backend`: "backend not configured" when there is none,
// a refused path or body, the transport error, or
// "upstream {status}: {first 500 characters of the body}". An Ollama chat for
// a chat-completions server is sent as a chat completion. When a
// chat-completions server refuses the usage option of the peers' shaping
// (names_usage_option_refusal), the chat is sent once more without it (its
// stream then carries no usage): all of a converted chat's "stream_options",
// or a chat completion's when it is {"include_usage": true}.
boost::asio::awaitable<Result<ForwardedChat>> forward_chat_completion(SharedBackend backend, std::string path,
                                                                      std::string model,
                                                                      const nlohmann::json& body);

}  // namespace zurera
