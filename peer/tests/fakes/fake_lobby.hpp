#pragma once
// A lobby server for tests on 127.0.0.1, or another IPv4 address of this
// machine (plain HTTP, or TLS with a test CA made at start), speaking the
// lobby's HTTP wire formats:
//   GET  /api/public/config                      {"peer_registration": mode}
//   POST /api/peers/register                     registration; the Ed25519 proof is checked
//   POST /api/clusters/join                      join by cluster_id or name (and password)
//   POST /api/clusters/create                    a new cluster of a registered peer
//   GET  /api/clusters                           the public clusters; signed (peer_id, timestamp, signature)
//   or not GET  /api/public/clusters                    public cluster list GET
//   /api/public/services/{id}/credits       a service's balance POST /api/beta/signup 201 for a request with
//   accepted terms GET  /api/public/transactions                [] GET  /api/public/models/catalog catalogue
//   entries whose name holds q, at most limit GET  /api/public/models/catalog/{name}       one entry, 404
//   when none has that name GET  /api/webrtc/ice-servers                 signed (peer_id, timestamp,
//   signature) GET  /api/public/webrtc/ice-servers GET  /ws (WebSocket upgrade)                 the
//   signalling session of a peer in a cluster GET  /api/public/p2p/bootnodes               {"bootnodes":
//   [multiaddr texts]} POST /api/p2p/swarm/presence                 {"listen_addrs", "p2p_token", "peer_id"}:
//   kept per token GET  /api/public/p2p/swarm/peers?p2p_token=  {"peers": [{"peer_id", "listen_addrs"}]} of
//   that token
// Any route can be programmed to fail (status and body, a delay, a dropped
// connection, a malformed body); every request is logged.
//
// The WebSocket side checks the signed URL (a registered peer, a proof near
// now, a known cluster), sends "registered" first and then acts as the lobby
// does: model lists ("updatemodels" -> "availablemodels" to the cluster),
// connection requests (each offered to the next of the model's connected
// providers in turn) and answers, model starts and their progress, reports
// and bans; "route" messages are relayed unchanged to the named peer of the
// same cluster. A peer whose last socket in a cluster closes (it left, or it
// crashed) is gone as a real lobby must see it: its models leave the list sent
// to the others, and connection requests for it fail at once ("connectupdate"
// "failed"). Every frame in either direction goes to the frame log. Modes
// for failures: a handshake that never completes, a refused upgrade, a slow
// "registered"; sockets can be dropped or closed and any frame (also a
// malformed one) pushed to a peer.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/http/server.hpp"

namespace zurera::test {

class FakeLobby {
 public:
  struct Options {
    bool tls = false;  // https with a certificate for the listen address signed by a fresh test CA
    // The address peers reach it on (a virtual link's host end, for peers in
    // another network namespace).
    std::string listen_address = "127.0.0.1";
    std::string peer_registration = "register";
    std::int64_t starting_credits = 1000;
    std::chrono::seconds proof_window{300};  // how far a proof's timestamp may be from now
  };

  struct LoggedRequest {
    std::string method;
    std::string path;
    std::string target;
    std::string content_type;
    std::string body;
  };

  // What a route answers instead of its own reply. A delay comes first, then
  // a dropped connection, then the programmed status and body (when set).
  struct Override {
    std::chrono::milliseconds delay{0};
    bool drop_connection = false;
    std::optional<unsigned> status;
    std::string body;
    std::string content_type = "application/json";

    static Override reply(unsigned status, std::string body = {}) {
      Override o;
      o.status = status;
      o.body = std::move(body);
      return o;
    }
    static Override after(std::chrono::milliseconds delay) {
      Override o;
      o.delay = delay;
      return o;
    }
    static Override dropped() {
      Override o;
      o.drop_connection = true;
      return o;
    }
  };

  struct Service {
    std::string id;
    std::string name;
    std::string password;
    std::int64_t credits = 0;
  };

  struct Peer {
    std::string peer_id;
    std::string public_key_hex;
    std::string service_id;
  };

  struct Cluster {
    std::string id;
    std::string name;
    std::optional<std::string> password;
    std::string visibility = "public";
    std::string continent = "EU";
    bool require_e2ee = false;
    std::uint64_t required_attestation_flags = 0;

    static Cluster named(std::string name, std::optional<std::string> password = std::nullopt) {
      Cluster c;
      c.name = std::move(name);
      c.password = std::move(password);
      return c;
    }
  };

