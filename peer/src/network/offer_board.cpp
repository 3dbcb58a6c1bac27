/*
 * Keeps three bounded lists of offers and model starts, searched by network and request id. Texts
 * are bounded when an entry is stored, and lookups bound the id they are given in the same way, so
 * both forms still match. The methods that touch the lists take the lock and leave the searching
 * to helpers that do no locking. Expired offers are swept out when an offer is put or a snapshot
 * is taken, not by the find and take calls.
 */
#include "network/offer_board.hpp"

#include <algorithm>

#include "network/offer_texts.hpp"
#include "platform/core/unix_clock.hpp"

namespace zurera {

namespace {

bool finished_start(const ModelStartRequest& start) {
  static constexpr std::string_view kFinished[] = {"ready",    "completed", "failed",
                                                   "rejected", "timeout",   "cancelled"};
  // The match is exact; a start with any other status counts as still running.
  return std::ranges::find(kFinished, std::string_view(start.status)) != std::end(kFinished);
}

template <class Entry>
bool same_key(const Entry& entry, const NetworkRef& network, std::string_view req_id) {
  return entry.req_id == req_id && entry.network == network;
}

// The entry under the same key goes first, so a replacement never costs another entry its place:
// with 64 entries in the network, putting one of them again leaves 63 and nothing is evicted. New
// entries go to the back, so the first match from the front is the oldest.
template <class Entry>
void put_bounded(std::vector<Entry>& list, Entry entry) {
  std::erase_if(list, [&](const Entry& e) { return same_key(e, entry.network, entry.req_id); });
  const auto in_network = std::ranges::count(list, entry.network, &Entry::network);
  if (static_cast<std::size_t>(in_network) >= kBoardEntriesPerNetwork) {
    auto of_network = [&](const Entry& e) { return e.network == entry.network; };
    auto oldest = list.end();
    // Only model starts have a finished state; a running start is evicted only when its network
    // has no finished one.
    if constexpr (std::is_same_v<Entry, ModelStartRequest>) {
      oldest = std::ranges::find_if(list, [&](const Entry& e) { return of_network(e) && finished_start(e); });
    }
    // This search must succeed, because the count above found at least kBoardEntriesPerNetwork
    // entries of the network, so erase never gets end().
    if (oldest == list.end()) oldest = std::ranges::find_if(list, of_network);
    list.erase(oldest);
  }
  list.push_back(std::move(entry));
}

// Entries keep their request ids bounded: a lookup by an id as it came finds its entry.
std::string stored_id(std::string_view req_id) {
  return bounded_offer_text(std::string(req_id));
}

template <class Entry>
std::optional<Entry> find_entry(const std::vector<Entry>& list, const NetworkRef& network,
                                std::string_view req_id) {
  const std::string key = stored_id(req_id);
  const auto it = std::ranges::find_if(list, [&](const Entry& e) { return same_key(e, network, key); });
  if (it == list.end()) return std::nullopt;
  return *it;
}

template <class Entry>
std::optional<Entry> take_entry(std::vector<Entry>& list, const NetworkRef& network,
                                std::string_view req_id) {
  const std::string key = stored_id(req_id);
  const auto it = std::ranges::find_if(list, [&](const Entry& e) { return same_key(e, network, key); });
  if (it == list.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  Entry taken = std::move(*it);
  list.erase(it);
  return taken;
}

}  // namespace

// The budget's clock calls back into this board through `this`, so both follow the same clock; the
// mutex member keeps the board from being copied or moved, and the pointer stays good.
OfferBoard::OfferBoard(Clock clock) : clock_(std::move(clock)), log_budget_([this] { return now(); }) {}

// Takes no lock, which lets drop_expired call it while mutex_, which is not recursive, is held.
std::uint64_t OfferBoard::now() const {
  return clock_ ? clock_() : unix_seconds_now();
}

void OfferBoard::put(IncomingConnectionOffer offer) {
  // Done before the lock, to keep the text work out of it, and before put_bounded, which compares
  // request ids in their bounded form.
  bound_offer_texts(offer);
  std::lock_guard lock(mutex_);
  // Sweeping before the insert keeps expired offers from counting towards the network's limit and
  // pushing out a live one.
  drop_expired();
  put_bounded(entries_.connection_offers, std::move(offer));
}

void OfferBoard::put(IncomingModelOffer offer) {
  bound_offer_texts(offer);
  std::lock_guard lock(mutex_);
  drop_expired();
  put_bounded(entries_.model_offers, std::move(offer));
}

void OfferBoard::put(ModelStartRequest start) {
  bound_offer_texts(start);
  std::lock_guard lock(mutex_);
  // No sweep here: model starts have no lifetime and leave by replacement, eviction or
  // drop_network.
  put_bounded(entries_.model_starts, std::move(start));
}

std::optional<IncomingConnectionOffer> OfferBoard::find_connection_offer(const NetworkRef& network,
                                                                         std::string_view req_id) {
  std::lock_guard lock(mutex_);
  return find_entry(entries_.connection_offers, network, req_id);
}

std::optional<IncomingModelOffer> OfferBoard::find_model_offer(const NetworkRef& network,
                                                               std::string_view req_id) {
  std::lock_guard lock(mutex_);
  return find_entry(entries_.model_offers, network, req_id);
}

std::optional<IncomingConnectionOffer> OfferBoard::take_connection_offer(const NetworkRef& network,
                                                                         std::string_view req_id) {
  std::lock_guard lock(mutex_);
  return take_entry(entries_.connection_offers, network, req_id);
}

std::optional<IncomingModelOffer> OfferBoard::take_model_offer(const NetworkRef& network,
                                                               std::string_view req_id) {
  std::lock_guard lock(mutex_);
  return take_entry(entries_.model_offers, network, req_id);
}

bool OfferBoard::update_model_start(const NetworkRef& network, std::string_view req_id,
                                    const std::function<void(ModelStartRequest&)>& change) {
  const std::uint64_t stamp = now();
  const std::string key = stored_id(req_id);
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find_if(entries_.model_starts,
                                       [&](const ModelStartRequest& e) { return same_key(e, network, key); });
  if (it == entries_.model_starts.end()) return false;
  change(*it);
  // The callback may have written texts of any length. The entry is changed in place, so its age
  // for eviction still goes by when it was put, not by this update.
  bound_offer_texts(*it);
  it->updated_at_unix = stamp;
  return true;
}

void OfferBoard::drop_network(const NetworkRef& network) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_.model_starts, [&](const ModelStartRequest& e) { return e.network == network; });
  std::erase_if(entries_.model_offers, [&](const IncomingModelOffer& e) { return e.network == network; });
  std::erase_if(entries_.connection_offers,
                [&](const IncomingConnectionOffer& e) { return e.network == network; });
}

OfferBoardRecord OfferBoard::snapshot() {
  std::lock_guard lock(mutex_);
  drop_expired();
  return entries_;
}

// Called with the lock held.
void OfferBoard::drop_expired() {
  const std::uint64_t current = now();
  // An offer received at 1000 is gone from 4600 on. Adding to the received time, not subtracting
  // it from the current one, avoids unsigned wraparound when an offer is stamped later than now.
  const auto expired = [&](std::uint64_t received) { return received + kOfferLifetimeSecs <= current; };
  std::erase_if(entries_.model_offers,
                [&](const IncomingModelOffer& e) { return expired(e.received_at_unix); });
  std::erase_if(entries_.connection_offers,
                [&](const IncomingConnectionOffer& e) { return expired(e.received_at_unix); });
}

}  // namespace zurera
