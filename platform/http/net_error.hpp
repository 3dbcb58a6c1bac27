#pragma once
// The errors of the HTTP and the WebSocket client: the text users and peers
// see ("read: Connection reset by peer", "timeout: connect took longer than
// 10000 ms"), and the kind of failure that callers branch on. Callers never
// look into the text to decide; they pass it on as it stands. The error is a
// std::string holding the text, so a caller that only shows or forwards it
// (into a Result<T>) treats it as the text it always was.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zurera::platform::http {

enum class ErrorKind {
  url,        // the URL cannot be used
  resolve,    // the host name did not resolve
  refused,    // nothing accepts connections at the address
  connect,    // the TCP connect failed otherwise
  tls,        // the TLS set-up or handshake failed
  handshake,  // the WebSocket upgrade failed or was declined
  timeout,    // a time-out passed (connect, whole request, silence, a wait for a message)
  closed,     // the connection is gone: reset, ended early, closed by either side
  protocol,   // the peer broke the rules of HTTP or sent more than allowed
  write,      // sending failed otherwise
  read,       // receiving failed otherwise
};

// What the peer's WebSocket close frame said.
struct CloseFrame {
  unsigned code = 0;  // 0: the frame held no code
  std::string reason;
};

struct NetError : std::string {
  NetError(ErrorKind kind, std::string text, std::optional<CloseFrame> close = std::nullopt)
      : std::string(std::move(text)), kind(kind), close(std::move(close)) {}

  const std::string& text() const { return *this; }

  ErrorKind kind;
  // Set when the peer closed a WebSocket with a close frame (kind closed).
  std::optional<CloseFrame> close;
  // A time-out that passed after the connection was open and the request
  // written, before any reply came: the server takes connections but does
  // not answer (kind timeout).
  bool unanswered = false;
};

template <typename T>
using NetResult = std::expected<T, NetError>;

inline std::unexpected<NetError> net_fail(ErrorKind kind, std::string text) {
  return std::unexpected<NetError>(std::in_place, kind, std::move(text));
}

}  // namespace zurera::platform::http
