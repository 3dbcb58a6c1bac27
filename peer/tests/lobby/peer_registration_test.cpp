/*
 * Sends peer registrations to a fake lobby over real connections and checks the reply, the request
 * body the lobby logged and the text printed to standard error. The fixture keeps a lobby, an HTTP
 * client that accepts that lobby's certificate, and the test database with the signing key; a test
 * fills in a set of inputs, sends it through one helper, then looks at the lobby's log or
 * accounts. Since the key lives in the database, replacing the stored seed changes what the next
 * registration signs and sends. The last test leaves the lobby out and checks the plain-HTTP
 * warning alone.
 */
#include "lobby/peer_registration.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/lobby_url.hpp"
#include "lobby/lobby_calls.hpp"
#include "lobby/lobby_http_client.hpp"
#include "lobby/lobby_transport.hpp"
#include "lobby/peer_auth.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "tx_db/key_records.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using test::FakeLobby;

class RegistrationTest : public test::TxDbTest {
 protected:
  // Most tests use this default lobby, which speaks plain HTTP; the TLS test replaces it by
  // calling start_lobby again.
  void SetUp() override {
    TxDbTest::SetUp();
    start_lobby({});
  }

  void start_lobby(FakeLobby::Options options) {
    // The old lobby goes away before the next one starts, so two never run side by side in one
    // test.
    lobby_.reset();
    auto lobby = FakeLobby::start(runtime_.executor(), options);
    ASSERT_TRUE(lobby) << lobby.error();
    lobby_ = std::move(*lobby);
    // The client starts from the options the lobby client really uses and adds only the
    // certificate file. That file belongs to one lobby, so the client has to be rebuilt together
    // with it.
    http::ClientOptions client_options = lobby_http_client_options();
    client_options.extra_ca_file = lobby_->ca_file();
    client_ = http::Client::create(client_options).value();
  }

  // Anything beyond the address and the id keeps its default, so a test sets just the fields it is
  // about.
  PeerRegistrationInputs inputs(std::optional<std::string> peer_id = std::nullopt) const {
    PeerRegistrationInputs in;
    in.lobby_address = lobby_->address();
    in.peer_id = std::move(peer_id);
    return in;
  }
  PeerRegistrationInputs create(std::string name, std::string password) const {
    auto in = inputs();
    in.service_name = std::move(name);
    in.service_password = std::move(password);
    in.create_new_service = true;
    return in;
  }

  // The result and whatever went to standard error meanwhile.
  std::pair<Result<RegisterPeerResponse>, std::string> register_peer(PeerRegistrationInputs in) {
    testing::internal::CaptureStderr();
    // The call is waited for between the start and the end of the capture, so the captured text
    // covers the whole registration.
    auto result = wait(register_peer_with_lobby(*client_, db(), std::move(in)));
    return {std::move(result), testing::internal::GetCapturedStderr()};
  }

  // Parsed into ordered_json to keep the members in the order they were sent; plain json would
  // sort them and hide a change of order.
  nlohmann::ordered_json last_body() const {
    auto logged = lobby_->requests("/api/peers/register");
    EXPECT_FALSE(logged.empty());
    return logged.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(logged.back().body);
  }

  // Given no value, so that a setting in the surrounding environment does not decide the scheme
  // the tests expect. Members are destroyed in reverse order: the client first, then the lobby,
  // then this.
  test::ScopedEnv tls_env_{"ZURERA_LOBBY_TLS", std::nullopt};
  std::unique_ptr<FakeLobby> lobby_;
  std::optional<http::Client> client_;
};

std::vector<std::string> keys_of(const nlohmann::ordered_json& body) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  return keys;
}

