/*
 * Runs a lobby for tests: an HTTP server on loopback answers the JSON routes, and a front-door
 * acceptor on the configured address is what peers connect to. A request passes through the
 * handler made by wrap, which logs it, applies a programmed override if its route has one, and
 * otherwise runs the route's builtin on the shared State. The State's mutex is held while a
 * builtin runs, so the builtins and their helpers use the state without locking, while the public
 * methods that read or change the state take the mutex themselves. Registration has to come first
 * for cluster creation and for signed requests, since those look the peer up in the state. The
 * WebSocket controls at the end work on the same State, through its socket table and push.
 */
#include "peer/tests/fakes/fake_lobby.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "peer/tests/fakes/fake_lobby_state.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/core/text.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/http/query.hpp"
#include "platform/http/tests/test_certificates.hpp"
#include "platform/http/tls.hpp"
#include "platform/json/uuid.hpp"

namespace zurera::test {

namespace http = platform::http;
namespace crypto = platform::crypto;
using nlohmann::json;

namespace {
// Wall-clock seconds since the Unix epoch, the same scale as the timestamps in the proofs it is
// compared with.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Returns nothing when the proof holds, else the text for the refusal. The caller picks the key:
// the stored one for a registered peer, the submitted one for a first registration. Nothing is
// locked here, as the builtins that call it already run under the state's mutex.
std::optional<std::string> check_peer_proof(const FakeLobby::State& state, const std::string& peer_id,
                                            const std::string& timestamp_text,
                                            const std::string& signature_hex,
                                            const std::string& public_key_hex) {
  auto uuid = platform::json::Uuid::parse(peer_id);
  // The parsed id must print back to exactly the text given. Ids are map keys and part of the
  // signed text, so two spellings of one UUID would otherwise count as two peers.
  if (!uuid || uuid->to_string() != peer_id) return "peer_id is not a canonical UUID";
  std::int64_t timestamp = 0;
  try {
    std::size_t used = 0;
    // stoll stops at the first character that is no digit and reports how far it got. "12x" gives
    // 12 with used = 2, but the text has 3 characters, so it is refused; text with no number, or
    // one out of range, throws and ends in the same refusal.
    timestamp = std::stoll(timestamp_text, &used);
    if (used != timestamp_text.size()) return "invalid timestamp";
  } catch (...) {
    return "invalid timestamp";
  }
  // The distance counts in both directions, so a clock ahead is treated like one behind. With the
  // default window of 300 seconds, a proof exactly 300 seconds off still passes and one 301
  // seconds off is expired.
  if (std::llabs(unix_now() - timestamp) > state.options.proof_window.count())
    return "peer auth proof expired";
  // The key must have the exact size of an Ed25519 public key; the signature is only decoded here,
  // and its length is left to the verification.
  auto key = crypto::from_hex_fixed<crypto::kEd25519PublicKeySize>(public_key_hex);
  auto signature = crypto::from_hex(signature_hex);
  if (!key || !signature) return "invalid peer auth proof";
  // The signed text is the id, a bar and the timestamp in plain decimal, as in
  // "{peer_id}|1700000000". The number is printed again from its parsed value, so a timestamp sent
  // as "0123" is verified as "123".
  const std::string text = peer_id + "|" + std::to_string(timestamp);
  if (!crypto::ed25519_verify(*key, crypto::as_bytes(text), *signature)) return "invalid peer auth proof";
  return std::nullopt;
}

namespace {

using Builtin = std::function<http::Response(FakeLobby::State&, http::Request&)>;

http::Response reply_json(unsigned status, const json& body) {
  return http::Response::text(status, body.dump(), http::kApplicationJson);
}

http::Response refuse(unsigned status, std::string text) {
  return http::Response::text(status, std::move(text));
}

// A missing member and one of another type, null included, both give nothing, so callers need a
// single check for either case.
std::optional<std::string> string_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Checks run from the form of the body (400, 422) to the identity (401, 403) and then the service,
// and the peer is stored only after all of them passed. A refused request therefore leaves no peer
// behind, and a test can tell by the status which stage stopped it.
http::Response register_peer(FakeLobby::State& state, http::Request& request) {
  // With the last argument false, malformed JSON gives a discarded value instead of an exception,
  // which the next line turns into a 400.
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return refuse(400, "invalid JSON body");
  for (const char* key :
       {"contact_email", "create_new_service", "peer_id", "public_key", "service_name", "service_password"}) {
    // Only the presence of a key counts here: a null service_name passes this loop, is later read
    // as no name at all, and can still be valid for a peer that is already registered.
    if (!body.contains(key)) return refuse(422, std::string("missing field `") + key + "`");
  }
  auto public_key = string_member(body, "public_key");
  if (!public_key || !crypto::from_hex_fixed<crypto::kEd25519PublicKeySize>(*public_key)) {
    return refuse(422, "public_key must be 64 hex digits");
  }
  auto peer_id = string_member(body, "peer_id");
  // Stays null for a first registration. When set, it points into state.peers, so that entry must
  // not be erased while this function runs.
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
    // The id inside the proof must equal the one in the body; otherwise a valid proof of one peer
    // could be used to register another.
    if (!proof_peer || !signature || !peer_id || *proof_peer != *peer_id)
      return refuse(401, "peer_auth does not match peer_id");
    // A known peer is checked against the key it registered with, not the one it sends now.
    // Signing with a new key thus fails as 401 already here; the 403 further down is for a proof
    // made with the stored key beside a different public_key.
    const std::string& key = known ? known->public_key_hex : *public_key;
    if (auto error = check_peer_proof(
            state, *proof_peer, std::to_string(proof["timestamp"].get<std::int64_t>()), *signature, key)) {
      return refuse(401, *error);
    }
  } else if (known) {
    // Once an id is registered, a request for it without a proof is refused, so the record cannot
    // be taken over by merely naming the id.
    return refuse(401, "peer auth proof required");
  }
  // The keys are compared as hex text and not as bytes, so a repeated registration has to spell
  // its key the same way as the first.
  if (known && known->public_key_hex != *public_key)
    return refuse(403, "public key does not match the registered peer");

