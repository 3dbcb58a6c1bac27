// The cluster data-channel road beside the local road, side by side in one
// run. Three ports take the same load (bench/proxy_load): the server itself
// (bench/proxy_upstream), the local port of a peer core with that server
// attached (the local road), and the local port of a consumer core whose
// model sits in a cluster (the cluster road: its proxy commands go over a
// WebRTC data channel with the encrypted data-channel service on both ends,
// request sealed, reply in sealed pieces, both sides accounting; the provider
// serves from the same server). The data channel is the loopback pair of the
// WebRTC tests: two webrtcbin peer connections in this process on a thread of
// their own. Whole and streamed replies at 1 and 64 clients; any failed
// request fails the run.
//
//   cluster_dc_bench [rounds = 3]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/road_bench.hpp"
#include "cluster/dc_hooks.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/webrtc/tests/loopback_pair.hpp"

namespace {

using namespace zurera;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::webrtc::DataChannel;
using platform::webrtc::testing::LoopbackPair;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr const char* kCluster = "bench-cluster";

class ClusterRoads {
 public:
  explicit ClusterRoads(const bench::Upstream& upstream)
      : local(runtime, {.db_path = (dir_.path() / "local.db").string(),
                        .peer_id = "bench-local",
                        .servers = {bench::upstream_entry(upstream)}}) {
    // The provider serves from the same server, through a registry of its own.
    bench::LocalPort provider_core(runtime, {.db_path = (dir_.path() / "provider.db").string(),
                                             .peer_id = "bench-provider",
                                             .servers = {bench::upstream_entry(upstream)}});
    commands_ = make_proxy_command_channel(pair_.io.get_executor());
    consumer_port_.emplace(
        runtime, bench::LocalPort::Parts{.db_path = (dir_.path() / "consumer.db").string(),
                                         .peer_id = "bench-consumer",
                                         .network_catalog = {nlohmann::json{{"name", bench::kRoadModel},
                                                                            {"_cluster_id", kCluster}}},
                                         .cluster_commands = commands_});
    consumer_ = make_data_channel_hooks(service_context(*consumer_port_));
    provider_ = make_data_channel_hooks(service_context(provider_core));

    pair_.a.pc = *platform::webrtc::PeerConnection::create(pair_.io.get_executor(), {});
    pair_.b.pc = *platform::webrtc::PeerConnection::create(pair_.io.get_executor(), {});
    pair_.a.channel = *pair_.a.pc->create_data_channel("secure-chat");
    DataChannel::Handlers a = platform::webrtc::testing::recording(pair_.a);
    a.on_message = consumer_.make_message_handler(consumer_end());
    pair_.a.channel->start(std::move(a));
    pair_.b.pc->on_data_channel([this](std::shared_ptr<DataChannel> remote) {
      pair_.b.channel = remote;
      DataChannel::Handlers b = platform::webrtc::testing::recording(pair_.b);
      DataChannelPeer peer{.cluster_id = kCluster,
                           .remote_peer_id = "bench-consumer",
                           .channel = remote,
                           .role = DataChannelRole::provider,
                           .approved_models = nullptr};
      b.on_message = provider_.make_message_handler(peer);
      remote->start(std::move(b));
    });
    (void)pair_.run(LoopbackPair::negotiate(pair_.a.pc, pair_.b.pc));
    if (!pair_.run_until([&] { return pair_.a.open && pair_.b.open; })) {
      throw std::runtime_error("the data channel did not open");
    }
    // From here on the pair's io_context runs on a thread of its own, and the
    // consumer's cluster commands go out on the channel as they come.
    platform::runtime::spawn(pair_.io.get_executor(), "bench cluster commands", pump(this));
    io_thread_ = std::thread([this] { pair_.io.run(); });
  }
  ~ClusterRoads() {
    consumer_port_.reset();
    commands_->close();
    pair_.io.stop();
    if (io_thread_.joinable()) io_thread_.join();
    pair_.io.restart();
  }

  std::uint16_t remote_port() const { return consumer_port_->port(); }

  platform::runtime::Runtime runtime{2};

 private:
  static asio::awaitable<void> pump(ClusterRoads* self) {
    for (;;) {
      auto [error, command] = co_await self->commands_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      platform::runtime::spawn(self->pair_.io.get_executor(), "bench cluster request",
                               self->consumer_.send_proxy_request(self->consumer_end(), std::move(command)));
    }
  }

  DataChannelServiceContext service_context(const bench::LocalPort& core) {
    DataChannelServiceContext ctx(core.state->tx_db);
    ClientConfig config;
    config.peer_id = core.config->snapshot().peer_id;
    config.clusters.push_back(ClusterMembership{.cluster_id = kCluster, .cluster_password = "pw"});
    ctx.config = std::make_shared<SharedClientConfig>(std::move(config));
    ctx.llm_registry = core.state->llm_registry;
    ctx.request_rates = core.state->request_rates;
    return ctx;
  }

  DataChannelPeer consumer_end() {
    return DataChannelPeer{.cluster_id = kCluster,
                           .remote_peer_id = "bench-provider",
                           .channel = pair_.a.channel,
                           .role = DataChannelRole::consumer,
                           .approved_models = nullptr};
  }

  test::TempDir dir_;

 public:
  bench::LocalPort local;

 private:
  LoopbackPair pair_;
  std::shared_ptr<ProxyCommandChannel> commands_;
  std::optional<bench::LocalPort> consumer_port_;
  DataChannelHooks consumer_;
  DataChannelHooks provider_;
  std::thread io_thread_;
};

}  // namespace

int main(int argc, char** argv) {
  return bench::road_main<ClusterRoads>(
      argc, argv, "cluster",
      "consumer core → WebRTC data channel (end-to-end encrypted) → provider → server");
}
