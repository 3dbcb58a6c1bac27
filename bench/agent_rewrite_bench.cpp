// The streamed reply rewrite over a 2,000-chunk stream: time and heap allocations
// per line, for a stream without tools, one with tools whose text is prose, and
// one whose text is a tool call held back to the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "agent_compat/stream_pipeline.hpp"
#include "agent_compat/stream_rewrite.hpp"

// Heap allocations are counted by replacing the global operator new; GCC takes the
// malloc/free pair behind it for a mismatch once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace zurera {
namespace {

constexpr int kChunks = 2000;

std::string chunk_line(const std::string& content) {
  return R"(data: {"id":"chatcmpl-8f3a","object":"chat.completion.chunk","created":1712345678,"model":"qwen2.5-coder:7b",)"
         R"("system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"content":")" +
         content + R"("},"logprobs":null,"finish_reason":null}]})";
}

// Lines of a stream: 2,000 content chunks, a finish chunk, a usage chunk, the end marker.
std::vector<std::string> make_stream(bool tool_call_text) {
  std::vector<std::string> lines;
  for (int i = 0; i < kChunks; ++i) {
    if (tool_call_text) {
      lines.push_back(
          chunk_line(i == 0 ? R"({\"name\":\"write_file\",\"arguments\":{\"text\":\")" : "word "));
      if (i == kChunks - 1) lines.push_back(chunk_line(R"(\"}})"));
    } else {
      lines.push_back(chunk_line(i % 7 == 0 ? "\\n" : " token"));
    }
  }
  lines.push_back(
      R"(data: {"id":"chatcmpl-8f3a","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  lines.push_back(
      R"(data: {"id":"chatcmpl-8f3a","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":2000,"total_tokens":2900}})");
  lines.push_back("data: [DONE]");
  return lines;
}

void rewrite_stream(benchmark::State& bench, bool tools, bool tool_call_text) {
  const std::vector<std::string> lines = make_stream(tool_call_text);
  std::vector<std::string> out;
  out.reserve(16);
  std::size_t allocations = 0;
  std::size_t output_lines = 0;
  for (auto _ : bench) {
    AgentStreamState state;
    state.text_tool_detection = tools;
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (const std::string& line : lines) {
      out.clear();
      rewrite_agent_stream_line(state, line, out);
      output_lines += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double lines_total = static_cast<double>(lines.size()) * static_cast<double>(bench.iterations());
  bench.SetItemsProcessed(static_cast<std::int64_t>(lines_total));
  bench.counters["ns_per_line"] =
      benchmark::Counter(lines_total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  bench.counters["allocs_per_line"] = static_cast<double>(allocations) / lines_total;
  bench.counters["out_lines_per_line"] = static_cast<double>(output_lines) / lines_total;
}

void BM_RewriteNoTools(benchmark::State& bench) {
  rewrite_stream(bench, false, false);
}
void BM_RewriteToolsProse(benchmark::State& bench) {
  rewrite_stream(bench, true, false);
}
void BM_RewriteHeldToolCall(benchmark::State& bench) {
  rewrite_stream(bench, true, true);
}

// The same stream through the relay's line pipeline, fed in 4 KiB pieces.
void BM_PipelineToolsProse(benchmark::State& bench) {
  std::string body;
  for (const std::string& line : make_stream(false)) body += line + "\n\n";
  std::vector<std::string> out;
  std::size_t lines = 0;
  for (auto _ : bench) {
    AgentStreamState state;
    state.text_tool_detection = true;
    AgentStreamPipeline pipeline(std::move(state));
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      out.clear();
      pipeline.feed(std::string_view(body).substr(at, 4096), out);
      lines += out.size();
    }
    out.clear();
    pipeline.finish(out);
    lines += out.size();
  }
  bench.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RewriteNoTools)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RewriteToolsProse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RewriteHeldToolCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipelineToolsProse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zurera

BENCHMARK_MAIN();