  auto name = string_member(body, "service_name");
  auto password = string_member(body, "service_password");
  FakeLobby::Service* service = nullptr;
  // Only a JSON true asks for a new service; the text "true" or the number 1 falls through to the
  // branches for an existing service. The two registration modes tested next block new services
  // only, so joining an existing one by name and password still works under them.
  if (body["create_new_service"] == true) {
    if (state.options.peer_registration == "invite_only") return refuse(403, "registration is invite-only");
    if (state.options.peer_registration == "invitation")
      return refuse(403, "new services need an invitation");
    if (!name) return refuse(400, "service_name is required");
    if (!password) return refuse(400, "service_password is required");
    // Names are how peers find a service later, so a second service of the same name is refused
    // before anything is stored.
    for (auto& [id, s] : state.services) {
      if (s.name == *name) return refuse(409, "service name taken");
    }
    const std::string id = platform::json::Uuid::random_v4().to_string();
    service =
        &(state.services[id] = FakeLobby::Service{id, *name, *password, state.options.starting_credits});
  } else if (name) {
    for (auto& [id, s] : state.services) {
      if (s.name == *name) service = &s;
    }
    if (!service) return refuse(404, "service not found");
    // A missing password is answered like a wrong one.
    if (!password || service->password != *password) return refuse(401, "invalid service credentials");
  } else if (known) {
    // A known peer that names no service keeps the one from its earlier registration, and needs no
    // password as its proof was checked above.
    service = &state.services[known->service_id];
  } else {
    return refuse(400, "service_name is required");
  }

