#include "remote_road/plain_request_pieces.hpp"

#include <algorithm>

namespace zurera {

bool PlainRequestPieces::start(const std::string& req_id, std::string path) {
  if (!open_.contains(req_id) && open_.size() >= max_open_) return false;
  open_.insert_or_assign(req_id, Pending{std::move(path), {}, 0, false});
  return true;
}

void PlainRequestPieces::add(ProxyRequestChunk chunk) {
  auto found = open_.find(chunk.req_id);
  if (found == open_.end() || found->second.too_large) return;
  Pending& pending = found->second;
  pending.bytes += chunk.chunk.size();
  if (pending.bytes > max_bytes_) {
    pending.too_large = true;
    pending.chunks = {};
    return;
  }
  pending.chunks.push_back(std::move(chunk));
}

std::optional<Result<JoinedPlainRequest>> PlainRequestPieces::finish(const std::string& req_id) {
  auto found = open_.find(req_id);
  if (found == open_.end()) return std::nullopt;
  Pending pending = std::move(found->second);
  open_.erase(found);
  if (pending.too_large) return Result<JoinedPlainRequest>(fail(std::string(kPlainRequestTooLargeText)));
  std::stable_sort(pending.chunks.begin(), pending.chunks.end(),
                   [](const ProxyRequestChunk& a, const ProxyRequestChunk& b) { return a.seq < b.seq; });
  JoinedPlainRequest joined{std::move(pending.path), {}};
  joined.text.reserve(pending.bytes);
  for (const auto& chunk : pending.chunks) joined.text += chunk.chunk;
  return Result<JoinedPlainRequest>(std::move(joined));
}

}  // namespace zurera
