#pragma once
// A handler's reply: whole (status, headers, body) or streamed, where a
// producer writes the body piece by piece as it is made.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/http/headers.hpp"

namespace zurera::platform::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";
inline constexpr std::string_view kEventStream = "text/event-stream";
inline constexpr std::string_view kNdjson = "application/x-ndjson";

// Given to a stream producer. Each write goes out at once as one chunk.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one piece; false when the client is gone (the producer should stop).
  // An empty piece sends nothing.
  virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;
  // Ends the reply without its final chunk and closes the connection, so the
  // client sees a reply cut short (for a source that failed mid-way).
  virtual void abort() = 0;
};

using StreamProducer = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed: the server sends status and headers, then
  // runs the producer (chunked transfer encoding on HTTP/1.1) and ignores body.
  StreamProducer stream;
  // Close the connection without any reply.
  bool drop_connection = false;

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body, std::string_view content_type = kTextPlain);
  static Response json(unsigned status, const nlohmann::json& body);
  static Response streamed(unsigned status, std::string_view content_type, StreamProducer producer);
  static Response dropped();
};

}  // namespace zurera::platform::http