  // A known peer keeps its id. A new one keeps the id it sent if that parses as a UUID, and
  // otherwise gets a random one, which it learns only from the reply.
  std::string id = known ? known->peer_id : platform::json::Uuid::random_v4().to_string();
  if (!known && peer_id && platform::json::Uuid::parse(*peer_id)) id = *peer_id;  // a proven id is kept
  // Replaces the whole record, so a known peer that registers again with another service's name
  // and password moves to that service.
  state.peers[id] = FakeLobby::Peer{id, *public_key, service->id};
  json reply = {{"peer_id", id},
                {"service_id", service->id},
                {"service_name", service->name},
                {"credit_balance", service->credits}};
  return reply_json(200, reply);
}

// Tells nothing of a password, even for a protected cluster; the public list says only whether
// there is one.
json cluster_reply(const FakeLobby::Cluster& c) {
  return {{"cluster_id", c.id},
          {"name", c.name},
          {"visibility", c.visibility},
          {"continent", c.continent},
          {"require_e2ee", c.require_e2ee},
          {"required_attestation_flags", c.required_attestation_flags}};
}

json public_cluster_list(const FakeLobby::State& state) {
  json list = json::array();
  for (const auto& c : state.clusters) {
    if (c.visibility != "public") continue;
    list.push_back({{"cluster_id", c.id},
                    {"name", c.name},
                    {"visibility", c.visibility},
                    {"continent", c.continent},
                    {"password_protected", c.password.has_value()},
                    {"required_attestation_flags", c.required_attestation_flags}});
  }
  return list;
}

// By cluster_id (with the name too for a private cluster), else by name; the
// password must match a protected cluster's.
http::Response join_cluster(FakeLobby::State& state, http::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  // A discarded parse result is no object either, so this one test covers malformed JSON as well
  // as arrays and plain values.
  if (!body.is_object()) return refuse(400, "invalid JSON body");
  auto id = string_member(body, "cluster_id");
  auto name = string_member(body, "name");
  if (!id && !name) return refuse(422, "cluster_id or name is required");
  auto password = string_member(body, "password");
  for (const auto& c : state.clusters) {
    // With an id, the id must match and so must the name if one was sent; without an id, the name
    // alone decides. A right id with a wrong name is therefore skipped and ends as 404, not 403.
    // The first cluster that matches settles the answer, even if a later one has the same name.
    if (id ? c.id != *id || (name && c.name != *name) : c.name != *name) continue;
    // Applies only to requests by id; a private cluster asked for by name alone goes straight on
    // to the password check.
    if (id && c.visibility != "public" && !name) return refuse(403, "private clusters need their name");
    // Both sides are optionals, so a request without a password differs from a protected cluster's
    // and is refused. A cluster without a password ignores whatever was sent.
    if (c.password && c.password != password) return refuse(403, "wrong cluster password");
    return reply_json(200, cluster_reply(c));
  }
  return refuse(404, "cluster not found");
}

// A new cluster of the creating peer, which must be registered.
http::Response create_cluster(FakeLobby::State& state, http::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return refuse(400, "invalid JSON body");
  auto creator = string_member(body, "created_by_peer_id");
  if (!creator || !state.peers.contains(*creator)) return refuse(401, "unknown peer");
  FakeLobby::Cluster cluster;
  cluster.id = platform::json::Uuid::random_v4().to_string();
  // Without a name, the cluster is called after the first 8 characters of its new id, such as
  // "cluster-1a2b3c4d".
  cluster.name = string_member(body, "name").value_or("cluster-" + cluster.id.substr(0, 8));
  cluster.password = string_member(body, "password");
  // Clusters made over HTTP are private unless the request says otherwise, while the Cluster type
  // itself defaults to public for those a test adds directly.
  cluster.visibility = string_member(body, "visibility").value_or("private");
  if (auto flags = body.find("required_attestation_flags");
      flags != body.end() && flags->is_number_unsigned()) {
    cluster.required_attestation_flags = flags->get<std::uint64_t>();
  }
  state.clusters.push_back(cluster);
  return reply_json(200, cluster_reply(cluster));
}

// The list a peer may pick from: signed by a registered peer, or unsigned.
http::Response list_clusters(FakeLobby::State& state, http::Request& request) {
  const std::string peer_id(request.query_params.get("peer_id").value_or(""));
  if (!peer_id.empty()) {
    // The proof is checked with the key stored at registration, so the request need not carry one.
    // A signed request gets the same list as an unsigned one; the signature decides only whether
    // it is answered.
    auto peer = state.peers.find(peer_id);
    if (peer == state.peers.end()) return refuse(401, "unknown peer");
    if (auto error = check_peer_proof(
            state, peer_id, std::string(request.query_params.get("timestamp").value_or("")),
            std::string(request.query_params.get("signature").value_or("")), peer->second.public_key_hex)) {
      return refuse(401, *error);
    }
  }
  return reply_json(200, public_cluster_list(state));
}

http::Response service_credits(FakeLobby::State& state, http::Request& request) {
  const auto found = state.services.find(std::string(request.param("service_id")));
  if (found == state.services.end()) return refuse(404, "service not found");
  return reply_json(200, {{"service_id", found->second.id}, {"balance", found->second.credits}});
}

// Takes any well-formed request with accepted terms; the operators review it later.
http::Response beta_signup(FakeLobby::State&, http::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("terms_accepted", false) != true)
    return refuse(422, "terms must be accepted");
  return reply_json(201, {{"status", "received"}});
}

// A peer has one entry per token: registering again replaces its addresses in place, so it keeps
// its position in the list. The caller must hold the state's mutex.
void put_presence(FakeLobby::State& state, const std::string& token, const std::string& peer_id,
                  std::vector<std::string> addresses) {
  auto& peers = state.presence[token];
  for (auto& entry : peers) {
    if (entry.first == peer_id) {
      entry.second = std::move(addresses);
      return;
    }
  }
  peers.emplace_back(peer_id, std::move(addresses));
}

http::Response register_presence(FakeLobby::State& state, http::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return refuse(400, "invalid JSON");
  auto token = string_member(body, "p2p_token");
  auto peer_id = string_member(body, "peer_id");
  const auto addrs = body.find("listen_addrs");
  if (!token || !peer_id || addrs == body.end() || !addrs->is_array()) return refuse(422, "missing fields");
  std::vector<std::string> addresses;
  for (const auto& a : *addrs) {
    // The addresses are collected before anything is stored, so one bad entry refuses the request
    // and leaves the peer's earlier presence as it was.
    if (!a.is_string()) return refuse(422, "listen_addrs must be texts");
    addresses.push_back(a.get<std::string>());
  }
  put_presence(state, *token, *peer_id, std::move(addresses));
  return reply_json(200, {{"status", "ok"}});
}

http::Response list_presence(FakeLobby::State& state, http::Request& request) {
  const auto token = request.query_params.get("p2p_token");
  if (!token) return refuse(400, "p2p_token is required");
  json peers = json::array();
  // A token nobody registered under gives an empty list and not a 404. Using find keeps such a
  // query from creating an entry for the token.
  if (auto found = state.presence.find(std::string(*token)); found != state.presence.end()) {
    for (const auto& [peer_id, addresses] : found->second) {
      peers.push_back({{"peer_id", peer_id}, {"listen_addrs", addresses}});
    }
  }
  return reply_json(200, {{"peers", peers}});
}

// Builds the coroutine that serves one route. Its captures live in the closure and not in the
// coroutine frame, so the stored handler must outlive the requests it is serving.
http::Handler wrap(std::shared_ptr<FakeLobby::State> state, std::string pattern, Builtin builtin) {
  return [state, pattern, builtin](http::Request& request) -> boost::asio::awaitable<http::Response> {
    FakeLobby::Override programmed;
    bool overridden = false;
    {
      // The lock covers only the logging and a copy of the override, and is released before the
      // wait below. Held across a co_await, it would block every other user of the state for the
      // whole delay, and the coroutine might resume on another thread, which may not unlock it.
      std::lock_guard lock(state->mutex);
      // Logged before any override applies, so requests that are delayed, dropped or answered with
      // a programmed error are in the log too.
      state->log.push_back({request.method, request.path, request.target,
                            std::string(request.headers.get("Content-Type").value_or("")), request.body});
      // The key is the route's pattern and not the requested path: an override for one catalogue
      // entry is set under "/api/public/models/catalog/{name}" and then applies to all names.
      if (auto it = state->overrides.find(pattern); it != state->overrides.end()) {
        programmed = it->second;
        overridden = true;
      }
    }
    // An override that has only a delay goes on to the builtin afterwards. The request works from
    // its copy, so clearing the override during the wait does not change how it ends.
    if (overridden && programmed.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(programmed.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (overridden && programmed.drop_connection) co_return http::Response::dropped();
    // A programmed reply skips the builtin, so the request changes nothing: a registration
    // answered this way stores no peer.
    if (overridden && programmed.status) {
      co_return http::Response::text(*programmed.status, programmed.body, programmed.content_type);
    }
    // The lock is taken again for the builtin, which thus sees the state as it is after any delay.
    // Builtins must not lock the mutex themselves or wait for anything.
    std::lock_guard lock(state->mutex);
    co_return builtin(*state, request);
  };
}

// The public model catalogue: the entries whose name holds q (any case), at most `limit`.
http::Response model_catalog(FakeLobby::State& state, http::Request& request) {
  const std::string q = platform::core::ascii_lower(request.query_params.get("q").value_or(""));
  const auto limit =
      platform::core::parse_unsigned<std::size_t>(request.query_params.get("limit").value_or("50"));
  json found = json::array();
  for (const json& entry : state.model_catalog) {
    // The limit counts matches and is tested before each addition, so a limit of 0 gives an empty
    // list. A limit that does not parse falls back to 50, the same as a missing one.
    if (found.size() >= limit.value_or(50)) break;
    if (platform::core::ascii_lower(entry.value("name", "")).find(q) != std::string::npos)
      found.push_back(entry);
  }
  return reply_json(200, found);
}

http::Response model_catalog_item(FakeLobby::State& state, http::Request& request) {
  for (const json& entry : state.model_catalog) {
    if (entry.value("name", "") == request.param("name")) return reply_json(200, entry);
  }
  return refuse(404, "model not found");
}

http::Response signed_ice_servers(FakeLobby::State& state, http::Request& request) {
  const std::string& target = request.target;
  const auto question = target.find('?');
  // The query is read from the raw target. A target without a question mark needs its own case,
  // because npos + 1 wraps around to 0 and the whole path would be parsed as the query.
  const auto query =
      http::QueryParams::parse(question == std::string::npos ? "" : target.substr(question + 1));
  const std::string peer_id(query.get("peer_id").value_or(""));
  auto peer = state.peers.find(peer_id);
  if (peer == state.peers.end()) return refuse(401, "unknown peer");
  if (auto error =
          check_peer_proof(state, peer_id, std::string(query.get("timestamp").value_or("")),
                           std::string(query.get("signature").value_or("")), peer->second.public_key_hex)) {
    return refuse(401, *error);
  }
  // Falls back to the list of the public route as long as no separate signed list was set.
  return reply_json(200, {{"ice_servers", state.signed_ice_servers.value_or(json(state.ice_servers))}});
}

struct Route {
  const char* method;
  const char* pattern;
  Builtin builtin;
};

// The route table. Each pattern serves both as the router's path and as the key for set_override,
// and as overrides ignore the method, two routes sharing a pattern would also share an override.
std::vector<Route> routes() {
  return {
      {"GET", "/api/public/config",
       [](FakeLobby::State& s, http::Request&) {
         return reply_json(200, {{"peer_registration", s.options.peer_registration}});
       }},
      {"POST", "/api/peers/register", register_peer},
      {"POST", "/api/clusters/join", join_cluster},
      {"POST", "/api/clusters/create", create_cluster},
      {"GET", "/api/clusters", list_clusters},
      {"GET", "/api/public/clusters",
       [](FakeLobby::State& s, http::Request&) { return reply_json(200, public_cluster_list(s)); }},
      {"GET", "/api/public/services/{service_id}/credits", service_credits},
      {"POST", "/api/beta/signup", beta_signup},
      {"GET", "/api/public/models/catalog", model_catalog},
      {"GET", "/api/public/models/catalog/{name}", model_catalog_item},
      {"GET", "/api/webrtc/ice-servers", signed_ice_servers},
      {"GET", "/api/public/webrtc/ice-servers",
       [](FakeLobby::State& s, http::Request&) {
         return reply_json(200, {{"ice_servers", s.ice_servers}});
       }},
      // The real peer polls it; no transactions here.
      {"GET", "/api/public/transactions",
       [](FakeLobby::State&, http::Request&) { return reply_json(200, json::array()); }},
      {"GET", "/api/public/p2p/bootnodes",
       [](FakeLobby::State& s, http::Request&) {
         return reply_json(200, {{"bootnodes", s.bootnodes}});
       }},
      {"POST", "/api/p2p/swarm/presence", register_presence},
      {"GET", "/api/public/p2p/swarm/peers", list_presence},
  };
}

}  // namespace

// Starts the inner HTTP server, binds the front door and hands both to the new object. Failures
// come back as a Result, and the accept loop is spawned only once everything before it has
// succeeded.
Result<std::unique_ptr<FakeLobby>> FakeLobby::start(boost::asio::any_io_executor executor, Options options) {
  auto state = std::make_shared<State>();
  state->options = options;
  http::Router router;
  for (auto& route : routes()) {
    router.route(route.method, route.pattern, wrap(state, route.pattern, std::move(route.builtin)));
  }
  std::unique_ptr<TempDir> tls_dir;
  std::string ca_file;
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (options.tls) {
    // The directory has to stay for the lobby's lifetime, since ca_file() hands out a path that
    // tests read later, so its ownership passes to the object.
    tls_dir = std::make_unique<TempDir>();
    http::test::TestCertificates certificates;
    try {
      // Peers connect by address and not by host name, so the certificate is issued for the IP
      // itself.
      certificates = http::test::make_test_certificates(tls_dir->path(), "IP:" + options.listen_address);
    } catch (const std::runtime_error& error) {
      return fail(std::string("cannot make the test certificates: ") + error.what());
    }
    auto context = http::make_server_tls_context(certificates.server_cert_file, certificates.server_key_file);
    if (!context) return std::unexpected(context.error());
    tls = *context;
    ca_file = certificates.ca_file;
  }
  // The HTTP routes listen behind the front door, which takes the WebSocket
  // upgrades itself and relays every other connection.
  auto server =
      http::Server::start(executor, {boost::asio::ip::address_v4::loopback(), 0}, std::move(router));
  if (!server) return std::unexpected(std::move(server.error()));
  // The acceptor gets a strand of its own so that stop can post the close onto it, without running
  // at the same time as other work there.
  auto front = std::make_shared<boost::asio::ip::tcp::acceptor>(boost::asio::make_strand(executor));
  boost::system::error_code ec;
  const auto listen = boost::asio::ip::make_address_v4(options.listen_address, ec);
  if (ec) return fail("fake lobby: not an IPv4 address: " + options.listen_address);
  // Port 0 lets the system pick a free port, so several lobbies can run side by side. The
  // constructor reads back which one it was.
  const boost::asio::ip::tcp::endpoint endpoint{listen, 0};
  front->open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first error when it
  // is reported.
  if (!ec) front->set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) front->bind(endpoint, ec);
  if (!ec) front->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("fake lobby front door: " + ec.message());
  // The TLS context goes to the front door alone; the server behind it was started without one and
  // is reached through its loopback port.
  spawn_front_door(front, state, tls, server->port());
  return std::unique_ptr<FakeLobby>(new FakeLobby(std::move(state), std::move(*server), std::move(tls_dir),
                                                  std::move(ca_file), std::move(front)));
}

// Expects an acceptor that is already bound, as its local endpoint gives the port. The listen
// address is read through state_ because the parameter has been moved from by then, which relies
// on state_ being declared before listen_address_.
FakeLobby::FakeLobby(std::shared_ptr<State> state, http::Server server, std::unique_ptr<TempDir> tls_dir,
                     std::string ca_file, std::shared_ptr<boost::asio::ip::tcp::acceptor> front)
    : state_(std::move(state)),
      server_(std::move(server)),
      front_(std::move(front)),
      listen_address_(state_->options.listen_address),
      tls_dir_(std::move(tls_dir)),
      ca_file_(std::move(ca_file)) {
  port_ = front_->local_endpoint().port();
}

FakeLobby::~FakeLobby() {
  stop();
}

std::string FakeLobby::address() const {
  return listen_address_ + ":" + std::to_string(port_);
}
std::string FakeLobby::base_url() const {
  // Holding a certificate directory is what marks the TLS variant.
  return (tls_dir_ ? "https://" : "http://") + address();
}
std::string FakeLobby::ca_file() const {
  return ca_file_;
}

void FakeLobby::stop() {
  // Posted and not called directly, so the close happens on the acceptor's strand, possibly after
  // stop has returned; the executor must still be running for it to take effect. The copied
  // pointer keeps the acceptor alive until then, even if the lobby object is gone.
  if (front_) boost::asio::post(front_->get_executor(), [front = front_] { front->close(); });
  drop_sockets();
  if (server_) server_->stop();
}

void FakeLobby::add_catalog_model(const std::string& entry_json) {
  std::lock_guard lock(state_->mutex);
  // Text that is not valid JSON throws here, straight into the test that passed it, and adds
  // nothing.
  state_->model_catalog.push_back(json::parse(entry_json));
}

void FakeLobby::set_override(const std::string& pattern, Override override) {
  std::lock_guard lock(state_->mutex);
  state_->overrides[pattern] = std::move(override);
}

void FakeLobby::set_bootnodes(std::vector<std::string> bootnodes) {
  std::lock_guard lock(state_->mutex);
  state_->bootnodes = std::move(bootnodes);
}

void FakeLobby::add_presence(const std::string& p2p_token, const std::string& peer_id,
                             std::vector<std::string> listen_addrs) {
  std::lock_guard lock(state_->mutex);
  put_presence(*state_, p2p_token, peer_id, std::move(listen_addrs));
}

// Returns a copy ordered by peer id, unlike the HTTP route, which lists peers in the order they
// first registered.
std::map<std::string, std::vector<std::string>> FakeLobby::presence(const std::string& p2p_token) const {
  std::lock_guard lock(state_->mutex);
  std::map<std::string, std::vector<std::string>> out;
  if (auto found = state_->presence.find(p2p_token); found != state_->presence.end()) {
    for (const auto& [peer_id, addresses] : found->second) out[peer_id] = addresses;
  }
  return out;
}

void FakeLobby::clear_override(const std::string& pattern) {
  std::lock_guard lock(state_->mutex);
  state_->overrides.erase(pattern);
}

void FakeLobby::set_peer_registration(std::string mode) {
  std::lock_guard lock(state_->mutex);
  state_->options.peer_registration = std::move(mode);
}

// Adds the service without the checks of the registration route: the name is not compared with
// existing ones, and the registration mode does not matter.
FakeLobby::Service FakeLobby::add_service(std::string name, std::string password, std::int64_t credits) {
  std::lock_guard lock(state_->mutex);
  const std::string id = platform::json::Uuid::random_v4().to_string();
  return state_->services[id] = Service{id, std::move(name), std::move(password), credits};
}

// Gives the cluster an id if it has none and keeps one the test chose. The returned copy is how
// the caller learns a generated id.
FakeLobby::Cluster FakeLobby::add_cluster(Cluster cluster) {
  std::lock_guard lock(state_->mutex);
  if (cluster.id.empty()) cluster.id = platform::json::Uuid::random_v4().to_string();
  state_->clusters.push_back(cluster);
  return cluster;
}

// Returns a copy, so the result stays valid but does not follow later registrations.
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

// Compares the path exactly as it was requested, so a route with a parameter must be asked for
// with its real value and not by its pattern.
std::vector<FakeLobby::LoggedRequest> FakeLobby::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeLobby::set_socket_mode(SocketMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->socket_mode = mode;
}

void FakeLobby::set_registered_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->registered_delay = delay;
}

