#include "fake_lobby.hpp"

#include <stdlib.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "fake_lobby_transactions.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/http/tls.hpp"
#include "platform/json/uuid.hpp"

namespace zurera::test {

namespace http = platform::http;
namespace crypto = platform::crypto;
using nlohmann::json;

struct FakeLobby::State {
  std::mutex mutex;
  Options options;
  std::map<std::string, Override> overrides;
  std::vector<LoggedRequest> log;
  std::map<std::string, Service> services;  // by id
  std::map<std::string, Peer> peers;        // by peer id
  std::vector<Cluster> clusters;
  std::optional<std::string> ice_servers;  // a JSON array; none: left out of registration replies
  std::vector<std::string> bootnodes;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> presence;  // token -> peer -> addrs
  std::shared_ptr<FakeLobbyTransactions::State> transactions = std::make_shared<FakeLobbyTransactions::State>();
};

namespace {

using Builtin = std::function<http::Response(FakeLobby::State&, http::Request&)>;

http::Response reply_json(unsigned status, const json& body) {
  return http::Response::text(status, body.dump(), http::kApplicationJson);
}

http::Response refuse(unsigned status, std::string text) { return http::Response::text(status, std::move(text)); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks an Ed25519 proof over "{peer_id}|{timestamp}" the way the lobby does:
// canonical peer id, timestamp near now, signature by the given public key.
std::optional<std::string> check_proof(const FakeLobby::State& state, const std::string& peer_id,
                                       const std::string& timestamp_text, const std::string& signature_hex,
                                       const std::string& public_key_hex) {
  auto uuid = platform::json::Uuid::parse(peer_id);
  if (!uuid || uuid->to_string() != peer_id) return "peer_id is not a canonical UUID";
  std::int64_t timestamp = 0;
  try {
    std::size_t used = 0;
    timestamp = std::stoll(timestamp_text, &used);
    if (used != timestamp_text.size()) return "invalid timestamp";
  } catch (...) {
    return "invalid timestamp";
  }
  if (std::llabs(unix_now() - timestamp) > state.options.proof_window.count()) return "peer auth proof expired";
  auto key = crypto::from_hex_fixed<crypto::kEd25519PublicKeySize>(public_key_hex);
  auto signature = crypto::from_hex(signature_hex);
  if (!key || !signature) return "invalid peer auth proof";
  const std::string text = peer_id + "|" + std::to_string(timestamp);
  if (!crypto::ed25519_verify(*key, crypto::as_bytes(text), *signature)) return "invalid peer auth proof";
  return std::nullopt;
}

// A signed query (peer_id, timestamp, signature) of a registered peer.
std::optional<std::string> check_signed_query(const FakeLobby::State& state, const http::Request& request) {
  auto peer_id = request.query_params.get("peer_id");
  auto timestamp = request.query_params.get("timestamp");
  auto signature = request.query_params.get("signature");
  if (!peer_id || !timestamp || !signature) return "signed query required";
  auto peer = state.peers.find(std::string(*peer_id));
  if (peer == state.peers.end()) return "unknown peer";
  return check_proof(state, peer->second.peer_id, std::string(*timestamp), std::string(*signature),
                     peer->second.public_key_hex);
}

std::optional<std::string> string_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

http::Response register_peer(FakeLobby::State& state, http::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return refuse(400, "invalid JSON body");
  for (const char* key : {"contact_email", "create_new_service", "peer_id", "public_key", "service_name",
                          "service_password"}) {
    if (!body.contains(key)) return refuse(422, std::string("missing field `") + key + "`");
  }
  auto public_key = string_member(body, "public_key");
  if (!public_key || !crypto::from_hex_fixed<crypto::kEd25519PublicKeySize>(*public_key)) {
    return refuse(422, "public_key must be 64 hex digits");
  }
  auto peer_id = string_member(body, "peer_id");
  const FakeLobby::Peer* known = nullptr;
  if (peer_id) {
    auto it = state.peers.find(*peer_id);
    if (it != state.peers.end()) known = &it->second;
  }
  if (body.contains("peer_auth")) {
    const json& proof = body["peer_auth"];
    if (!proof.is_object() || !proof.contains("timestamp") || !proof["timestamp"].is_number_integer()) {
      return refuse(401, "malformed peer_auth");
    }
    auto proof_peer = string_member(proof, "peer_id");
    auto signature = string_member(proof, "signature");
    if (!proof_peer || !signature || !peer_id || *proof_peer != *peer_id) return refuse(401, "peer_auth does not match peer_id");
    const std::string& key = known ? known->public_key_hex : *public_key;
    if (auto error = check_proof(state, *proof_peer, std::to_string(proof["timestamp"].get<std::int64_t>()),
                                 *signature, key)) {
      return refuse(401, *error);
    }
  } else if (known) {
    return refuse(401, "peer auth proof required");
  }
  if (known && known->public_key_hex != *public_key) return refuse(403, "public key does not match the registered peer");

  auto name = string_member(body, "service_name");
  auto password = string_member(body, "service_password");
  FakeLobby::Service* service = nullptr;
  if (body["create_new_service"] == true) {
    if (state.options.peer_registration == "invite_only") return refuse(403, "registration is invite-only");
    if (state.options.peer_registration == "invitation") return refuse(403, "new services need an invitation");
    if (!name) return refuse(400, "service_name is required");
    if (!password) return refuse(400, "service_password is required");
    for (auto& [id, s] : state.services) {
      if (s.name == *name) return refuse(409, "service name taken");
    }
    const std::string id = platform::json::Uuid::random_v4().to_string();
    service = &(state.services[id] = FakeLobby::Service{id, *name, *password, state.options.starting_credits});
  } else if (name) {
    for (auto& [id, s] : state.services) {
      if (s.name == *name) service = &s;
    }
    if (!service) return refuse(404, "service not found");
    if (!password || service->password != *password) return refuse(401, "invalid service credentials");
  } else if (known) {
    service = &state.services[known->service_id];
  } else {
    return refuse(400, "service_name is required");
  }

  std::string id = known ? known->peer_id : platform::json::Uuid::random_v4().to_string();
  if (!known && peer_id && platform::json::Uuid::parse(*peer_id)) id = *peer_id;  // a proven id is kept
  state.peers[id] = FakeLobby::Peer{id, *public_key, service->id};
  json reply = {{"peer_id", id},
                {"service_id", service->id},
                {"service_name", service->name},
                {"credit_balance", service->credits}};
  if (state.ice_servers) reply["ice_servers"] = json::parse(*state.ice_servers);
  return reply_json(200, reply);
}

json cluster_reply(const FakeLobby::Cluster& c) {
  return {{"cluster_id", c.id},           {"name", c.name},
          {"visibility", c.visibility},   {"continent", c.continent},
          {"require_e2ee", c.require_e2ee}, {"required_attestation_flags", c.required_attestation_flags}};
}

json cluster_list(const FakeLobby::State& state, bool public_only) {
  json list = json::array();
  for (const auto& c : state.clusters) {
    if (public_only && c.visibility != "public") continue;
    list.push_back({{"cluster_id", c.id},
                    {"name", c.name},
                    {"visibility", c.visibility},
                    {"continent", c.continent},
                    {"password_protected", c.password.has_value()},
                    {"required_attestation_flags", c.required_attestation_flags}});
  }
  return list;
}

http::Response join_cluster(FakeLobby::State& state, http::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  auto name = body.is_object() ? string_member(body, "name") : std::nullopt;
  if (!name) return refuse(422, "name is required");
  auto password = string_member(body, "password");
  for (const auto& c : state.clusters) {
    if (c.name != *name) continue;
    if (c.password && c.password != password) return refuse(403, "wrong cluster password");
    return reply_json(200, cluster_reply(c));
  }
  return refuse(404, "cluster not found");
}

http::Response ice_servers(const FakeLobby::State& state) {
  return reply_json(200, {{"ice_servers", json::parse(state.ice_servers.value_or("[]"))}});
}

http::Handler wrap(std::shared_ptr<FakeLobby::State> state, std::string pattern, Builtin builtin) {
  return [state, pattern, builtin](http::Request& request) -> boost::asio::awaitable<http::Response> {
    FakeLobby::Override programmed;
    bool overridden = false;
    {
      std::lock_guard lock(state->mutex);
      state->log.push_back({request.method, request.path, request.target,
                            std::string(request.headers.get("Content-Type").value_or("")), request.body});
      if (auto it = state->overrides.find(pattern); it != state->overrides.end()) {
        programmed = it->second;
        overridden = true;
      }
    }
    if (overridden && programmed.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(programmed.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (overridden && programmed.drop_connection) co_return http::Response::dropped();
    if (overridden && programmed.status) {
      co_return http::Response::text(*programmed.status, programmed.body, programmed.content_type);
    }
    std::lock_guard lock(state->mutex);
    co_return builtin(*state, request);
  };
}

struct Route {
  const char* method;
  const char* pattern;
  Builtin builtin;
};

std::vector<Route> routes() {
  return {
      {"GET", "/api/public/config",
       [](FakeLobby::State& s, http::Request&) {
         return reply_json(200, {{"peer_registration", s.options.peer_registration}});
       }},
      {"POST", "/api/peers/register", register_peer},
      {"POST", "/api/clusters/join", join_cluster},
      {"GET", "/api/public/clusters", [](FakeLobby::State& s, http::Request&) { return reply_json(200, cluster_list(s, true)); }},
      {"GET", "/api/clusters",
       [](FakeLobby::State& s, http::Request& r) {
         if (auto error = check_signed_query(s, r)) return refuse(401, *error);
         return reply_json(200, cluster_list(s, false));
       }},
      {"GET", "/api/public/services/{id}/credits",
       [](FakeLobby::State& s, http::Request& r) {
         auto it = s.services.find(std::string(r.param("id")));
         if (it == s.services.end()) return refuse(404, "service not found");
         return reply_json(200, {{"service_id", it->second.id}, {"balance", it->second.credits}});
       }},
      {"GET", "/api/public/transactions",
       [](FakeLobby::State& s, http::Request&) {
         std::lock_guard lock(s.transactions->mutex);
         return http::Response::text(s.transactions->status, s.transactions->body, http::kApplicationJson);
       }},
      {"GET", "/api/webrtc/ice-servers",
       [](FakeLobby::State& s, http::Request& r) {
         if (auto error = check_signed_query(s, r)) return refuse(401, *error);
         return ice_servers(s);
       }},
      {"GET", "/api/public/webrtc/ice-servers", [](FakeLobby::State& s, http::Request&) { return ice_servers(s); }},
      {"GET", "/api/public/p2p/bootnodes",
       [](FakeLobby::State& s, http::Request&) { return reply_json(200, {{"bootnodes", s.bootnodes}}); }},
      {"POST", "/api/p2p/swarm/presence",
       [](FakeLobby::State& s, http::Request& r) {
         json body = json::parse(r.body, nullptr, false);
         auto token = body.is_object() ? string_member(body, "p2p_token") : std::nullopt;
         auto peer_id = body.is_object() ? string_member(body, "peer_id") : std::nullopt;
         if (!token || !peer_id || !body.contains("listen_addrs") || !body["listen_addrs"].is_array()) {
           return refuse(422, "p2p_token, peer_id and listen_addrs are required");
         }
         s.presence[*token][*peer_id] = body["listen_addrs"].get<std::vector<std::string>>();
         return reply_json(200, json::object());
       }},
      {"GET", "/api/public/p2p/swarm/peers",
       [](FakeLobby::State& s, http::Request& r) {
         json peers = json::array();
         for (const auto& [peer, addrs] : s.presence[std::string(r.query_params.get("p2p_token").value_or(""))]) {
           peers.push_back({{"peer_id", peer}, {"listen_addrs", addrs}});
         }
         return reply_json(200, {{"peers", peers}});
       }},
  };
}

bool run_openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A CA and a server certificate for 127.0.0.1 signed by it, in dir.
Result<void> make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string() + "/";
  std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
  const bool made =
      run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=zurera-test-ca "
                  "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                  d + "ca.key -out " + d + "ca.pem") &&
      run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d +
                  "server.key -out " + d + "server.csr") &&
      run_openssl("x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial " +
                  "-days 1 -extfile " + d + "server.ext -out " + d + "server.pem");
  if (!made) return fail("openssl could not make the test certificates");
  return {};
}

}  // namespace

Result<std::unique_ptr<FakeLobby>> FakeLobby::start(boost::asio::any_io_executor executor, Options options) {
  auto state = std::make_shared<State>();
  state->options = options;
  http::Router router;
  for (auto& route : routes()) {
    router.route(route.method, route.pattern, wrap(state, route.pattern, std::move(route.builtin)));
  }
  http::ServerOptions server_options;
  std::filesystem::path tls_dir;
  if (options.tls) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zurera-fake-lobby-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return fail("cannot make a directory for the test certificates");
    tls_dir = pattern;
    if (auto made = make_test_certificates(tls_dir); !made) {
      std::filesystem::remove_all(tls_dir);
      return std::unexpected(made.error());
    }
    auto context = http::make_server_tls_context((tls_dir / "server.pem").string(), (tls_dir / "server.key").string());
    if (!context) return std::unexpected(context.error());
    server_options.tls = *context;
  }
  auto server = http::Server::start(std::move(executor), {boost::asio::ip::address_v4::loopback(), 0},
                                    std::move(router), {}, server_options);
  if (!server) return std::unexpected(std::move(server.error()));
  return std::unique_ptr<FakeLobby>(new FakeLobby(std::move(state), std::move(*server), tls_dir, options.tls));
}

FakeLobby::FakeLobby(std::shared_ptr<State> state, http::Server server, std::filesystem::path tls_dir, bool tls)
    : state_(std::move(state)), server_(std::move(server)), tls_dir_(std::move(tls_dir)), tls_(tls) {
  port_ = server_->port();
}

FakeLobby::~FakeLobby() {
  stop();
  if (!tls_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tls_dir_, ignored);
  }
}

