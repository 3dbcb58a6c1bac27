// One long streamed line through the line scanners of the relays: a single
// event of 1, 2, 4 and 10 MB, fed in pieces of 1 KiB (the HTTP client hands
// over what has arrived, up to 16 KiB; a server that flushes often sends less). Every scanner must take time
// in proportion to the bytes (the ns_per_byte counter stays flat from 1 to 10 MB); one that searched its
// whole buffer again for every piece took minutes for 10 MB.
//
//   - ollama_chat: an event stream turned into Ollama chat lines (/api/chat
//     served by a chat-completions server);
//   - local_relay: what the /v1/chat/completions relay does with each piece
//     (decode, usage scan, line pipeline with the streamed reply rewrite);
//   - reply_lines: a peer's reply text cut into lines by the consumer;
//   - reply_pieces: the provider's pending reply text cut into pieces, one
//     by one and all at once.
//
// The content mixes code braces and non-ASCII text, and every piece ends on a
// closing brace: the worst case for a scanner that looks at the unfinished
// line again to see whether it is already whole.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_compat/stream_pipeline.hpp"
#include "llm_proxy/stream_relay.hpp"
#include "llm_registry/ollama_chunks.hpp"
#include "p2p_proxy/reply_pieces.hpp"
#include "platform/core/text.hpp"
#include "remote_road/reply_seal.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {
namespace {

constexpr std::size_t kPiece = 1024;
constexpr std::size_t kMegabyte = 1000 * 1000;

// "data: {…one chunk whose content is about `bytes` long…}", a blank line,
// then the usage chunk and the end marker.
std::string one_long_event(std::size_t bytes) {
  const std::string pattern = "if (x) { y(); } é ";
  std::string content;
  content.reserve(bytes + pattern.size());
  while (content.size() < bytes) content += pattern;
  const nlohmann::json chunk = {{"id", "c1"},
                                {"object", "chat.completion.chunk"},
                                {"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}};
  std::string body = "data: " + chunk.dump() + "\n\n";
  body += R"(data: {"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})"
          "\n\ndata: [DONE]\n\n";
  return body;
}

// The body cut into pieces, each moved to end on a closing brace where one is near.
std::vector<std::string_view> pieces_of(const std::string& body) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = std::min(body.size(), at + kPiece);
    if (end < body.size()) {
      const std::size_t brace = body.rfind('}', end - 1);
      if (brace != std::string::npos && brace > at) end = brace + 1;
    }
    pieces.push_back(std::string_view(body).substr(at, end - at));
    at = end;
  }
  return pieces;
}

void finish_counters(benchmark::State& bench, std::size_t bytes) {
  const double total = static_cast<double>(bytes) * static_cast<double>(bench.iterations());
  bench.SetBytesProcessed(static_cast<std::int64_t>(total));
  bench.counters["ns_per_byte"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs `pass` over the pieces of one long event once per iteration.
template <typename Pass>
void over_one_long_event(benchmark::State& bench, Pass pass) {
  const std::string body = one_long_event(static_cast<std::size_t>(bench.range(0)) * kMegabyte);
  const auto pieces = pieces_of(body);
  for (auto _ : bench) pass(pieces);
  finish_counters(bench, body.size());
}

// Feeds the pieces to a line scanner (feed and finish writing to an `Out`).
template <typename Out, typename Lines>
void feed_pieces(Lines& lines, const std::vector<std::string_view>& pieces) {
  Out out;
  for (std::string_view piece : pieces) {
    out.clear();
    lines.feed(piece, out);
    benchmark::DoNotOptimize(out.data());
  }
  lines.finish(out);
  benchmark::DoNotOptimize(out.data());
}

void BM_OllamaChatConversion(benchmark::State& bench) {
  over_one_long_event(bench, [](const std::vector<std::string_view>& pieces) {
    SseToOllamaChat lines("m");
    feed_pieces<std::string>(lines, pieces);
  });
}

void BM_LocalRelayLines(benchmark::State& bench) {
  over_one_long_event(bench, [](const std::vector<std::string_view>& pieces) {
    RelayLines lines(RelaySettings{});
    StreamUsageBuffer usage;
    std::vector<std::string> out;
    for (std::string_view piece : pieces) {
      out.clear();
      const std::string text = platform::core::lossy_utf8(piece);
      benchmark::DoNotOptimize(scan_stream_chunk_usage(usage, text));
      lines.feed(text, out);
      benchmark::DoNotOptimize(out.data());
    }
    lines.finish(out);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_ReplyLines(benchmark::State& bench) {
  over_one_long_event(bench, [](const std::vector<std::string_view>& pieces) {
    ReplyLines lines;
    feed_pieces<std::vector<std::string>>(lines, pieces);
  });
}

// One by one, each piece moves the rest of the text forward; at once, the
// text is walked once.
void BM_ReplyPiecesOneByOne(benchmark::State& bench) {
  const std::string body = one_long_event(static_cast<std::size_t>(bench.range(0)) * kMegabyte);
  for (auto _ : bench) {
    std::string pending = body;
    std::size_t count = 0;
    while (auto piece = take_reply_piece(pending)) count += piece->size();
    benchmark::DoNotOptimize(count);
  }
  finish_counters(bench, body.size());
}

void BM_ReplyPiecesAtOnce(benchmark::State& bench) {
  const std::string body = one_long_event(static_cast<std::size_t>(bench.range(0)) * kMegabyte);
  for (auto _ : bench) {
    std::string pending = body;
    benchmark::DoNotOptimize(take_reply_pieces(pending).size());
  }
  finish_counters(bench, body.size());
}

// The provider's pending reply, handed out by a flush at the end as the
// sealed writers do.
void BM_ProviderReplyPieces(benchmark::State& bench) {
  const std::string body = one_long_event(static_cast<std::size_t>(bench.range(0)) * kMegabyte);
  for (auto _ : bench) {
    ReplyPieces pieces(kReplyPieceLimit, true);
    pieces.append(body);
    std::size_t count = 0;
    while (auto piece = pieces.next(ReplyPieces::Flush::all_done)) count += piece->text.size();
    benchmark::DoNotOptimize(count);
  }
  finish_counters(bench, body.size());
}

void sizes(benchmark::internal::Benchmark* bench) {
  for (int mb : {1, 2, 4, 10}) bench->Arg(mb);
  bench->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

BENCHMARK(BM_OllamaChatConversion)->Apply(sizes);
BENCHMARK(BM_LocalRelayLines)->Apply(sizes);
BENCHMARK(BM_ReplyLines)->Apply(sizes);
BENCHMARK(BM_ReplyPiecesOneByOne)->Apply(sizes);
BENCHMARK(BM_ReplyPiecesAtOnce)->Apply(sizes);
BENCHMARK(BM_ProviderReplyPieces)->Apply(sizes);

}  // namespace
}  // namespace zurera

BENCHMARK_MAIN();