  // One frame of a lobby WebSocket.
  struct Frame {
    std::string peer_id;
    std::string cluster_id;
    bool from_peer = true;  // false: sent by the lobby
    std::string text;
    // When the lobby read it, or queued it to be sent.
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
    // The "type" member of the frame's JSON object, "" when there is none.
    std::string type() const;
  };

  enum class SocketMode {
    normal,
    hang,    // TCP accepted, the upgrade never answered
    refuse,  // the upgrade answered 503
  };

  static Result<std::unique_ptr<FakeLobby>> start(boost::asio::any_io_executor executor, Options options);
  static Result<std::unique_ptr<FakeLobby>> start(boost::asio::any_io_executor executor) {
    return start(std::move(executor), Options());
  }
  ~FakeLobby();

  // "{listen address}:{port}", a lobby address as the configuration holds it.
  std::string address() const;
  // "http://{listen address}:{port}" or "https://..."
  std::string base_url() const;
  // The test CA's certificate (PEM) of the TLS variant; empty otherwise.
  std::string ca_file() const;
  // Stops listening: later connections are refused.
  void stop();

  // Programs a route by its pattern ("/api/peers/register"); clear_override
  // restores its reply.
  void set_override(const std::string& pattern, Override override);
  void clear_override(const std::string& pattern);
  void set_peer_registration(std::string mode);
  // A model catalogue entry (a JSON object with a "name").
  void add_catalog_model(const std::string& entry_json);

  // Lobby state.
  Service add_service(std::string name, std::string password, std::int64_t credits);
  Cluster add_cluster(Cluster cluster);
  std::optional<Peer> peer(const std::string& peer_id) const;
  std::optional<Service> service_by_name(const std::string& name) const;
  void set_bootnodes(std::vector<std::string> bootnodes);
  // A presence entry as if the peer had registered it.
  void add_presence(const std::string& p2p_token, const std::string& peer_id,
                    std::vector<std::string> listen_addrs);
  // The addresses registered under a token, by peer id.
  std::map<std::string, std::vector<std::string>> presence(const std::string& p2p_token) const;

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view path) const;

  // The WebSocket side.
  void set_socket_mode(SocketMode mode);
  // "registered" goes out this long after the upgrade.
  void set_registered_delay(std::chrono::milliseconds delay);
  // ICE servers (a JSON array) of the public route and of "registered"; the
  // signed route gives `signed_list` when set, else the same.
  void set_ice_servers(std::string list, std::optional<std::string> signed_list = std::nullopt);
  // The attestation flags the lobby states about a peer (default 1).
  void set_attestation_flags(const std::string& peer_id, std::uint64_t flags);
  void set_ban_threshold(std::uint32_t reports);
  // Held, connection offers wait at the lobby (a lobby slow to pass them on);
  // released, the held ones go to their providers in the order they came.
  void hold_connect_offers(bool hold);
  // Held, the lobby takes the peers' advertisements ("updatemodels") and
  // tells the others nothing of them (a lobby slow to pass them on: the
  // others go on with the lists they had); released, it sends every cluster
  // its list as it is now.
  void hold_model_lists(bool hold);
  // Approvals name the model with this appended (a lobby that writes model
  // names its own way, say with a tag); empty: as it was asked.
  void tag_approved_models(std::string tag);
  // Queues a frame (any text) to the open sockets of the peer in the cluster;
  // false when it has none.
  bool send_frame(const std::string& peer_id, const std::string& cluster_id, std::string text);
  // Drops every open socket without a closing handshake.
  void drop_sockets();
  // Closes every open socket with this code and reason.
  void close_sockets(std::uint16_t code, std::string reason);
  std::size_t open_sockets() const;
  // Upgrades accepted so far.
  std::uint64_t accepted_sockets() const;
  std::vector<Frame> frames() const;
  // The frames whose type is `type` (either direction).
  std::vector<Frame> frames(std::string_view type) const;

  struct State;

 private:
  FakeLobby(std::shared_ptr<State> state, platform::http::Server server, std::unique_ptr<TempDir> tls_dir,
            std::string ca_file, std::shared_ptr<boost::asio::ip::tcp::acceptor> front);
  std::shared_ptr<State> state_;
  std::optional<platform::http::Server> server_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> front_;  // the address peers use
  std::string listen_address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TempDir> tls_dir_;  // the TLS variant's certificates; none: plain HTTP
  std::string ca_file_;
};

}  // namespace zurera::test