std::string FakeLobby::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string FakeLobby::base_url() const { return (tls_ ? "https://" : "http://") + address(); }
std::string FakeLobby::ca_file() const { return tls_ ? (tls_dir_ / "ca.pem").string() : std::string(); }

void FakeLobby::stop() {
  if (server_) server_->stop();
}

void FakeLobby::set_override(const std::string& pattern, Override override) {
  std::lock_guard lock(state_->mutex);
  state_->overrides[pattern] = std::move(override);
}

void FakeLobby::clear_override(const std::string& pattern) {
  std::lock_guard lock(state_->mutex);
  state_->overrides.erase(pattern);
}

void FakeLobby::set_peer_registration(std::string mode) {
  std::lock_guard lock(state_->mutex);
  state_->options.peer_registration = std::move(mode);
}

void FakeLobby::set_ice_servers(std::string json_array) {
  std::lock_guard lock(state_->mutex);
  state_->ice_servers = std::move(json_array);
}

void FakeLobby::set_bootnodes(std::vector<std::string> bootnodes) {
  std::lock_guard lock(state_->mutex);
  state_->bootnodes = std::move(bootnodes);
}

void FakeLobby::set_transactions(unsigned status, std::string body) {
  std::lock_guard lock(state_->transactions->mutex);
  state_->transactions->status = status;
  state_->transactions->body = std::move(body);
}

FakeLobby::Service FakeLobby::add_service(std::string name, std::string password, std::int64_t credits) {
  std::lock_guard lock(state_->mutex);
  const std::string id = platform::json::Uuid::random_v4().to_string();
  return state_->services[id] = Service{id, std::move(name), std::move(password), credits};
}

FakeLobby::Cluster FakeLobby::add_cluster(Cluster cluster) {
  std::lock_guard lock(state_->mutex);
  if (cluster.id.empty()) cluster.id = platform::json::Uuid::random_v4().to_string();
  state_->clusters.push_back(cluster);
  return cluster;
}

std::optional<FakeLobby::Peer> FakeLobby::peer(const std::string& peer_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->peers.find(peer_id);
  if (it == state_->peers.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeLobby::Service> FakeLobby::service_by_name(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, s] : state_->services) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<FakeLobby::LoggedRequest> FakeLobby::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<FakeLobby::LoggedRequest> FakeLobby::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace zurera::test
