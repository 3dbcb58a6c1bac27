#include "platform/http/detail/request_checks.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <iterator>

namespace zurera::platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

bool is_chunked_alone(const bhttp::request_header<>& head) {
  bool any = false;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    const bhttp::token_list codings(field.value());
    for (const auto& coding : codings) {
      if (any || !boost::beast::iequals(coding, "chunked")) return false;
      any = true;
    }
    if (std::distance(codings.begin(), codings.end()) == 0) return false;
  }
  return true;
}

}  // namespace

unsigned head_refusal(const bhttp::request_header<>& head) {
  const auto hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  // HTTP/1.0 knows no transfer codings: such a request is refused alike.
  if (head.count(bhttp::field::transfer_encoding) != 0 && !is_chunked_alone(head)) return 501;
  return 0;
}

std::string_view refusal_text(unsigned status) {
  return status == 501 ? "Only the chunked transfer coding is supported"
                       : "An HTTP/1.1 request needs exactly one Host header";
}

}  // namespace zurera::platform::http::detail
