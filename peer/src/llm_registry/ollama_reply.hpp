#pragma once
// An attached server's reply on its way to another peer, in the form the peer
// asked for. An Ollama chat ("/api/chat") that a chat-completions server
// answers (ForwardedChat::pass_through false) leaves as Ollama chat: its event
// stream turned into NDJSON lines while it streams (content lines, then the
// final line with the counts of the usage it carried), a whole reply into the
// one Ollama chat object (no line feed). Every other reply passes unchanged;
// a streamed one is watched as it passes (answer_watch.hpp) and fails at its
// end when it carried no chat event (or, in Ollama's form, no JSON line).
//
// Pulled by one reader; nothing happens between pulls. A read failure of the
// server's body is handed on and ends the stream: no final line follows it;
// so does an event line past the converter's limit, an event stream that
// ended without one event, and a whole reply that is not JSON (a failure,
// never an empty answer). A reply that passes unchanged
// but comes as JSON (application/json) is held whole and checked likewise
// before any of it leaves.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "llm_backend/chat_forward.hpp"
#include "llm_registry/answer_watch.hpp"
#include "llm_registry/ollama_chunks.hpp"
#include "platform/core/result.hpp"

namespace zurera {

class OllamaReplyStream {
 public:
  // `model` is the model as the request named it (a ".gguf" suffix stays on):
  // it is written into every converted line.
  OllamaReplyStream(ForwardedChat reply, std::string model);

  // The next text (whole UTF-8 characters), none at the end, or the read failure.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_piece();

 private:
  enum class Mode { pass, watched, lines, whole, checked };
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line_piece();
  boost::asio::awaitable<Result<std::optional<std::string>>> next_watched_piece();
  boost::asio::awaitable<Result<std::optional<std::string>>> whole_reply();
  boost::asio::awaitable<Result<std::optional<std::string>>> checked_reply();
  // The whole body (bounded); the stream has ended after it.
  boost::asio::awaitable<Result<std::string>> read_whole();

  ForwardedChat reply_;
  std::string model_;
  Mode mode_ = Mode::pass;
  SseToOllamaChat lines_;
  std::optional<AnswerWatch> watch_;
  bool ended_ = false;  // the final line or the whole object is out
};

}  // namespace zurera
