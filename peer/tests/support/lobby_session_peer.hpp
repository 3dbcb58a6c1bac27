/*
 * Takes a peer through registration with the fake lobby and builds from the answer the state and
 * context that a lobby session needs. All the work is done in the constructor, which blocks until
 * the lobby has replied. A test then opens a session with target() and context, and checks both
 * ends: frames() for what the lobby received, status() for what the peer itself recorded.
 */
#pragma once
// Test helper: a peer core registered with the fake lobby and joined to one
// of its clusters (a real store, signatures and configuration).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lobby/lobby_http_client.hpp"
#include "lobby/peer_registration.hpp"
#include "lobby_session/lobby_connect.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/eventually.hpp"
#include "peer/tests/support/test_app_state.hpp"
#include "peer_core/cluster_sessions.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::test {

struct SessionPeer {
  SessionPeer(platform::runtime::Runtime& rt, FakeLobby& lobby, const std::string& service,
              const FakeLobby::Cluster& cluster)
      : lobby_address(lobby.address()), cluster_id(cluster.id) {
    // The store must be open before registration, which is handed it; the application state later
    // gets the same store.
    auto opened = open_tx_db_at((dir.path() / "tx.db").string());
    EXPECT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
    PeerRegistrationInputs inputs;
    inputs.lobby_address = lobby.address();
    inputs.service_name = service;
    inputs.service_password = "pw";
    inputs.create_new_service = true;
    auto registered = rt.block_on(register_peer_with_lobby(build_lobby_http_client().value(), *db, inputs));
    EXPECT_TRUE(registered) << registered.error();
    peer_id = registered->peer_id.to_string();

    // The ids come from the registration reply, so the configuration names the peer as the lobby
    // knows it.
    ClientConfig config;
    config.peer_id = peer_id;
    config.service_id = registered->service_id.to_string();
    config.service_name = registered->service_name;
    config.lobby_host = lobby.address();
    config.setup_complete = true;
    // Membership is written straight into the configuration here; the session itself is opened
    // later by the test.
    ClusterMembership membership;
    membership.cluster_id = cluster.id;
    membership.name = cluster.name;
    config.clusters.push_back(membership);
    auto shared = std::make_shared<SharedClientConfig>(config);
    state = set_up_app_state(std::make_shared<PeerState>(), shared, lobby.address(), *db, config);
    context = lobby_session_context(state);
  }

  // The last value is the fixed text "room", whatever name the cluster passed to the constructor
  // has.
  SessionTarget target() const { return SessionTarget{peer_id, cluster_id, lobby_address, "room"}; }

  // This peer's frames in the lobby's log.
  std::vector<FakeLobby::Frame> frames(const FakeLobby& lobby, std::string_view type) const {
    // The lobby's log can hold frames of several peers, so those of others are dropped; the log's
    // order is kept.
    std::vector<FakeLobby::Frame> out;
    for (auto& frame : lobby.frames(type)) {
      if (frame.peer_id == peer_id) out.push_back(frame);
    }
    return out;
  }

  // Gives nullopt when the peer has no status entry for its cluster.
  std::optional<ClusterStatusView> status() const {
    for (auto& view : state->lobby_state->status_record().cluster_statuses) {
      if (view.cluster_id == cluster_id) return view;
    }
    return std::nullopt;
  }

  // Declared first so that it is destroyed last, after the members that use the store inside it.
  TempDir dir;
  std::optional<TxDb> db;
  std::string lobby_address;
  std::string cluster_id;
  std::string peer_id;
  std::shared_ptr<AppState> state;
  std::shared_ptr<LobbySessionContext> context;
};

}  // namespace zurera::test
