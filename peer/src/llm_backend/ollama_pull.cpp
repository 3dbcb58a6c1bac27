/*
 * Installs a model on an Ollama server and gets it loaded. pull_model streams the server's reply
 * and hands each chunk to a PullProgressReader, which joins the text, cuts it into lines and turns
 * those that bring news into outcomes. pull_model then passes percentages to the caller and stops
 * at the first success or error. warm_up_model is separate: it sends one tiny request and judges
 * it by status alone.
 */
#include "llm_backend/ollama_pull.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "llm_backend/backend.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_backend/model_capabilities.hpp"
#include "llm_backend/model_listing.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace http = platform::http;
namespace core = platform::core;
using nlohmann::json;

namespace {

// Bounds the error body quoted in a failure text.
constexpr std::size_t kPullErrorBodyLimit = 64 * 1024;

std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A json number built from a signed integer keeps the signed type even when it is not negative,
  // so it is accepted here. Negative and fractional numbers give none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string compact(const json& value) {
  // With the replace handler, invalid UTF-8 in a model name or a server's text becomes a
  // replacement character; the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every request here is model work: a pull, or a warm-up that waits for the
// model to load.
http::ClientRequest json_post(std::string url, const json& body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Content-Type", "application/json");
  request.body = compact(body);
  mark_llm_work(request, LlmWork::model_change);
  return request;
}

// The reply body as text for an error message; empty when it cannot be read.
boost::asio::awaitable<std::string> error_body(http::ClientStream& stream) {
  auto body = co_await stream.read_all(kPullErrorBodyLimit);
  co_return body ? core::lossy_utf8(*body) : std::string();
}

}  // namespace

// Gives none for a line that decides nothing: blank, not JSON, not an object, or without a higher
// percentage or success. An "error" member wins over whatever else the line holds.
std::optional<PullLineOutcome> PullProgressReader::judge(std::string_view raw) {
  const std::string_view line = core::trim_unicode(raw);
  if (line.empty()) return std::nullopt;
  const json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  PullLineOutcome outcome;
  if (const auto error = value.find("error"); error != value.end()) {
    outcome.error = compact(*error);
    return outcome;
  }
  // A line with a total but no count stands at 0 percent, which never exceeds highest_ and so
  // reports nothing.
  const std::uint64_t completed = unsigned_member(value, "completed").value_or(0);
  if (const auto total = unsigned_member(value, "total"); total && *total > 0) {
    // 512 of 2048 gives 25, and 199 of 200 gives 99 because the ratio is rounded down. The cap at
    // 255 keeps the cast in range when the count exceeds the total.
    const double ratio = std::floor(static_cast<double>(completed) / static_cast<double>(*total) * 100.0);
    const auto percent = static_cast<std::uint8_t>(std::min(ratio, 255.0));
    // When a later line counts another download from the start, its lower percentages stay silent:
    // after 40, a line at 10 changes nothing and one at 41 is reported.
    if (percent > highest_) {
      highest_ = percent;
      outcome.percent = percent;
    }
  }
  if (const auto status = value.find("status");
      status != value.end() && status->is_string() && status->get_ref<const std::string&>() == "success") {
    outcome.success = true;
  }
  if (!outcome.percent && !outcome.success) return std::nullopt;
  return outcome;
}

// Shared by push and finish. Judges the whole lines in line_ in order and sets done_ at the first
// success or error, after which the rest is dropped.
std::vector<PullLineOutcome> PullProgressReader::take_lines(bool at_end) {
  std::vector<PullLineOutcome> outcomes;
  std::size_t start = 0;
  const auto consider = [&](std::string_view line) {
    if (auto outcome = judge(line)) {
      done_ = outcome->success || outcome->error.has_value();
      outcomes.push_back(std::move(*outcome));
    }
  };
  for (std::size_t end = line_.find('\n'); end != std::string::npos && !done_;
       end = line_.find('\n', start)) {
    consider(std::string_view(line_).substr(start, end - start));
    start = end + 1;
  }
  // Erasing once, after the loop, keeps start valid as an index while lines are cut. For "a\nb\nc"
  // start ends at 4 and "c" stays for the next chunk.
  line_.erase(0, done_ ? line_.size() : start);
  if (done_) return outcomes;
  if (at_end) {
    consider(line_);
    line_.clear();
  } else if (line_.size() > kPullLineLimit) {
    // Only the unfinished rest is measured, after whole lines have left the buffer, so many short
    // lines in one large chunk do not trip the limit.
    done_ = true;
    PullLineOutcome too_long;
    too_long.error = "pull progress line longer than " + std::to_string(kPullLineLimit) + " bytes";
    outcomes.push_back(std::move(too_long));
  }
  return outcomes;
}

