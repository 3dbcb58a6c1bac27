#include "network/offer_texts.hpp"

#include "platform/core/text.hpp"

namespace zurera {

namespace {

constexpr std::string_view kCutMarkerStart = "\xE2\x80\xA6[cut: ";  // "…[cut: "

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void bound(std::string& text) {
  text = bounded_offer_text(std::move(text));
}

void bound(std::optional<std::string>& text) {
  if (text) bound(*text);
}

}  // namespace

std::string bounded_offer_text(std::string text) {
  if (text.size() <= kOfferTextLimit) return text;
  // The marker is part of the bound, so a kept text is never cut again.
  const std::string marker = std::string(kCutMarkerStart) + std::to_string(text.size()) + " bytes]";
  // Back to the start of the character that the cut falls into.
  std::size_t keep = kOfferTextLimit - marker.size();
  while (keep > 0 && continuation_byte(text[keep])) --keep;
  return text.substr(0, keep) + marker;
}

std::string offer_log_text(std::string_view text) {
  // The bounded text is short of the excerpt's limit: it is not cut again.
  return platform::core::quoted_excerpt(bounded_offer_text(std::string(text)), 2 * kOfferTextLimit);
}

void bound_offer_texts(IncomingConnectionOffer& offer) {
  bound(offer.req_id);
  bound(offer.model);
  bound(offer.requested_by);
}

void bound_offer_texts(IncomingModelOffer& offer) {
  bound(offer.req_id);
  bound(offer.model);
  bound(offer.requested_by);
}

void bound_offer_texts(ModelStartRequest& start) {
  bound(start.req_id);
  bound(start.model);
  bound(start.status);
  bound(start.provider_peer);
  bound(start.message);
  if (!start.peers) return;
  auto& peers = *start.peers;
  if (peers.size() > kOfferPeersLimit) {
    // The marker takes the last place, so a kept list is never cut again.
    const std::size_t more = peers.size() - (kOfferPeersLimit - 1);
    peers.resize(kOfferPeersLimit - 1);
    peers.push_back(std::string(kCutMarkerStart) + std::to_string(more) + " more]");
  }
  for (auto& peer : peers) bound(peer);
  peers.shrink_to_fit();
}

}  // namespace zurera
