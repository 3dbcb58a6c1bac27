#include "llm_registry/ollama_reply.hpp"

#include "llm_backend/reply_json.hpp"
#include "platform/json/json_scan.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

// A whole reply is held until it ends; one longer than this is a failure.
constexpr std::size_t kWholeReplyLimit = 16 * 1024 * 1024;
constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kJsonType = "application/json";

}  // namespace

OllamaReplyStream::OllamaReplyStream(ForwardedChat reply, std::string model)
    : reply_(std::move(reply)), model_(std::move(model)), lines_(model_) {
  if (reply_.pass_through) {
    // A whole reply is checked before any of it leaves: a body that is not
    // JSON (an HTML error page with status 200, say) must reach the other
    // peer as a failure, not as an answer. An event stream sent for a whole
    // reply passes as it is.
    const bool event_stream = reply_.content_type.find(kEventStreamType) != std::string::npos;
    if (reply_.content_type.find(kJsonType) != std::string::npos ||
        (reply_.answer == ForwardedChat::Answer::whole && !event_stream)) {
      mode_ = Mode::checked;
    } else if (reply_.answer == ForwardedChat::Answer::chat_events ||
               reply_.answer == ForwardedChat::Answer::json_lines) {
      mode_ = Mode::watched;
      watch_.emplace(reply_.answer == ForwardedChat::Answer::chat_events ? AnswerWatch::Kind::chat_events
                                                                         : AnswerWatch::Kind::json_lines);
    }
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
    case Mode::watched:
      co_return co_await next_watched_piece();
    case Mode::lines:
      co_return co_await next_line_piece();
    case Mode::whole:
      co_return co_await whole_reply();
    case Mode::checked:
      co_return co_await checked_reply();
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
      // No event in the whole stream: no answer, a failure rather than a final line.
      if (lines_.error()) co_return fail(*lines_.error());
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
      if (lines_.error()) co_return fail(*lines_.error());
    }
    if (!out.empty()) co_return std::optional<std::string>(std::move(out));
  }
  co_return std::optional<std::string>{};
}

asio::awaitable<Result<std::optional<std::string>>> OllamaReplyStream::next_watched_piece() {
  auto piece = co_await reply_.next_piece();
  if (!piece) co_return piece;
  if (*piece) {
    watch_->feed(**piece);
    co_return piece;
  }
  // The end: a reply that carried no answer is a failure, not an empty answer.
  watch_->finish();
  if (!watch_->answered()) co_return fail(std::string(watch_->failure()));
  co_return piece;
}

asio::awaitable<Result<std::string>> OllamaReplyStream::read_whole() {
  ended_ = true;
  std::string body;
  for (;;) {
    auto piece = co_await reply_.next_piece();
    if (!piece) co_return fail(piece.error());
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > kWholeReplyLimit)
      co_return fail("reply longer than " + std::to_string(kWholeReplyLimit) + " bytes");
    body += **piece;
  }
}

asio::awaitable<Result<std::optional<std::string>>> OllamaReplyStream::whole_reply() {
  if (ended_) co_return std::optional<std::string>{};
  auto body = co_await read_whole();
  if (!body) co_return fail(body.error());
  // A reply that is not JSON is a failure, never an empty answer.
  auto reply = parse_json_document(*body);
  if (!reply) co_return fail(reply_not_json_text(reply.error(), *body));
  co_return std::optional<std::string>(ollama_whole_chat_reply(*reply, model_));
}

asio::awaitable<Result<std::optional<std::string>>> OllamaReplyStream::checked_reply() {
  if (ended_) co_return std::optional<std::string>{};
  auto body = co_await read_whole();
  if (!body) co_return fail(body.error());
  if (auto broken = whole_reply_not_json(*body)) co_return fail(reply_not_json_text(*broken, *body));
  co_return std::optional<std::string>(std::move(*body));
}

}  // namespace zurera
