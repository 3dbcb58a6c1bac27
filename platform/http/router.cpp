/*
 * Stores routes as patterns cut into segments, one entry per shape with its methods, and looks up
 * requests among them. route() and find() cut with the same split_path(), so a trailing slash
 * counts as an empty last segment on both sides. find() picks the best pattern by path alone and
 * then seeks the method in that pattern only. Its result points at a handler stored here, so the
 * router must outlive it and take no new routes meanwhile.
 */
#include "platform/http/router.hpp"

#include <stdexcept>

#include "platform/http/query.hpp"

namespace zurera::platform::http {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Parameter names are left out: "/a/{x}" and "/a/{y}" have the same shape, "/a/b" has another.
bool same_shape(const auto& a, const auto& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_param != b[i].is_param) return false;
    if (!a[i].is_param && a[i].text != b[i].text) return false;
  }
  return true;
}

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  std::vector<Segment> segments;
  for (const auto piece : split_path(pattern)) {
    // The size tests keep "{}" and a lone ":" as literals, since a parameter needs a name.
    if (piece.size() > 2 && piece.front() == '{' && piece.back() == '}') {
      segments.push_back({std::string(piece.substr(1, piece.size() - 2)), true});
    } else if (piece.size() > 1 && piece.front() == ':') {
      segments.push_back({std::string(piece.substr(1)), true});
    } else {
      segments.push_back({std::string(piece), false});
    }
  }
  Pattern* target = nullptr;
  for (auto& p : patterns_) {
    if (!same_shape(p.segments, segments)) continue;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // Literals are already known to be equal, so a difference here is between parameter names.
      if (p.segments[i].text != segments[i].text) {
        throw std::logic_error("conflicting route patterns: " + p.text + " and " + std::string(pattern));
      }
    }
    target = &p;
  }
  if (target == nullptr) {
    patterns_.push_back({std::string(pattern), std::move(segments), {}});
    target = &patterns_.back();
  }
  for (const auto& [m, h] : target->methods) {
    if (m == method)
      throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
  }
  target->methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& p : other.patterns_) {
    // Going through route() applies its checks; if it throws, the routes added before stay.
    for (auto& [m, h] : p.methods) route(m, p.text, std::move(h));
  }
  return *this;
}

Router::Outcome Router::find(std::string_view method, std::string_view path) const {
  const auto parts = split_path(path);
  const Pattern* best = nullptr;
  for (const auto& p : patterns_) {
    if (p.segments.size() != parts.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < parts.size() && match; ++i) {
      const auto& s = p.segments[i];
      // A parameter refuses an empty segment, so "/m/" does not match "/m/{name}".
      match = s.is_param ? !parts[i].empty() : s.text == parts[i];
    }
    if (!match) continue;
    if (best != nullptr) {
      // Literal beats parameter at the first position where the two differ.
      bool better = false;
      // For "/a/b", "/a/{x}" beats "/{y}/b" because the two differ first at position 0, where "a"
      // is literal.
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (p.segments[i].is_param != best->segments[i].is_param) {
          better = !p.segments[i].is_param;
          break;
        }
      }
      if (!better) continue;
    }
    best = &p;
  }
  if (best == nullptr) return NotFound{};

  const Handler* handler = nullptr;
  for (const auto& [m, h] : best->methods) {
    if (m == method) handler = &h;
  }
  // GET stands in only when the pattern has no HEAD handler of its own.
  if (handler == nullptr && method == "HEAD") {
    for (const auto& [m, h] : best->methods) {
      if (m == "GET") handler = &h;
    }
  }
  if (handler == nullptr) {
    bool has_head = false;
    for (const auto& entry : best->methods) has_head = has_head || entry.first == "HEAD";
    std::string allow;
    for (const auto& [m, h] : best->methods) {
      if (!allow.empty()) allow += ',';
      allow += m;
      // GET and PUT give "GET,HEAD,PUT"; a registered HEAD is not listed twice.
      if (m == "GET" && !has_head) allow += ",HEAD";
    }
    return MethodNotAllowed{std::move(allow)};
  }
  Found found{handler, {}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Decoding comes after matching, so "a%2Fb" is captured as one segment and becomes "a/b".
    if (best->segments[i].is_param)
      found.params.emplace_back(best->segments[i].text, percent_decode(parts[i]));
  }
  return found;
}

}  // namespace zurera::platform::http
