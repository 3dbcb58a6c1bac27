/*
 * Copies the peer id out of the shared state and spawns the record with it; the sink delays both
 * until it is called.
 */
#include "llm_proxy/local_usage.hpp"

#include "lobby/usage_report.hpp"

namespace zurera {

void record_local_usage(const ProxyContext& state, const boost::asio::any_io_executor& executor,
                        const std::string& model, TokenUsage usage) {
  std::string peer_id = state.peer_state->with([](const PeerStateRecord& peer) { return peer.peer_id; });
  if (peer_id.empty()) return;
  spawn_local_usage_record(executor, state.tx_db, std::move(peer_id), model, usage);
}

UsageSink local_usage_sink(std::shared_ptr<ProxyContext> state, boost::asio::any_io_executor executor,
                           std::string model) {
  // Owns its captures because the relay calls it after the handler has returned; the peer id is
  // looked up only then.
  return [state = std::move(state), executor = std::move(executor),
          model = std::move(model)](TokenUsage usage) { record_local_usage(*state, executor, model, usage); };
}

}  // namespace zurera
