#pragma once
// A scriptable HTTP server for tests, on 127.0.0.1 (or another address of this
// machine) with a port picked by the system, running on its own thread. Replies are set per method and path
// (the path without the query), with a default for everything else (404 until set). Every request is recorded
// before it is answered. A reply can be delayed, sent in chunks with a delay before each, cut short after its
// chunks, or never sent at all or never finished (hang) until the server stops.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/http/headers.hpp"

namespace zurera::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  platform::http::Headers headers;
  std::string body;
  std::chrono::system_clock::time_point at{};  // when it was read
};

struct FakePiece {
  std::string data;
  std::chrono::milliseconds delay{0};  // waited before this piece is sent
};

struct FakeReply {
  unsigned status = 200;
  platform::http::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before the reply head is sent
  // When not empty, the body is sent chunked, piece by piece (body is ignored).
  std::vector<FakePiece> pieces;
  // With pieces: close the connection after them, without the final chunk.
  bool cut = false;
  // Never answer (with pieces: send them, then go silent); the connection
  // closes when the server stops.
  bool hang = false;

  static FakeReply text(unsigned status, std::string body,
                        std::string content_type = "text/plain; charset=utf-8");
  static FakeReply json(unsigned status, const nlohmann::json& body);
  static FakeReply chunked(unsigned status, std::string content_type, std::vector<FakePiece> pieces);
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;
// A streamed reply whose client went away before its last piece: the
// request, how many of its pieces were written, and how many it had.
using FakeAbandonedHandler =
    std::function<void(const RecordedRequest& request, std::size_t written, std::size_t pieces)>;

class FakeHttpServer {
 public:
  // Port 0 lets the system pick one; host is the IPv4 address it listens on.
  explicit FakeHttpServer(std::uint16_t port = 0, std::string host = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<host>:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  void on(std::string method, std::string path, FakeReply reply);
  void on(std::string method, std::string path, FakeHandler handler);
  void set_default(FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  // Forgets the requests recorded so far (a fixture's own, before the test's).
  void forget_requests();
  // Waits until at least count requests have been recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Replies begun and not yet ended (a streamed one ends after its last piece,
  // or when its client has gone).
  std::size_t replies_in_flight() const;
  // Called on the server's thread for each streamed reply that its client
  // left before the last piece (the server notices within about a second).
  void on_abandoned(FakeAbandonedHandler handler);

  // Closed: the port is shut (connections are refused) and idle connections
  // close, as when the server's process is gone; open again: it listens on
  // the same port once more, with its replies and records as they were.
  // Fails with the system's text when the port cannot be bound again.
  Result<void> set_closed(bool closed);

  // Stops accepting and ends hanging replies (their connections close).
  // The destructor calls it.
  void stop();

 private:
  struct State;
  Result<void> listen();

  std::shared_ptr<State> state_;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace zurera::test
