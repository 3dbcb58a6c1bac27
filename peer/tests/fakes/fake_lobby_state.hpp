#pragma once
// The fake lobby's shared state and the pieces of its WebSocket side; inside
// the fake only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "peer/tests/fakes/fake_lobby.hpp"

namespace zurera::test {

// One open WebSocket of a peer: frames queued here are written in order.
struct FakeSocket {
  std::uint64_t id = 0;
  std::string peer_id;
  std::string cluster_id;
  std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>>
      outbound;
  // Drops the TCP connection at once (no closing handshake).
  std::function<void()> drop;
  // Sends a close frame with this code and reason, then ends.
  std::function<void(std::uint16_t, std::string)> close;
};

struct FakeLobby::State {
  std::mutex mutex;
  Options options;
  std::map<std::string, Override> overrides;
  std::vector<LoggedRequest> log;
  std::map<std::string, Service> services;  // by id
  std::map<std::string, Peer> peers;        // by peer id
  std::vector<Cluster> clusters;
  std::vector<nlohmann::json> model_catalog;  // the public model catalogue
  std::vector<std::string> bootnodes;
  // p2p_token -> peer id -> listen addresses, in registration order of the peers.
  std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>> presence;

  // The WebSocket side.
  SocketMode socket_mode = SocketMode::normal;
  std::chrono::milliseconds registered_delay{0};
  std::vector<nlohmann::json> ice_servers;           // given at registration and by the ICE routes
  std::optional<nlohmann::json> signed_ice_servers;  // the signed route's own list, if different
  std::map<std::uint64_t, std::shared_ptr<FakeSocket>> sockets;
  std::uint64_t next_socket_id = 1;
  std::uint64_t accepted_sockets = 0;
  std::vector<Frame> frames;
  // cluster id -> peer id -> models last advertised
  std::map<std::string, std::map<std::string, std::vector<nlohmann::json>>> advertised;
  std::map<std::string, std::uint64_t> attestation_flags;  // peer id -> flags stated about it (default 1)
  // A connection request offered to a provider and not answered yet. Every
  // peer counts its request ids from 1, so a request is known by its
  // requester and id together; a provider's answer, which names the id
  // alone, settles the oldest request with that id offered to that provider.
  struct ConnectRequest {
    std::string cluster_id;
    std::string model;
    std::string provider;
    std::uint64_t order = 0;
  };
  std::map<std::pair<std::string, std::string>, ConnectRequest> connect_requests;  // by (requester, req_id)
  std::uint64_t next_connect_order = 0;
  // How many connection requests for a model each cluster offered: the next
  // goes to the next of the model's connected providers in turn.
  std::map<std::pair<std::string, std::string>, std::uint64_t> offers_of_model;  // by (cluster, model)
  // While held, connection offers wait here (cluster, provider, frame) for release.
  bool hold_connect_offers = false;
  bool hold_model_lists = false;
  struct HeldOffer {
    std::string cluster_id;
    std::string provider;
    std::string text;
  };
  std::vector<HeldOffer> held_connect_offers;
  // Appended to the model an approval names (a lobby that writes the name its own way).
  std::string approved_model_tag;
  std::map<std::string, std::string> model_start_requests;  // req_id -> requester
  std::map<std::string, std::uint32_t> reports;             // target peer id -> count
  std::uint32_t ban_threshold = 3;

  // Every socket of a cluster (optionally one peer's), under the lock.
  std::vector<std::shared_ptr<FakeSocket>> sockets_of(const std::string& cluster_id,
                                                      const std::string& peer_id = {}) const;
  // Queues a frame to a socket and logs it, under the lock.
  void push(const std::shared_ptr<FakeSocket>& socket, std::string text);
  // The cluster's merged model list ("availablemodels") to each of its sockets, under the lock.
  void send_available_models(const std::string& cluster_id);
  // A socket has closed, under the lock (it has left `sockets`). When it was
  // its peer's last one in the cluster, the peer is gone as a real lobby sees
  // it: its models leave the cluster's list (sent again to the others), and
  // requests waiting for its answer fail at once.
  void socket_closed(const FakeSocket& socket);
};

// Checks an Ed25519 proof over "{peer_id}|{timestamp}" the way the lobby does.
std::optional<std::string> check_peer_proof(const FakeLobby::State& state, const std::string& peer_id,
                                            const std::string& timestamp_text,
                                            const std::string& signature_hex,
                                            const std::string& public_key_hex);

// Serves one connection of the front door: WebSocket upgrades to /ws here,
// every other request relayed to the HTTP server on backend_port.
void spawn_front_door(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                      std::shared_ptr<FakeLobby::State> state, std::shared_ptr<boost::asio::ssl::context> tls,
                      std::uint16_t backend_port);

}  // namespace zurera::test
