// Fuzzes what the proxy does with a request before any server sees it: the
// HTTP/1.1 head and body as the server reads them (the parser with the
// server's limits, then its head checks), and the body as the chat and Ollama
// handlers read it. A body that does not read gets a 400 whose text echoes
// none of it; one that reads is normalized into an object that keeps its model
// and stream flag and no Responses-only member; the generation defaults are
// applied once and a second time change nothing.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_compat/request_normalize.hpp"
#include "llm_proxy/ollama_native.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "peer/fuzz/fuzz_check.hpp"
#include "platform/core/text.hpp"
#include "platform/http/detail/request_checks.hpp"

namespace {

using zurera::Json;
namespace bhttp = boost::beast::http;

// The body of a request read the way the server reads it; the input itself
// when the request is refused or incomplete.
std::string read_http_body(std::string_view input) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(1024 * 1024);
  boost::beast::error_code ec;
  std::size_t at = 0;
  while (at < input.size() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(input.data() + at, input.size() - at), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return std::string(input);
    if (used == 0) break;
    at += used;
  }
  if (!parser.is_done()) {
    // As the server does: a connection that ends before any byte of a request
    // is no request (Beast asserts on an end of stream before any input).
    if (!parser.got_some()) return std::string(input);
    parser.put_eof(ec);
    if (ec) return std::string(input);
  }
  if (!parser.is_header_done()) return std::string(input);
  const unsigned refusal = zurera::platform::http::detail::head_refusal(parser.get().base());
  check(refusal == 0 || refusal == 400 || refusal == 501);
  if (refusal != 0) {
    check(!zurera::platform::http::detail::refusal_text(refusal).empty());
    return std::string(input);
  }
  return parser.is_done() ? parser.release().body() : std::string(input);
}

void check_normalized(const Json& original, const zurera::NormalizedAgentRequest& normalized) {
  const Json& body = normalized.body;
  check(body.is_object() == original.is_object());
  if (!body.is_object()) return;
  for (const char* key : {"store", "include", "previous_response_id", "reasoning", "metadata", "input"})
    check(!body.contains(key));
  const Json* model = zurera::json_member(body, "model");
  check(normalized.debug.model.has_value() == (model != nullptr && model->is_string()));
  const Json* stream = zurera::json_member(body, "stream");
  check(normalized.debug.stream == (stream != nullptr && stream->is_boolean() && stream->get<bool>()));
  const auto again = zurera::parse_json_document(zurera::compact_json(body));
  check(again && *again == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string body = (flags & 1) != 0 ? read_http_body(input) : std::string(input);

  zurera::GenerationDefaults defaults;
  if ((flags & 2) != 0) defaults.num_predict = 256 + (flags >> 4);
  if ((flags & 4) != 0) defaults.num_ctx = 4096;

  auto parsed = zurera::parse_json_document(body);
  if (!parsed) {
    const zurera::ProxyError error = zurera::unparsable_body_error(body, parsed.error());
    check(error.status == 400);
    check(error.message.size() < 200 && zurera::platform::core::is_valid_utf8(error.message));
  } else {
    const Json original = *parsed;
    check_normalized(original, zurera::normalize_agent_request(std::move(*parsed), defaults.num_predict,
                                                               defaults.num_ctx));
  }

  const std::string shaped = zurera::apply_generation_defaults(body, defaults);
  if (zurera::parse_json_value(body)) {
    check(zurera::parse_json_value(shaped).has_value());
    check(zurera::apply_generation_defaults(shaped, defaults) == shaped);
  } else {
    check(shaped == body);
  }
  return 0;
}
