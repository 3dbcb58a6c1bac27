#pragma once
// Routes by method and path pattern. A pattern is a list of segments, each a
// literal or a parameter written "{name}" (or ":name") that captures exactly one
// non-empty segment. Matching is by whole segments, case-sensitive, on the raw
// (percent-encoded) path, with no trailing-slash tolerance; where several
// patterns match, a literal beats a parameter at the first position they differ.
// The best-matching pattern decides: if it lacks the method, the answer is 405.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace zurera::platform::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  struct Found {
    const Handler* handler;
    std::vector<std::pair<std::string, std::string>> params;  // percent-decoded
  };
  struct NotFound {};
  struct MethodNotAllowed {
    std::string allow;  // value of the Allow header, e.g. "GET,HEAD,PUT"
  };
  using Outcome = std::variant<Found, NotFound, MethodNotAllowed>;

  // Registers a handler. A pattern must start with "/"; a (method, pattern)
  // pair given twice, or two patterns of the same shape with different
  // parameter names, is a programming error (std::logic_error).
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }

  // Adds every route of other (same rules as route()).
  Router& merge(Router other);

  // A GET route also answers HEAD (the server leaves the body out).
  Outcome find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool is_param = false;
  };
  struct Pattern {
    std::string text;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;  // in registration order
  };
  std::vector<Pattern> patterns_;
};

}  // namespace zurera::platform::http