TEST_F(RegistrationTest, NewServiceInEachRegistrationMode) {
  struct Mode {
    std::string mode;
    std::string refusal;  // empty: creating a service is allowed
  };
  // "register" has to come first: that round creates svc-register, which the join at the end of
  // each round uses.
  for (const Mode& m :
       {Mode{"register", ""},
        Mode{"invitation", "Peer registration failed (403 Forbidden): new services need an invitation"},
        Mode{"invite_only", "Peer registration failed (403 Forbidden): registration is invite-only"}}) {
    lobby_->set_peer_registration(m.mode);
    // The mode is also read back through the lobby's configuration call, so the refusals below are
    // known to come from the mode just set.
    auto config = wait(fetch_lobby_config(*client_, lobby_->address()));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->peer_registration, m.mode);

    auto [created, err] = register_peer(create("svc-" + m.mode, "pw"));
    if (m.refusal.empty()) {
      ASSERT_TRUE(created) << created.error();
      EXPECT_EQ(created->service_name, "svc-register");
      EXPECT_EQ(created->credit_balance, 1000);
      EXPECT_EQ(lobby_->service_by_name("svc-register")->id, created->service_id.to_string());
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), m.refusal);
    }
    EXPECT_EQ(err, "");

    // Joining an existing service account works whatever the mode.
    auto join = inputs();
    // Only name and password are filled in; create_new_service keeps its default, which is what
    // separates joining from creating.
    join.service_name = "svc-register";
    join.service_password = "pw";
    auto [joined, join_err] = register_peer(join);
    ASSERT_TRUE(joined) << m.mode << ": " << joined.error();
    EXPECT_EQ(joined->service_name, "svc-register");
    EXPECT_TRUE(lobby_->peer(joined->peer_id.to_string()));
  }
}

TEST_F(RegistrationTest, BodyWithoutPeerId) {
  auto in = create(" acme ", "secret");
  // A contact address of nothing but whitespace is sent as null, whereas the service name keeps
  // its spaces.
  in.contact_email = "\t ";
  auto [reply, err] = register_peer(in);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(err, "");
  const auto body = last_body();
  // An absent id still appears as a null peer_id, but peer_auth is left out altogether.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"contact_email", "create_new_service", "peer_id",
                                                     "public_key", "service_name", "service_password"}));
  EXPECT_TRUE(body["peer_id"].is_null());
  EXPECT_TRUE(body["contact_email"].is_null());
  EXPECT_EQ(body["service_name"], " acme ");  // sent untrimmed
  EXPECT_EQ(body["create_new_service"], true);
  // The public key goes along on the first registration already, since later proofs are checked
  // against it.
  EXPECT_EQ(body["public_key"], peer_auth_public_key_hex(db()).value());
  EXPECT_EQ(lobby_->requests("/api/peers/register").back().content_type, "application/json");
}

