#pragma once
// The head of an HTTP message (start line and header fields) as it goes on
// the wire, so that head and body can leave in one gathered write.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <string>

namespace zurera::platform::http::detail {

template <bool IsRequest, typename Body, typename Fields>
std::string serialize_head(boost::beast::http::message<IsRequest, Body, Fields>& message) {
  namespace beast = boost::beast;
  beast::http::serializer<IsRequest, Body, Fields> serializer{message};
  serializer.split(true);
  std::string head;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code& error, const auto& buffers) {
      error = {};
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(piece.data()), piece.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return head;
}

}  // namespace zurera::platform::http::detail
