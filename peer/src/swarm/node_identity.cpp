#include "swarm/node_identity.hpp"

#include "platform/runtime/run_blocking.hpp"
#include "tx_db/key_records.hpp"

namespace zurera {

namespace asio = boost::asio;
using platform::libp2p::Keypair;

namespace {

// The store job, built outside the coroutine (g++ 12 mishandles lambda
// captures made inside one). It holds no TxDb of its own: the caller's copy
// outlives the job.
auto key_job(const TxDb* db, std::string peer_id, Bytes fresh) {
  return [db, peer_id = std::move(peer_id), fresh = std::move(fresh)] {
    return libp2p_key_record_get_or_create(*db, peer_id, fresh);
  };
}

}  // namespace

asio::awaitable<Result<Keypair>> load_or_create_node_key(TxDb db, std::string peer_id) {
  auto stored = co_await platform::runtime::run_blocking(
      db.jobs().pool(), key_job(&db, peer_id, Keypair::generate().to_protobuf()));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto key = Keypair::from_protobuf(*stored);
  if (!key) co_return fail("invalid stored libp2p key: " + key.error());
  co_return std::move(*key);
}

}  // namespace zurera