// A registered peer registers again under its id: the proof is checked by the
// lobby against the key it registered with.
TEST_F(RegistrationTest, ReRegistrationCarriesAProofTheLobbyAccepts) {
  auto [first, err0] = register_peer(create("acme", "pw"));
  ASSERT_TRUE(first) << first.error();
  const std::string id = first->peer_id.to_string();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Each erase shifts the rest left by one. The hyphens stand at 8, 13, 18 and 23, so after the
  // first is gone the others are removed at 12, 16 and 20.
  for (std::string form :
       {id, upper, first->peer_id.to_string().erase(8, 1).erase(12, 1).erase(16, 1).erase(20, 1)}) {
    auto [again, err] = register_peer(inputs(form));
    ASSERT_TRUE(again) << form << ": " << again.error();
    EXPECT_EQ(again->peer_id, first->peer_id);
    EXPECT_EQ(again->service_id, first->service_id);
    EXPECT_EQ(err, "");
    const auto body = last_body();
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"contact_email", "create_new_service", "peer_auth", "peer_id",
                                        "public_key", "service_name", "service_password"}));
    // Whatever spelling was given, the body and the proof both carry the canonical id; the
    // signature covers that text.
    EXPECT_EQ(body["peer_id"], id);
    EXPECT_EQ(body["peer_auth"]["peer_id"], id);
    EXPECT_EQ(keys_of(body["peer_auth"]), (std::vector<std::string>{"peer_id", "signature", "timestamp"}));
    // A known id with a valid proof stands in for the service's name and password.
    EXPECT_TRUE(body["service_name"].is_null());
  }

  // Another key (the seed replaced behind the peer's back) no longer proves the id.
  ASSERT_TRUE(peer_auth_key_record_put(db(), std::string(64, '7')));
  // Sixty-four "7" digits are a well-formed seed, so signing succeeds locally and the refusal
  // comes from the lobby, which still holds the first key.
  auto [refused, err] = register_peer(inputs(id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Peer registration failed (401 Unauthorized): invalid peer auth proof");
}

TEST_F(RegistrationTest, PeerIdsThatGiveNoProof) {
  // The balance of 5 shows up in the replies below, which proves that the peer joined this
  // account.
  lobby_->add_service("acme", "pw", 5);
  struct Case {
    std::optional<std::string> peer_id;
    bool warns;
  };
  // A missing or blank id means no id was given and stays quiet. An id that is present but does
  // not parse, including a good one with spaces around it, prints a warning, and the registration
  // goes on without it.
  for (const Case& c : {Case{std::nullopt, false}, Case{"   ", false}, Case{"peer", true},
                        Case{" 67e55044-10b1-426f-9247-bb680e5fe0c8 ", true}}) {
    auto in = inputs(c.peer_id);
    in.service_name = "acme";
    in.service_password = "pw";
    auto [reply, err] = register_peer(in);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->credit_balance, 5);
    const auto body = last_body();
    // An unusable id is dropped from the body, not forwarded as it was typed.
    EXPECT_TRUE(body["peer_id"].is_null());
    EXPECT_FALSE(body.contains("peer_auth"));
    if (c.warns) {
      EXPECT_TRUE(err.starts_with("⚠️ peer auth proof failed: ")) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(RegistrationTest, ErrorTexts) {
  const std::string pattern = "/api/peers/register";
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  // A code without a standard phrase gets a placeholder, and an empty body leaves the text ending
  // in ": ". The lone byte c3 begins a two-byte UTF-8 sequence that is cut off, so it turns into
  // U+FFFD, bytes ef bf bd. The last two cases have a success status, so there the body is what
  // fails.
  for (const Case& c : {
           Case{409, "taken", "Peer registration failed (409 Conflict): taken"},
           Case{599, "odd", "Peer registration failed (599 <unknown status code>): odd"},
           Case{500, "", "Peer registration failed (500 Internal Server Error): "},
           Case{403, "caf\xc3", "Peer registration failed (403 Forbidden): caf\xef\xbf\xbd"},
           Case{200, "not json", "error decoding response body: *"},
           Case{201, R"({"peer_id":"x"})", "error decoding response body: *"},
       }) {
    lobby_->set_override(pattern, FakeLobby::Override::reply(c.status, c.body));
    auto [reply, err] = register_peer(create("acme", "pw"));
    ASSERT_FALSE(reply) << c.status;
    if (c.error.ends_with('*')) {
      // The closing star is a marker and not part of the text, so it is cut off before comparing.
      EXPECT_TRUE(reply.error().starts_with(c.error.substr(0, c.error.size() - 1))) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  // Any 2xx with a good body is a success.
  lobby_->set_override(
      pattern, FakeLobby::Override::reply(202, R"({"peer_id":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
                                               R"("service_id":"{67e55044-10b1-426f-9247-bb680e5fe0c9}",)"
                                               R"("service_name":"s","credit_balance":0})"));
  auto [accepted, err] = register_peer(create("acme", "pw"));
  ASSERT_TRUE(accepted) << accepted.error();
  // Ids in the reply may be uppercase or braced too; they are read into the canonical form.
  EXPECT_EQ(accepted->service_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c9");

  // A dropped connection and a refused one are transport failures.
  lobby_->set_override(pattern, FakeLobby::Override::dropped());
  auto [dropped, err2] = register_peer(create("acme", "pw"));
  ASSERT_FALSE(dropped);
  // Both failures name the full address that was tried; the cause follows the colon.
  const std::string prefix = "Lobby unreachable at http://" + lobby_->address() + "/api/peers/register: ";
  EXPECT_TRUE(dropped.error().starts_with(prefix)) << dropped.error();
  // Stopping comes last, because no later call could get an answer. With nobody listening, the
  // failure is in connecting, not in reading a reply.
  lobby_->stop();
  auto [refused, err3] = register_peer(create("acme", "pw"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(prefix + "connect")) << refused.error();
}

TEST_F(RegistrationTest, DamagedSeedFailsBeforeSending) {
  // 62 digits decode to only 31 bytes, so loading the key fails.
  ASSERT_TRUE(peer_auth_key_record_put(db(), std::string(62, 'a')));
  auto [reply, err] = register_peer(create("acme", "pw"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid stored peer auth key: invalid signing key: expected 32-byte seed");
  // The body needs the public key, so the key is loaded first and a damaged seed stops the call
  // before the lobby hears of it.
  EXPECT_TRUE(lobby_->requests("/api/peers/register").empty());
}

// A lobby given once as https is reached over TLS by every later call made
// from its stored host:port text; an unknown certificate is refused, never
// worked around by falling back to plain HTTP.
TEST_F(RegistrationTest, HttpsLobbyKeepsTlsForCredentials) {
  FakeLobby::Options tls;
  tls.tls = true;
  start_lobby(tls);
  // Normalizing must come before the registration: the address it returns has no scheme, so the
  // choice of TLS has to be remembered from this call.
  const LobbyAddress given = normalize_lobby_address(lobby_->base_url());
  EXPECT_TRUE(given.tls);
  auto in = create("acme", "pw");
  in.lobby_address = given.address;  // the stored form, without its scheme
  auto [reply, err] = register_peer(in);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(err, "");
  EXPECT_EQ(lobby_->requests("/api/peers/register").size(), 1u);

  // The output of this expected failure is captured and thrown away to keep it out of the test
  // log.
  testing::internal::CaptureStderr();
  // This client lacks the lobby's certificate file, so the handshake fails.
  auto untrusted = wait(register_peer_with_lobby(build_lobby_http_client().value(), db(), in));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Lobby unreachable at https://" + given.address +
                                            "/api/peers/register: tls"))
      << untrusted.error();
  // Still the one request from before: the refused attempt delivered no name or password.
  EXPECT_EQ(lobby_->requests("/api/peers/register").size(), 1u);
}

TEST(LobbyTransport, PlainLobbyOnAnotherMachineWarns) {
  EXPECT_EQ(plain_lobby_warning("https://lobby.example.org:443/api/peers/register"), "");
  for (const char* loopback : {"http://127.0.0.1:8080/api/peers/register", "http://localhost:1/x",
                               "http://LOCALHOST.:1/x", "http://[::1]:8080/x", "http://127.9.9.9:80/x"}) {
    EXPECT_EQ(plain_lobby_warning(loopback), "") << loopback;
  }
  for (const char* remote : {"http://lobby.example.org:8080/api/peers/register", "http://10.0.0.2:8080/x",
                             "http://[2001:db8::1]:8080/x"}) {
    EXPECT_TRUE(plain_lobby_warning(remote).starts_with("⚠️ Lobby ")) << remote;
  }
  testing::internal::CaptureStderr();
  // Two calls for one host and port but with different paths; the second prints nothing, and the
  // text does not depend on the path.
  warn_if_plain_lobby("http://lobby.example.net:8080/api/peers/register");
  warn_if_plain_lobby("http://lobby.example.net:8080/api/clusters/join");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, plain_lobby_warning("http://lobby.example.net:8080/") + "\n");  // once per lobby
}

}  // namespace
}  // namespace zurera
