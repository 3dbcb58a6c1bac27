#pragma once
// The consumer's local port (its real routers and middleware) in front of the
// two swarm cores: a model that only the provider holds ("swarm-chat") is
// found in the swarm and its requests are queued with the consumer's node, so
// that a local client's request crosses the swarm to the provider's server.
#include "peer/tests/support/proxy_fixture.hpp"
#include "peer/tests/swarm/swarm_proxy_fixture.hpp"

namespace zurera::test {

class SwarmPortCores : public SwarmProxyCores {
 protected:
  using SwarmProxyCores::SwarmProxyCores;

  void SetUp() override {
    SwarmProxyCores::SetUp();
    llm.set_models({FakeModel{.name = "swarm-chat", .loaded = true}});
    fx.peer_state->with([&](PeerStateRecord& peer) {
      peer.network_catalog.push_back(nlohmann::json{{"name", "swarm-chat"}, {"_swarm_id", kProxySwarm}});
      peer.swarm_proxy_commands = consumer_commands;
    });
  }

  // The real swarm leg is not what is tested: a loaded machine may take seconds.
  ProxyFixture fx{std::chrono::seconds(30)};
};

}  // namespace zurera::test