void FakeLobby::set_ice_servers(std::string list, std::optional<std::string> signed_list) {
  std::lock_guard lock(state_->mutex);
  // Throws if the text is no JSON array. The signed list is cleared next, so a call without one
  // makes the signed route follow the public list again.
  state_->ice_servers = json::parse(list).get<std::vector<json>>();
  state_->signed_ice_servers.reset();
  if (signed_list) state_->signed_ice_servers = json::parse(*signed_list);
}

void FakeLobby::set_attestation_flags(const std::string& peer_id, std::uint64_t flags) {
  std::lock_guard lock(state_->mutex);
  state_->attestation_flags[peer_id] = flags;
}

void FakeLobby::set_ban_threshold(std::uint32_t reports) {
  std::lock_guard lock(state_->mutex);
  state_->ban_threshold = reports;
}

void FakeLobby::hold_connect_offers(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_connect_offers = hold;
  if (hold) return;
  // The exchange empties the queue before the first push, so an offer goes out once even if
  // holding is switched on again later. Sockets are looked up now and not when the offer came: a
  // provider that reconnected meanwhile gets it on its new socket, and one with no socket gets
  // nothing.
  for (auto& held : std::exchange(state_->held_connect_offers, {})) {
    for (auto& socket : state_->sockets_of(held.cluster_id, held.provider)) state_->push(socket, held.text);
  }
}

