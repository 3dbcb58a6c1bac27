// The load client of the proxy latency benchmark. Each of N clients keeps one
// connection to 127.0.0.1:<port> and sends chat completion requests one after
// another. Whole replies: the time from sending the request to the last byte.
// A whole reply counts only when it holds "choices" (a completion).
// Streamed replies: the time to the first event, and for every event the time
// from its writing at the upstream (the "t<ns>" text proxy_upstream puts in
// it, steady clock of this machine) to its arrival here. Mode "ollama" streams
// POST /api/chat instead: the same events as Ollama chat lines (NDJSON).
//
//   proxy_load <port> <clients> <requests per client> <whole|stream|ollama> [warm-up requests per client = 5]
//
// Prints one line of microseconds:
//   total_p50 total_p99 first_event_p50 first_event_p99 event_p50 event_p99 requests errors seconds
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Samples {
  std::vector<double> total_us;
  std::vector<double> first_event_us;
  std::vector<double> event_us;
  long errors = 0;
};

struct Settings {
  unsigned short port = 0;
  int requests = 0;
  int warmup = 5;
  bool stream = false;
  bool ollama = false;  // POST /api/chat, events are lines
};

// How much of a whole reply is kept to tell a completion from an error.
constexpr std::size_t kWholeBodyKept = 4096;

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Collects the upstream's write times of the complete events in `pending`
// (events end with a blank line, or with a line feed as NDJSON lines) and keeps
// what is left of an unfinished one.
void take_event_stamps(std::string& pending, std::vector<std::int64_t>& stamps,
                       std::string_view end_of_event) {
  std::size_t end;
  while ((end = pending.find(end_of_event)) != std::string::npos) {
    const std::string_view event(pending.data(), end);
    const auto key = event.find("\"content\"");
    if (key != std::string_view::npos) {
      auto at = event.find('"', event.find(':', key) + 1);
      if (at != std::string_view::npos && at + 1 < event.size() && event[at + 1] == 't') {
        stamps.push_back(std::strtoll(event.data() + at + 2, nullptr, 10));
      }
    }
    pending.erase(0, end + end_of_event.size());
  }
}

asio::awaitable<void> one_client(Settings settings, Samples& out) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), settings.port);
  auto [connect_error] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    out.errors += settings.requests;
    co_return;
  }
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  bool reconnect = false;

  bhttp::request<bhttp::string_body> request(bhttp::verb::post,
                                             settings.ollama ? "/api/chat" : "/v1/chat/completions", 11);
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(settings.port));
  request.set(bhttp::field::content_type, "application/json");
  request.keep_alive(true);
  request.body() = std::string(R"({"model":"bench-model","messages":[{"role":"user","content":"hi"}])") +
                   (settings.stream ? R"(,"stream":true})" : "}");
  request.prepare_payload();

  beast::flat_buffer buffer;
  std::vector<std::int64_t> stamps;
  std::vector<double> event_delays;
  for (int i = 0; i < settings.warmup + settings.requests; ++i) {
    const bool counted = i >= settings.warmup;
    stream.expires_after(std::chrono::seconds(30));
    if (reconnect) {
      // The server ended the last reply with "Connection: close".
      beast::error_code ignored;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream.close();
      buffer.clear();
      auto [again] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (again) {
        ++out.errors;
        co_return;
      }
      stream.socket().set_option(asio::ip::tcp::no_delay(true));
      reconnect = false;
    }
    const auto start = Clock::now();
    auto [write_error, written] =
        co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    beast::error_code error = write_error;
    if (!error)
      std::tie(error, written) =
          co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    std::string pending;
    std::string whole_body;
    stamps.clear();
    event_delays.clear();
    double first_event = -1;
    char piece[16 * 1024];
    while (!error && !parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      std::size_t ignored = 0;
      std::tie(error, ignored) =
          co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (error == bhttp::error::need_buffer) error = {};
      const std::size_t got = sizeof piece - parser.get().body().size;
      if (!settings.stream) {
        if (whole_body.size() < kWholeBodyKept)
          whole_body.append(piece, std::min(got, kWholeBodyKept - whole_body.size()));
        continue;
      }
      if (got == 0) continue;
      const std::int64_t now = steady_ns();
      const std::size_t before = stamps.size();
      pending.append(piece, got);
      take_event_stamps(pending, stamps, settings.ollama ? "\n" : "\n\n");
      if (stamps.size() > before && first_event < 0) first_event = us_since(start);
      for (std::size_t k = before; k < stamps.size(); ++k) event_delays.push_back((now - stamps[k]) / 1000.0);
    }
    const double total = us_since(start);
    reconnect = !error && !parser.keep_alive();
    // A whole reply counts when it is a completion, not an error that came back as one.
    const bool answered =
        settings.stream ? first_event >= 0 : whole_body.find("\"choices\"") != std::string::npos;
    const bool ok = !error && parser.get().result() == bhttp::status::ok && answered;
    if (!counted && ok) continue;
    if (!ok) {
      ++out.errors;
      co_return;
    }
    out.total_us.push_back(total);
    if (settings.stream) {
      out.first_event_us.push_back(first_event);
      out.event_us.insert(out.event_us.end(), event_delays.begin(), event_delays.end());
    }
  }
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(
        stderr, "usage: proxy_load <port> <clients> <requests per client> <whole|stream|ollama> [warm-up]\n");
    return 2;
  }
  Settings settings;
  settings.port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int clients = std::atoi(argv[2]);
  settings.requests = std::atoi(argv[3]);
  settings.ollama = std::string_view(argv[4]) == "ollama";
  settings.stream = settings.ollama || std::string_view(argv[4]) == "stream";
  if (argc > 5) settings.warmup = std::atoi(argv[5]);

  asio::io_context io;
  std::vector<Samples> per_client(static_cast<std::size_t>(clients));
  for (auto& samples : per_client) {
    asio::co_spawn(asio::make_strand(io), one_client(settings, samples), asio::detached);
  }
  const auto start = Clock::now();
  std::vector<std::jthread> threads;
  const unsigned thread_count = std::min<unsigned>(static_cast<unsigned>(clients), 2);
  for (unsigned t = 1; t < thread_count; ++t) threads.emplace_back([&io] { io.run(); });
  io.run();
  threads.clear();
  const double seconds = us_since(start) / 1e6;

  Samples all;
  for (auto& samples : per_client) {
    all.total_us.insert(all.total_us.end(), samples.total_us.begin(), samples.total_us.end());
    all.first_event_us.insert(all.first_event_us.end(), samples.first_event_us.begin(),
                              samples.first_event_us.end());
    all.event_us.insert(all.event_us.end(), samples.event_us.begin(), samples.event_us.end());
    all.errors += samples.errors;
  }
  std::printf("%.0f %.0f %.0f %.0f %.0f %.0f %zu %ld %.2f\n", percentile(all.total_us, 0.5),
              percentile(all.total_us, 0.99), percentile(all.first_event_us, 0.5),
              percentile(all.first_event_us, 0.99), percentile(all.event_us, 0.5),
              percentile(all.event_us, 0.99), all.total_us.size(), all.errors, seconds);
  return all.errors == 0 ? 0 : 1;
}
