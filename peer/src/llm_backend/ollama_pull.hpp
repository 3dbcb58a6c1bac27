#pragma once
// Installing a model on an Ollama server: the streamed pull with its rising
// download percentage, and the warm-up request that loads the model for 30
// minutes. Neither takes a lock, retries or logs; each gives success or one
// error text fit to show as it is.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_backend/utf8_chunks.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// Called on the pulling task, in order, with strictly rising percentages (and
// 100 once more for the final "success" line). Must not wait.
using PullProgress = std::function<void(std::uint8_t)>;

// A progress line may not grow past this without a line break.
inline constexpr std::size_t kPullLineLimit = 1024 * 1024;

// What one progress line decides.
struct PullLineOutcome {
  std::optional<std::uint8_t> percent;  // a new, higher percentage
  bool success = false;                 // "status": "success"
  std::optional<std::string> error;     // the "error" member as compact JSON
};

// Reads the pull reply as it arrives: lines are joined across chunk boundaries
// (a character split between two chunks stays whole) and each whole line is
// judged once. Keeps only the unfinished last line and the highest percentage.
class PullProgressReader {
 public:
  // Every outcome of the lines the chunk completes, in order, stopping at the
  // first success or error. A line longer than kPullLineLimit is an error.
  std::vector<PullLineOutcome> push(std::string_view chunk);
  // The last line when the body ends without a final line break.
  std::vector<PullLineOutcome> finish();

 private:
  std::optional<PullLineOutcome> judge(std::string_view line);
  std::vector<PullLineOutcome> take_lines(bool at_end);

  Utf8ChunkJoiner joiner_;  // holds a character cut by the chunk boundary
  std::string line_;        // text after the last line break
  std::uint8_t highest_ = 0;
  bool done_ = false;
};

// The text of a pull that ends without "success": the server stopped early.
inline constexpr std::string_view kPullEndedEarlyText = "pull ended before the server reported success";

// POST {base}/api/pull {"name","stream":true}. Fails with the client's error,
// "pull failed: {body}" for a status outside 2xx, the "error" member of a
// progress line as compact JSON, or kPullEndedEarlyText. Like the warm-up, it
// is model work: bounded by the client's whole-request time-out, not by its
// limits on silence.
boost::asio::awaitable<Result<void>> pull_model(const platform::http::Client& client,
                                                std::string_view base_url, std::string_view model,
                                                const PullProgress& progress);

// Loads the model: /api/embed for an embedding-only model, else /api/generate;
// refuses a model whose listed capabilities lack "completion" without a request.
// A server may take minutes to load a large model before it answers.
boost::asio::awaitable<Result<void>> warm_up_model(const platform::http::Client& client,
                                                   std::string_view base_url, std::string_view model,
                                                   const nlohmann::json* show_info);

}  // namespace zurera