void FakeLobby::hold_model_lists(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_model_lists = hold;
  if (hold) return;
  // Sends one current list per cluster and not one per held advertisement: three updates held in a
  // cluster become a single list. This also happens if nothing was being held.
  for (const auto& [cluster_id, advertised] : state_->advertised) state_->send_available_models(cluster_id);
}

void FakeLobby::tag_approved_models(std::string tag) {
  std::lock_guard lock(state_->mutex);
  state_->approved_model_tag = std::move(tag);
}

// A peer with several sockets in the cluster gets the frame on each of them. True means the frame
// was queued, not that the peer has read it.
bool FakeLobby::send_frame(const std::string& peer_id, const std::string& cluster_id, std::string text) {
  std::lock_guard lock(state_->mutex);
  auto sockets = state_->sockets_of(cluster_id, peer_id);
  for (auto& socket : sockets) state_->push(socket, text);
  return !sockets.empty();
}

void FakeLobby::drop_sockets() {
  std::lock_guard lock(state_->mutex);
  // Only calls each socket's own callback, if it has one, and removes nothing from the table, so
  // open_sockets need not be 0 right after this. The callbacks run with the mutex held and must
  // not change the table while it is being walked.
  for (auto& [id, socket] : state_->sockets) {
    if (socket->drop) socket->drop();
  }
}

void FakeLobby::close_sockets(std::uint16_t code, std::string reason) {
  std::lock_guard lock(state_->mutex);
  // Works like drop_sockets, with the same rule for the callbacks, but passes on a code and reason
  // to close with.
  for (auto& [id, socket] : state_->sockets) {
    if (socket->close) socket->close(code, reason);
  }
}

std::size_t FakeLobby::open_sockets() const {
  std::lock_guard lock(state_->mutex);
  return state_->sockets.size();
}

std::uint64_t FakeLobby::accepted_sockets() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted_sockets;
}

// Returns a copy taken under the lock, so a test waiting for a frame has to call this again to see
// newer ones.
std::vector<FakeLobby::Frame> FakeLobby::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<FakeLobby::Frame> FakeLobby::frames(std::string_view type) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Frame> out;
  for (const auto& frame : state_->frames) {
    if (frame.type() == type) out.push_back(frame);
  }
  return out;
}

}  // namespace zurera::test
