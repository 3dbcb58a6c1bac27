/*
 * Turns dashboard catalogue requests into GET calls to the lobby and passes the JSON answers on. A
 * search goes through read_catalog_query, which checks the parameters before the lobby is
 * contacted, and is then rebuilt as a new URL with form_encode; a single entry puts its name into
 * the path with normalize_catalog_model_name. Both end in relay, which maps lobby failures to
 * plain-text replies. Nothing is kept between requests.
 */
#include "api/catalogue_routes.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "api/route_binding.hpp"
#include "api/transaction_routes.hpp"
#include "config/lobby_url.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// An optional sign, then decimal digits, within 64 bits.
Result<std::int64_t> parse_signed(std::string_view text) {
  // The sign is split off first so that the digit check sees digits alone: "+5" is read as "5",
  // "-5" keeps its minus for from_chars, and "+-5" fails because the second sign is no digit.
  if (text.empty()) return fail("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (negative || text.front() == '+') digits.remove_prefix(1);
  // from_chars would stop quietly at the first other character, so "12x" has to be refused here. A
  // lone sign leaves no digits and is refused too.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid digit found in string");
  }
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    return fail(negative ? "number too small to fit in target type"
                         : "number too large to fit in target type");
  }
  if (error != std::errc() || end != number.data() + number.size())
    return fail("invalid digit found in string");
  return value;
}

// Fills a slot at most once. The duplicate test comes before the value's own error, so
// "limit=5&limit=abc" is reported as a duplicate field.
template <typename T>
Result<void> once(std::string_view key, std::optional<T>& slot, Result<T> value) {
  if (slot) return fail("duplicate field `" + std::string(key) + "`");
  if (!value) return fail(value.error());
  slot = std::move(*value);
  return {};
}

char hex_digit(unsigned value) {
  // The mask keeps the low four bits, so a caller can pass a whole byte to get its second digit.
  return "0123456789ABCDEF"[value & 0xF];
}

void append_escape(std::string& out, char c) {
  // Going through unsigned char keeps bytes from 0x80 up from turning negative where char is
  // signed; the byte C3 becomes "%C3".
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += hex_digit(byte >> 4);
  out += hex_digit(byte);
}

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The lobby's reply: its JSON document, 502 with the reason otherwise.
http::Response relay(const http::NetResult<http::ClientResponse>& reply, bool not_found_is_404) {
  // No reply at all, a status that is not ok and a body that is not JSON each give 502. Only the
  // single-entry route asks for a lobby 404 to be passed on as 404.
  if (!reply) return plain_error_response(502, reply.error());
  if (not_found_is_404 && reply->status == 404)
    return plain_error_response(404, "Model not found in catalog");
  if (!reply->ok())
    return plain_error_response(502, "lobby catalog error: " + http::status_text(reply->status));
  // Parsing before answering keeps a successful reply with a non-JSON body from reaching the
  // client as JSON.
  auto document = reply->json();
  if (!document) return plain_error_response(502, document.error());
  return json_reply(document->dump());
}

std::string lobby_host(const ClientApiContext& context) {
  // Read from the shared configuration on each request, not from the context's start-up copy, and
  // returned by value so that nothing refers into the configuration after the read.
  return context.config->read([](const ClientConfig& config) { return config.lobby_host; });
}

asio::awaitable<http::Response> search_catalog(std::shared_ptr<ClientApiContext> context,
                                               http::Request& request) {
  auto query = read_catalog_query(request.query_params);
  if (!query) co_return plain_error_response(400, std::string(kQueryRejectionPrefix) + query.error());
  // Out-of-range limits are pulled in rather than refused: 0 or -3 becomes 1, 1000 becomes 200,
  // and a missing limit becomes 50.
  const std::int64_t limit =
      std::clamp<std::int64_t>(query->limit.value_or(kCatalogDefaultLimit), 1, kCatalogMaxLimit);
  std::string url = lobby_http_url(lobby_host(*context), "/api/public/models/catalog");
  url += "?q=" + form_encode(query->q.value_or("")) + "&limit=" + std::to_string(limit);
  // The memory bounds are sent only when given and are not clamped. As decimal numbers they need
  // no encoding.
  if (query->min_vram_mb) url += "&min_vram_mb=" + std::to_string(*query->min_vram_mb);
  if (query->max_vram_mb) url += "&max_vram_mb=" + std::to_string(*query->max_vram_mb);
  const auto reply = co_await context->http.get(url);
  // A 404 for the search says nothing about one model, so it becomes a 502 like other lobby
  // errors.
  co_return relay(reply, false);
}

asio::awaitable<http::Response> catalog_item(std::shared_ptr<ClientApiContext> context,
                                             http::Request& request) {
  // Escaping keeps the name within one path segment: "org/model" becomes "org%2Fmodel", and a '%'
  // in the name becomes "%25".
  const std::string name = normalize_catalog_model_name(request.param("name"));
  const auto reply =
      co_await context->http.get(lobby_http_url(lobby_host(*context), "/api/public/models/catalog/" + name));
  co_return relay(reply, true);
}

}  // namespace

Result<CatalogQuery> read_catalog_query(const http::QueryParams& query) {
  CatalogQuery out;
  for (const auto& [key, value] : query.pairs()) {
    // Starts as a success, so an unknown key passes the check below and is ignored.
    Result<void> read;
    if (key == "q") {
      // The type is spelled out because a plain string gives the compiler no Result to deduce it
      // from.
      read = once<std::string>(key, out.q, value);
    } else if (key == "limit") {
      read = once(key, out.limit, parse_signed(value));
    } else if (key == "min_vram_mb") {
      read = once(key, out.min_vram_mb, parse_signed(value));
    } else if (key == "max_vram_mb") {
      read = once(key, out.max_vram_mb, parse_signed(value));
    }
    if (!read) return fail(read.error());
  }
  return out;
}

std::string normalize_catalog_model_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (ascii_alnum(c) || c == '-' || c == '_' || c == '.') {
      out += c;
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Differs from the path encoding in keeping '*' and writing a blank as '+': "a b&c" becomes
    // "a+b%26c", so the '&' cannot start another parameter.
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

void add_catalogue_routes(http::Router& router, const std::shared_ptr<ClientApiContext>& context) {
  // The {name} in the second pattern is the parameter that catalog_item reads.
  router.get("/api/client/models/catalog", bind_api(context, search_catalog));
  router.get("/api/client/models/catalog/{name}", bind_api(context, catalog_item));
}

}  // namespace zurera
