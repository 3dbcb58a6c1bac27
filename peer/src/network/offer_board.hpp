#pragma once
// The one board of what waits for the user on every network: the offers of
// other peers and the model starts this peer asked for, keyed by (network,
// request id). The lobby sessions and the swarm nodes write it, the client
// status reads it. Bounded: a network keeps at most kBoardEntriesPerNetwork
// entries of each kind, and an offer nobody answered goes after
// kOfferLifetimeSecs, so a member that floods a swarm with gossip never makes
// it grow nor pushes out another network's entries. Each text of an entry is
// bounded as it is stored (network/offer_texts.hpp), so neither can a member
// that sends offers with huge texts. The lock is the board's own and is held
// for one search and write. The board also keeps the budget of the console
// lines that offers may print (network/offer_log.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/board_records.hpp"
#include "network/offer_log.hpp"

namespace zurera {

inline constexpr std::size_t kBoardEntriesPerNetwork = 64;
inline constexpr std::uint64_t kOfferLifetimeSecs = 3600;

// What the client status shows of the board, each list in the order written.
struct OfferBoardRecord {
  std::vector<ModelStartRequest> model_starts;
  std::vector<IncomingModelOffer> model_offers;
  std::vector<IncomingConnectionOffer> connection_offers;
};

class OfferBoard {
 public:
  // UNIX seconds; the system clock unless a test gives its own.
  using Clock = std::function<std::uint64_t()>;
  explicit OfferBoard(Clock clock = {});

  // Adds an entry, its texts bounded, replacing the one under the same key:
  // the later one wins and goes last. A full network first loses its oldest entry (of model
  // starts, its oldest finished one when it has any).
  void put(IncomingConnectionOffer offer);
  void put(IncomingModelOffer offer);
  void put(ModelStartRequest start);

  // The waiting offer under the key, if any.
  std::optional<IncomingConnectionOffer> find_connection_offer(const NetworkRef& network,
                                                               std::string_view req_id);
  std::optional<IncomingModelOffer> find_model_offer(const NetworkRef& network, std::string_view req_id);
  // Removes the offer under the key (it was answered) and gives it back.
  std::optional<IncomingConnectionOffer> take_connection_offer(const NetworkRef& network,
                                                               std::string_view req_id);
  std::optional<IncomingModelOffer> take_model_offer(const NetworkRef& network, std::string_view req_id);

  // Changes the model start under the key with change(start), bounds its
  // texts and stamps its time; false when there is none. change must not
  // touch the board.
  bool update_model_start(const NetworkRef& network, std::string_view req_id,
                          const std::function<void(ModelStartRequest&)>& change);

  // Drops every entry of a network (a swarm stopped, a cluster left).
  void drop_network(const NetworkRef& network);

  // Now, by the board's clock.
  std::uint64_t now() const;

  // A copy for the status, without the offers that have expired.
  OfferBoardRecord snapshot();

  // How many offer lines each sender may still print, by the board's clock.
  OfferLogBudget& log_budget() { return log_budget_; }

 private:
  void drop_expired();

  Clock clock_;
  std::mutex mutex_;
  OfferBoardRecord entries_;
  OfferLogBudget log_budget_;
};

}  // namespace zurera
