// HTTP layer costs on loopback: one whole request on a kept connection (what
// every request after the first to an origin pays), a streamed body of many small pieces relayed as
// they come, and building a client (which loads the trusted certificates).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/http/address.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

namespace http = zurera::platform::http;
namespace asio = boost::asio;

namespace {

constexpr int kPieces = 1000;
const std::string kPiece(100, 'x');

struct Loopback {
  Loopback() {
    http::Router router;
    router.get("/health", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, {{"status", "ok"}});
    });
    router.get("/stream", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::streamed(200, http::kNdjson,
                                         [](http::StreamWriter& w) -> asio::awaitable<void> {
                                           for (int i = 0; i < kPieces; ++i) co_await w.write(kPiece);
                                         });
    });
    server.emplace(
        *http::Server::start(rt.executor(), *http::parse_socket_address("127.0.0.1:0"), std::move(router)));
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  zurera::platform::runtime::Runtime rt{2};
  std::optional<http::Server> server;
  http::Client client = *http::Client::create();
  std::string base;
};

void BM_WholeRequestOnKeptConnection(benchmark::State& state) {
  Loopback loop;
  for (auto _ : state) {
    auto reply = loop.rt.block_on(loop.client.get(loop.base + "/health"));
    if (!reply || reply->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeRequestOnKeptConnection)->UseRealTime();

asio::awaitable<std::size_t> read_stream(http::Client client, std::string url) {
  http::ClientRequest request{"GET", std::move(url), {}, {}, std::nullopt};
  auto stream = co_await client.send_streamed(std::move(request));
  std::size_t bytes = 0;
  if (!stream) co_return 0;
  for (;;) {
    auto piece = co_await stream->next_chunk();
    if (!piece || !*piece) break;
    bytes += (*piece)->size();
  }
  co_return bytes;
}

void BM_StreamedPieces(benchmark::State& state) {
  Loopback loop;
  for (auto _ : state) {
    const auto bytes = loop.rt.block_on(read_stream(loop.client, loop.base + "/stream"));
    if (bytes != kPieces * kPiece.size()) state.SkipWithError("short stream");
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
  state.SetBytesProcessed(state.iterations() * kPieces * static_cast<std::int64_t>(kPiece.size()));
}
BENCHMARK(BM_StreamedPieces)->UseRealTime();

void BM_ClientCreate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::Client::create());
}
BENCHMARK(BM_ClientCreate);

}  // namespace

BENCHMARK_MAIN();
