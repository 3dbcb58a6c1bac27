// Fuzzes the HTTP layer's own text readers: query strings, percent-coding,
// request targets, socket addresses, URLs and route matching. Any input is
// read or refused, never a crash, and what is read holds its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/address.hpp"
#include "platform/http/query.hpp"
#include "platform/http/request.hpp"
#include "platform/http/router.hpp"
#include "platform/http/url.hpp"

namespace http = zurera::platform::http;

namespace {

// Aborts rather than asserts, so a broken rule ends the run in builds with NDEBUG too.
void check(bool ok) {
  if (!ok) std::abort();
}

const http::Router& router() {
  // Built on the first input and kept for the later ones, since the table never changes.
  static const http::Router r = [] {
    http::Router table;
    // This body never runs here: find() only hands back a pointer to the handler.
    const http::Handler none = [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::empty(200);
    };
    table.get("/", none).get("/health", none).get("/api/client/models/catalog", none);
    table.del("/api/client/models/{name}", none).post("/api/client/models/{name}/load", none);
    return table;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // "%" itself is encoded as "%25", so decoding must give back the very same bytes.
  check(http::percent_decode(http::percent_encode(text)) == text);
  const auto query = http::QueryParams::parse(text);
  // Keys in pairs() are already decoded and count() compares decoded keys, so each pair finds at
  // least itself.
  for (const auto& [key, value] : query.pairs()) check(query.count(key) >= 1);

  http::Request request;
  request.set_target(std::string(text));
  check(!request.path.empty());
  // A bare "?" sets has_query with an empty query; the reverse must not occur.
  check(request.has_query || request.query.empty());
  router().find("GET", request.path);
  router().find("DELETE", request.path);

  if (const auto address = http::parse_socket_address(text)) {
    // Addresses are compared, not texts, so the input need not be in the form that formatting
    // gives.
    const auto again = http::parse_socket_address(http::format_socket_address(*address));
    check(again && *again == *address);
  }
  if (const auto url = http::split_url(text)) {
    check(!url->host.empty());
    check(!url->target.empty() && url->target.front() == '/');
  }
  return 0;
}
