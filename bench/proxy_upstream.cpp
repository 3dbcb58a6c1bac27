// The upstream of the proxy latency benchmark: a minimal OpenAI-compatible
// server. GET /v1/models lists one model; POST /v1/chat/completions answers a
// whole reply at once, or a stream of events a fixed gap apart. Each streamed
// event carries the steady-clock time it was written ("t<ns>" as its text), so
// that a load client on the same machine can tell how long the event took to
// reach it through whatever stands between.
//
//   proxy_upstream <port> [events per stream = 32] [gap between events in µs = 2000]
//
// Prints "listening <port>" once it accepts connections; runs until killed or
// until the process that started it ends (a bench killed halfway leaves no
// server behind to skew the next run).
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/address.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

namespace http = zurera::platform::http;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kModel = "bench-model";

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string event(const nlohmann::json& chunk) {
  return "data: " + chunk.dump() + "\n\n";
}

nlohmann::json chunk_with(nlohmann::json delta, nlohmann::json finish_reason) {
  return {{"id", "chatcmpl-bench"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", kModel},
          {"choices", nlohmann::json::array(
                          {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

http::Router routes(int events, std::chrono::microseconds gap) {
  http::Router router;
  router.get("/v1/models", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(
        200,
        {{"object", "list"},
         {"data", nlohmann::json::array({{{"id", kModel}, {"object", "model"}, {"owned_by", "bench"}}})}});
  });
  router.post(
      "/v1/chat/completions", [events, gap](http::Request& request) -> asio::awaitable<http::Response> {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const bool stream = body.is_object() && body.value("stream", false);
        if (!stream) {
          co_return http::Response::json(
              200,
              {{"id", "chatcmpl-bench"},
               {"object", "chat.completion"},
               {"created", 1700000000},
               {"model", kModel},
               {"choices", nlohmann::json::array({{{"index", 0},
                                                   {"message", {{"role", "assistant"}, {"content", "hello"}}},
                                                   {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}}}});
        }
        co_return http::Response::streamed(
            200, http::kEventStream, [events, gap](http::StreamWriter& w) -> asio::awaitable<void> {
              asio::steady_timer timer(co_await asio::this_coro::executor);
              for (int i = 0; i < events; ++i) {
                if (i > 0) {
                  timer.expires_after(gap);
                  co_await timer.async_wait(asio::use_awaitable);
                }
                const std::string piece =
                    event(chunk_with({{"content", "t" + std::to_string(steady_ns())}}, nullptr));
                const bool written = co_await w.write(piece);
                if (!written) co_return;
              }
              nlohmann::json last = chunk_with(nlohmann::json::object(), "stop");
              last["usage"] = {
                  {"prompt_tokens", 5}, {"completion_tokens", events}, {"total_tokens", 5 + events}};
              const std::string tail = event(last) + "data: [DONE]\n\n";
              co_await w.write(tail);
            });
      });
  return router;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: proxy_upstream <port> [events] [gap_us]\n");
    return 2;
  }
  const pid_t parent = getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;  // the parent ended before the signal was set
  const std::string port = argv[1];
  const int events = argc > 2 ? std::atoi(argv[2]) : 32;
  const std::chrono::microseconds gap(argc > 3 ? std::atoi(argv[3]) : 2000);
  zurera::platform::runtime::Runtime runtime(2);
  auto address = http::parse_socket_address("127.0.0.1:" + port);
  if (!address) {
    std::fprintf(stderr, "proxy_upstream: bad port %s\n", port.c_str());
    return 2;
  }
  auto server = http::Server::start(runtime.executor(), *address, routes(events, gap));
  if (!server) {
    std::fprintf(stderr, "proxy_upstream: cannot listen on %s\n", port.c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  std::promise<void> done;
  signals.async_wait([&done](const boost::system::error_code&, int) { done.set_value(); });
  done.get_future().wait();
  return 0;
}
