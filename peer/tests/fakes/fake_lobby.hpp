#pragma once
// A lobby server for tests on 127.0.0.1 (plain HTTP, or TLS with a test CA
// made at start), speaking the lobby's HTTP wire formats:
//   GET  /api/public/config                      {"peer_registration": mode}
//   POST /api/peers/register                     registration; the Ed25519 proof is checked
//   POST /api/clusters/join                      join by name (and password)
//   GET  /api/public/clusters                    public cluster list
//   GET  /api/public/services/{id}/credits       a service's balance
//   POST /api/beta/signup                        201 for a request with accepted terms
//   GET  /api/public/transactions                []
//   GET  /api/public/p2p/bootnodes               {"bootnodes": [multiaddr texts]}
//   POST /api/p2p/swarm/presence                 {"listen_addrs", "p2p_token", "peer_id"}: kept per token
//   GET  /api/public/p2p/swarm/peers?p2p_token=  {"peers": [{"peer_id", "listen_addrs"}]} of that token
// Any route can be programmed to fail (status and body, a delay, a dropped
// connection, a malformed body); every request is logged.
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
    bool tls = false;  // https with a certificate for 127.0.0.1 signed by a fresh test CA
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

  static Result<std::unique_ptr<FakeLobby>> start(boost::asio::any_io_executor executor, Options options);
  static Result<std::unique_ptr<FakeLobby>> start(boost::asio::any_io_executor executor) {
    return start(std::move(executor), Options());
  }
  ~FakeLobby();

  // "127.0.0.1:{port}", a lobby address as the configuration holds it.
  std::string address() const;
  // "http://127.0.0.1:{port}" or "https://..."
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

  // Lobby state.
  Service add_service(std::string name, std::string password, std::int64_t credits);
  Cluster add_cluster(Cluster cluster);
  std::optional<Peer> peer(const std::string& peer_id) const;
  std::optional<Service> service_by_name(const std::string& name) const;
  void set_bootnodes(std::vector<std::string> bootnodes);
  // A presence entry as if the peer had registered it.
  void add_presence(const std::string& p2p_token, const std::string& peer_id, std::vector<std::string> listen_addrs);
  // The addresses registered under a token, by peer id.
  std::map<std::string, std::vector<std::string>> presence(const std::string& p2p_token) const;

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view path) const;

  struct State;

 private:
  FakeLobby(std::shared_ptr<State> state, platform::http::Server server, std::unique_ptr<TempDir> tls_dir,
            std::string ca_file);
  std::shared_ptr<State> state_;
  std::optional<platform::http::Server> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TempDir> tls_dir_;  // the TLS variant's certificates; none: plain HTTP
  std::string ca_file_;
};

}  // namespace zurera::test
