#pragma once
// A POST whose reply body is read piece by piece as it comes: its status, the
// body as far as it came and how it ended ("end", or the error that cut it),
// so that a test can tell a whole stream from one cut short.
#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>

#include "platform/http/client.hpp"

namespace zurera::test {

struct StreamedReply {
  unsigned status = 0;
  std::string body;
  std::string ending;
};

inline boost::asio::awaitable<StreamedReply> post_streamed(std::string url, std::string body) {
  auto client = *platform::http::Client::create();
  platform::http::ClientRequest req{
      "POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body), {}};
  StreamedReply out;
  auto stream = co_await client.send_streamed(std::move(req));
  if (!stream) throw std::runtime_error(stream.error());
  out.status = stream->status();
  for (;;) {
    auto piece = co_await stream->next_chunk();
    if (!piece || !*piece) {
      out.ending = piece ? std::string("end") : piece.error().text();
      co_return out;
    }
    out.body += **piece;
  }
}

}  // namespace zurera::test
