#include "llm_registry/ollama_reply.hpp"

#include "platform/json/json_scan.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

// A whole reply is held until it ends; one longer than this is a failure.
constexpr std::size_t kWholeReplyLimit = 16 * 1024 * 1024;
constexpr std::string_view kEventStreamType = "text/event-stream";

std::string not_json_text(const JsonParseError& error) {
  std::string what;
  switch (error.kind) {
    case JsonParseError::Kind::empty:
      what = "the body is empty";
      break;
    case JsonParseError::Kind::too_deep:
      what = "it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      break;
    case JsonParseError::Kind::syntax:
      what = "a syntax error at byte " + std::to_string(error.offset);
      break;
  }
  return "LLM server reply is not JSON: " + what;
}

}  // namespace

OllamaReplyStream::OllamaReplyStream(ForwardedChat reply, std::string model)
    : reply_(std::move(reply)), model_(std::move(model)), lines_(model_) {
  if (reply_.pass_through) {
    mode_ = Mode::pass;
  } else if (reply_.content_type.find(kEventStreamType) != std::string::npos) {
    mode_ = Mode::lines;
  } else {
    mode_ = Mode::whole;
  }
}

asio::awaitable<Result<std::optional<std::string>>> OllamaReplyStream::next_piece() {
  switch (mode_) {
    case Mode::pass:
      co_return co_await reply_.next_piece();
    case Mode::lines:
      co_return co_await next_line_piece();
    case Mode::whole:
      co_return co_await whole_reply();
  }
  co_return std::optional<std::string>{};
}

asio::awaitable<Result<std::optional<std::string>>> OllamaReplyStream::next_line_piece() {
  std::string out;
  while (!ended_) {
    auto piece = co_await reply_.next_piece();
    if (!piece) {
      ended_ = true;
      co_return fail(piece.error());
    }
    if (!*piece) {
      lines_.finish(out);
      ended_ = true;
      co_return std::optional<std::string>(std::move(out));
    }
    lines_.feed(**piece, out);
    if (lines_.error()) {
      ended_ = true;
      co_return fail(*lines_.error());
    }
    if (lines_.done()) {
      // "[DONE]": the reply is whole; what the server still sends is not read.
      lines_.finish(out);
      ended_ = true;
    }
    if (!out.empty()) co_return std::optional<std::string>(std::move(out));
  }
  co_return std::optional<std::string>{};
}

asio::awaitable<Result<std::optional<std::string>>> OllamaReplyStream::whole_reply() {
  if (ended_) co_return std::optional<std::string>{};
  std::string body;
  for (;;) {
    auto piece = co_await reply_.next_piece();
    if (!piece) {
      ended_ = true;
      co_return fail(piece.error());
    }
    if (!*piece) break;
    if (body.size() + (*piece)->size() > kWholeReplyLimit) {
      ended_ = true;
      co_return fail("reply longer than " + std::to_string(kWholeReplyLimit) + " bytes");
    }
    body += **piece;
  }
  ended_ = true;
  // A reply that is not JSON is a failure, never an empty answer.
  auto reply = parse_json_document(body);
  if (!reply) co_return fail(not_json_text(reply.error()));
  co_return std::optional<std::string>(ollama_whole_chat_reply(*reply, model_));
}

}  // namespace zurera
