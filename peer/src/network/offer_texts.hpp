#pragma once
// The texts of an offer (a connection or model-start offer, a model start and
// its progress) come from other peers and the lobby and may be of any length.
// What the offer board keeps of them, and so what the client status shows, is
// bounded: a text longer than kOfferTextLimit bytes keeps as many of its first
// bytes (cut at a character) as leave room for the cut marker "…[cut: N
// bytes]", N being the length it came with, within those kOfferTextLimit
// bytes; so a kept text is never cut again. A model start's list of peers
// longer than kOfferPeersLimit keeps its first kOfferPeersLimit - 1 names
// followed by one entry "…[cut: N more]". What goes on the wire (the answer to
// an offer, a gossiped request) is not changed here.
#include <cstddef>
#include <string>
#include <string_view>

#include "network/board_records.hpp"

namespace zurera {

inline constexpr std::size_t kOfferTextLimit = 256;
inline constexpr std::size_t kOfferPeersLimit = 16;

// The text as the board keeps it: whole when it fits, else cut and marked.
std::string bounded_offer_text(std::string text);

// The text as an offer's console line shows it: bounded the same way, with
// control characters written as escapes so that it cannot break the line.
std::string offer_log_text(std::string_view text);

// Each text field of the record (and each peer name, and the list of them) made bounded.
void bound_offer_texts(IncomingConnectionOffer& offer);
void bound_offer_texts(IncomingModelOffer& offer);
void bound_offer_texts(ModelStartRequest& start);

}  // namespace zurera