std::vector<PullLineOutcome> PullProgressReader::push(std::string_view chunk) {
  if (done_) return {};
  // Joining comes before the UTF-8 repair: the other way round, both halves of a character split
  // between chunks would be replaced as invalid.
  line_ += core::lossy_utf8(joiner_.push(chunk));
  return take_lines(false);
}

std::vector<PullLineOutcome> PullProgressReader::finish() {
  if (done_) return {};
  line_ += core::lossy_utf8(joiner_.finish());
  return take_lines(true);
}

boost::asio::awaitable<Result<void>> pull_model(const http::Client& client, std::string_view base_url,
                                                std::string_view model, const PullProgress& progress) {
  auto request =
      json_post(trim_trailing_slashes(base_url) + "/api/pull", json{{"name", model}, {"stream", true}});
  auto stream = co_await client.send_streamed(std::move(request));
  if (!stream) co_return fail(std::move(stream.error()));
  // A 2xx status only means that the pull has begun. Later failures arrive as "error" lines inside
  // the stream.
  if (stream->status() < 200 || stream->status() >= 300)
    co_return fail("pull failed: " + co_await error_body(*stream));

  PullProgressReader reader;
  // Hands the outcomes on; true when the pull has ended (well or not).
  std::optional<Result<void>> ended;
  const auto apply = [&](const std::vector<PullLineOutcome>& outcomes) {
    for (const PullLineOutcome& outcome : outcomes) {
      if (outcome.error) {
        ended = fail(*outcome.error);
        return;
      }
      // The percentage goes out before success is looked at, so a line carrying both still reports
      // in rising order.
      if (outcome.percent && progress) progress(*outcome.percent);
      if (outcome.success) {
        if (progress) progress(100);
        ended = Result<void>();
        return;
      }
    }
  };
  while (!ended) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (!*chunk) {
      // An empty optional marks the end of the body. The last line may be the success line without
      // a line break, so it is judged before the pull is called cut short.
      apply(reader.finish());
      if (!ended) ended = fail(std::string(kPullEndedEarlyText));
      break;
    }
    apply(reader.push(**chunk));
  }
  co_return std::move(*ended);
}

boost::asio::awaitable<Result<void>> warm_up_model(const http::Client& client, std::string_view base_url,
                                                   std::string_view model, const json* show_info) {
  const std::string base = trim_trailing_slashes(base_url);
  const json none;
  const json& show = show_info != nullptr ? *show_info : none;
  const bool embedding_only = is_embedding_only_model(show);
  // Embedding-only models are let past the completion test because they are loaded through
  // /api/embed instead.
  if (!embedding_only && !supports_completion(show)) {
    co_return fail(std::string(model) +
                   " does not support chat generation — it may be an embedding-only model");
  }
  auto request =
      embedding_only
          ? json_post(base + "/api/embed", json{{"input", "."}, {"keep_alive", "30m"}, {"model", model}})
          : json_post(base + "/api/generate",
                      json{{"keep_alive", "30m"}, {"model", model}, {"prompt", "."}, {"stream", false}});
  auto stream = co_await client.send_streamed(std::move(request));
  if (!stream) co_return fail(std::move(stream.error()));
  // The reply body is not read on success; the status is enough.
  if (stream->status() >= 200 && stream->status() < 300) co_return Result<void>();
  const char* prefix = embedding_only ? "embed load failed: " : "load failed: ";
  co_return fail(prefix + co_await error_body(*stream));
}

}  // namespace zurera
