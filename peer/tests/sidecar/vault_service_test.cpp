// The vault's request service with a real store and a fake Ollama server
// attached: a request sealed the way a consumer seals it is served and its
// whole reply sealed under the same session key; every refusal and failure is
// an error reply with the request's id and aad_version and nothing sealed.
#include "sidecar/vault_service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "llm_registry/llm_registry.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "p2p_proxy/room_keys.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/one_server_registry.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "sidecar/vault_client.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

// Calls the vault's request service directly, with a store, a client config of one swarm and a
// registry holding one fake server. seal plays the consumer: it derives the room's keys from the
// swarm token, seals a body and keeps the session key, with which a test later opens the reply.
// The refusal cases start from such a good request and spoil one thing. Others cover replays,
// requests that came in pieces, a server of another kind and messages the service does not handle.
constexpr std::string_view kToken = "swarm-token";
constexpr std::string_view kPath = "/v1/chat/completions";

// The key stays beside the request because the request carries only the ephemeral public key, and
// the test needs the session key to open the reply.
struct Sealed {
  EncryptedProxyRequest request;
  SecretKey32 key;
};

class VaultServiceTest : public test::TxDbTest {
 protected:
  void SetUp() override {
    TxDbTest::SetUp();
    llm.set_models({test::FakeModel{.name = "m1", .loaded = true}});
    auto made = wait(test::one_server_registry(llm));
    ASSERT_TRUE(made) << made.error();
    registry = *made;
    ClientConfig initial;
    initial.swarms.push_back(SwarmMembership{.swarm_id = "s1", .p2p_token = std::string(kToken)});
    initial.proxy_token = "proxy-token";
    // The room is resolved from the config before the next lines move it into the shared one. The
    // same id must be used in sealing and opening.
    room = resolve_proxy_room_id(initial, std::nullopt, "s1").value();
    config = std::make_shared<SharedClientConfig>(std::move(initial));
  }

  // Each call builds a separate context, so a test about repeated requests has to hold on to one
  // and pass it twice.
  VaultContext context() { return VaultContext{.config = config, .registry = registry, .db = db()}; }

  // What a consumer sends: the body sealed for the room, with a fresh proof.
  Sealed seal(const std::string& plaintext, const std::string& req_id = "p2p_1",
              std::string_view path = kPath) {
    // The room's key pair follows from the token and the room id, so whoever holds the token can
    // derive it. The consumer combines its ephemeral secret with the room's public key; the vault
    // can reach the same key from the room's secret and the ephemeral public key in the request.
    const RoomKeyPair room_pair = derive_room_keypair(derive_room_root(kToken, room));
    // A new pair each time, so sealing the same text twice gives two session keys. The replay test
    // depends on this.
    const RoomKeyPair ephemeral = generate_ephemeral_keypair();
    SecretKey32 key = agree_session_key(ephemeral.secret_key, room_pair.public_key, req_id, room).value();
    // The id, path and room go into the sealing as well, so a reply is opened with the same three
    // values as its request.
    const EncryptedPayload sealed = encrypt_payload(key, req_id, path, room, as_bytes(plaintext));
    EncryptedProxyRequest request{
        .req_id = req_id,
        .path = std::string(path),
        .room_id = room,
        .consumer_ephemeral_pk = ByteString(ephemeral.public_key.begin(), ephemeral.public_key.end()),
        .nonce = ByteString(sealed.nonce.begin(), sealed.nonce.end()),
        .ciphertext = ByteString(sealed.ciphertext.begin(), sealed.ciphertext.end()),
        .aad_version = 1,
        .auth = make_proxy_auth_proof(kToken, "peer-c", proxy_auth_now())};
    return Sealed{std::move(request), std::move(key)};
  }

  static std::string chat(bool stream) {
    // In this JSON notation a list of pairs that start with a string becomes an object, and the
    // further braces around it make messages an array of one.
    return nlohmann::json{
        {"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", stream}}
        .dump();
  }

  StreamMessage serve(VaultContext ctx, StreamMessage message) {
    return wait(serve_sidecar_request(std::move(ctx), std::move(message)));
  }

  // Declared before the registry made from it, so it is destroyed after it.
  test::FakeLlmServer llm{test::FakeLlmKind::ollama};
  SharedLlmRegistry registry;
  std::shared_ptr<SharedClientConfig> config;
  std::string room;
};

TEST_F(VaultServiceTest, ServesTheRequestAndSealsTheWholeReply) {
  llm.set_reply_text("hello from the vault");
  const Sealed sealed = seal(chat(true));
  const StreamMessage reply = serve(context(), StreamMessage{sealed.request});
  ASSERT_TRUE(std::holds_alternative<EncryptedProxyResponse>(reply.value));
  const auto& response = std::get<EncryptedProxyResponse>(reply.value);
  ASSERT_FALSE(response.error) << *response.error;
  EXPECT_EQ(response.req_id, "p2p_1");
  EXPECT_EQ(response.aad_version, 1);
  // The consumer asked for a stream, yet the vault answers with one message: the events are
  // gathered and sealed as a single body.
  EXPECT_FALSE(response.stream);
  auto opened = decrypt_payload(sealed.key, "p2p_1", kPath, room, response.nonce, response.ciphertext);
  ASSERT_TRUE(opened) << opened.error();
  const std::string text(opened->begin(), opened->end());
  // The whole event stream, to its end.
  EXPECT_NE(text.find("vault"), std::string::npos) << text;
  // The last event of a chat completions stream; finding it shows that the reply was not sealed
  // before the server had finished.
  EXPECT_NE(text.find("data: [DONE]"), std::string::npos) << text;
  const auto requests = llm.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, kPath);
  EXPECT_EQ(nlohmann::json::parse(requests.back().body).at("model"), "m1");
}

TEST_F(VaultServiceTest, RefusalsAndFailuresAreErrorReplies) {
  struct Case {
    const char* name;
    // Gets the request, the context and the server, so a row can spoil any of them just before the
    // call.
    std::function<void(Sealed&, VaultContext&, test::FakeLlmServer&)> change;
    std::string error;  // the start of the error text
  };
  // Each row leaves the rest of the request good, so the error text tells which check refused it.
  // Dropping one byte leaves a nonce of 11, and flipping one bit of the ciphertext is enough for
  // decryption to fail.
  const std::vector<Case> cases{
      {"no proof", [](Sealed& s, VaultContext&, auto&) { s.request.auth.reset(); }, "Proxy auth required"},
      {"proof under another key",
       [](Sealed& s, VaultContext&, auto&) {
         s.request.auth = make_proxy_auth_proof("other", "peer-c", proxy_auth_now());
       },
       "Proxy auth failed"},
      {"stale proof",
       [](Sealed& s, VaultContext&, auto&) {
         // Five seconds past the window, so the proof is too old however quickly the test runs.
         s.request.auth =
             make_proxy_auth_proof(kToken, "peer-c", proxy_auth_now() - kProxyAuthWindowSecs - 5);
       },
       "Proxy auth failed"},
      {"short ephemeral key",
       [](Sealed& s, VaultContext&, auto&) { s.request.consumer_ephemeral_pk.pop_back(); },
       "invalid ephemeral public key"},
      {"room without a secret (proof under the proxy token)",
       [](Sealed& s, VaultContext&, auto&) {
         // No swarm has this room, so a proof under the swarm token would not do. The proxy token
         // gets the request past the proof check, and it then fails for want of a room secret.
         s.request.room_id = "room-x";
         s.request.auth = make_proxy_auth_proof("proxy-token", "peer-c", proxy_auth_now());
       },
       "no room secret for room-x"},
      {"nonce not 12 bytes", [](Sealed& s, VaultContext&, auto&) { s.request.nonce.pop_back(); },
       "invalid nonce length"},
      {"ciphertext changed", [](Sealed& s, VaultContext&, auto&) { s.request.ciphertext[0] ^= 1; },
       "decrypt: "},
      {"no server attached", [](Sealed&, VaultContext& ctx, auto&) { ctx.registry = nullptr; },
       "Upstream error: backend not configured"},
      {"reply cut short",
       [](Sealed&, VaultContext&, test::FakeLlmServer& llm) {
         // The stream ends after one event without [DONE], and the part received must not be
         // passed off as a reply.
         llm.set_chat_pieces({"data: {\"a\":1}\n\n"}, true);
       },
       "Upstream error: "},
      {"server answers 404",
       [](Sealed&, VaultContext&, test::FakeLlmServer& llm) {
         llm.fail_path(std::string(kPath), test::FakeReply{.status = 404, .body = std::string(2000, 'x')});
       },
       "Upstream error: upstream 404"},
  };
  // The server's faults come last: they stay set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed anew for each row, so a change to one request does not reach the next. The server is
    // shared by the rows.
    Sealed sealed = seal(chat(true));
    VaultContext ctx = context();
    c.change(sealed, ctx, llm);
    const StreamMessage reply = serve(ctx, StreamMessage{sealed.request});
    ASSERT_TRUE(std::holds_alternative<EncryptedProxyResponse>(reply.value));
    const auto& response = std::get<EncryptedProxyResponse>(reply.value);
    ASSERT_TRUE(response.error);
    // Matches only at the start, as the text after the prefix may vary.
    EXPECT_EQ(response.error->rfind(c.error, 0), 0u) << *response.error;
    EXPECT_EQ(response.req_id, "p2p_1");
    EXPECT_EQ(response.aad_version, 1);
    EXPECT_TRUE(response.nonce.empty());
    EXPECT_TRUE(response.ciphertext.empty());
  }
}

TEST_F(VaultServiceTest, PlaintextThatIsNotJsonGivesTheReadersText) {
  // Properly sealed and with a good proof, so the request is refused only after it has been
  // opened.
  const Sealed sealed = seal("not json");
  const StreamMessage reply = serve(context(), StreamMessage{sealed.request});
  const auto& response = std::get<EncryptedProxyResponse>(reply.value);
  ASSERT_TRUE(response.error);
  EXPECT_NE(response.error->find("parse"), std::string::npos) << *response.error;
  // The body is read before anything is sent on, so the server saw no request.
  EXPECT_TRUE(llm.requests().empty());
}

// A request is known by its req_id and the key it was sealed under: the same
// message again is a replay; the request sent again after a dropped
// connection (sealed anew, the same req_id, and within the same second the
// same proof) is not.
TEST_F(VaultServiceTest, AProofCarriesOneRequestOnceAndAResendIsNoReplay) {
  struct Case {
    const char* name;
    bool sealed_anew;
    std::optional<std::string> error;  // of the second answer
  };
  const Case cases[] = {
      {"the same message again", false, std::string(kProxyAuthFailedText)},
      {"sent again, sealed anew", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sealed sealed = seal(chat(false));
    // Sealing anew changes the key and keeps the default id p2p_1; the copy keeps both.
    Sealed again = c.sealed_anew ? seal(chat(false)) : sealed;
    // Both rows reuse the first proof, even if the clock moved on between the two calls to seal.
    // The key is then what separates a resend from a replay.
    again.request.auth = sealed.request.auth;
    const VaultContext ctx = context();  // its copies share the proofs taken
    const StreamMessage first = serve(ctx, StreamMessage{sealed.request});
    EXPECT_FALSE(std::get<EncryptedProxyResponse>(first.value).error);
    const StreamMessage second = serve(ctx, StreamMessage{again.request});
    const auto& answer = std::get<EncryptedProxyResponse>(second.value);
    // Compares the optionals themselves, so a row without an error also fails if the answer has
    // one.
    EXPECT_EQ(answer.error, c.error);
    if (c.error) continue;
    // Opened with the second request's key: the answer must be sealed for the resend, not repeated
    // from the first answer.
    auto opened =
        decrypt_payload(again.key, again.request.req_id, kPath, room, answer.nonce, answer.ciphertext);
    ASSERT_TRUE(opened) << opened.error();
  }
}

TEST_F(VaultServiceTest, ARequestThatCameInPiecesIsServedOnceMadeWhole) {
  // Only the key, the proof and the addressing are used from here; the sealed text itself is
  // dropped.
  Sealed sealed = seal("ignored");
  // The start of a request in pieces has no nonce or ciphertext, because the body comes
  // separately.
  const EncryptedProxyRequestStart start{.req_id = sealed.request.req_id,
                                         .path = sealed.request.path,
                                         .room_id = sealed.request.room_id,
                                         .consumer_ephemeral_pk = sealed.request.consumer_ephemeral_pk,
                                         .aad_version = sealed.request.aad_version,
                                         .auth = sealed.request.auth};
  // Seals the gathered body under the session key already agreed. The consumer's ephemeral key is
  // carried along, so the vault derives that same key and the reply opens with sealed.key.
  const EncryptedProxyRequest whole = whole_request_for_vault(start, sealed.key, chat(false));
  const StreamMessage reply = serve(context(), StreamMessage{whole});
  const auto& response = std::get<EncryptedProxyResponse>(reply.value);
  ASSERT_FALSE(response.error) << *response.error;
  auto opened = decrypt_payload(sealed.key, whole.req_id, kPath, room, response.nonce, response.ciphertext);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(std::string(opened->begin(), opened->end()).find("hello"), std::string::npos);
}

TEST_F(VaultServiceTest, AnOllamaChatThatAChatCompletionsServerAnswersIsSealedAsOllamaChat) {
  test::FakeLlmServer openai{test::FakeLlmKind::openai};
  openai.set_models({test::FakeModel{.name = "m1", .loaded = true}});
  auto made = wait(test::one_server_registry(openai, "vllm"));
  ASSERT_TRUE(made) << made.error();
  VaultContext ctx = context();
  // Replaces the fixture's registry, so the chat completions server is the only one the request
  // can go to.
  ctx.registry = *made;
  // The path is part of the sealing, so the reply is opened with /api/chat although the server is
  // asked on another path.
  const Sealed sealed = seal(chat(true), "p2p_2", "/api/chat");
  const StreamMessage reply = serve(ctx, StreamMessage{sealed.request});
  const auto& response = std::get<EncryptedProxyResponse>(reply.value);
  ASSERT_FALSE(response.error) << *response.error;
  auto opened = decrypt_payload(sealed.key, "p2p_2", "/api/chat", room, response.nonce, response.ciphertext);
  ASSERT_TRUE(opened) << opened.error();
  const std::string text(opened->begin(), opened->end());
  // Ollama's form is one JSON object on each line. The keys stand in alphabetical order, so the
  // text can be compared exactly.
  EXPECT_TRUE(
      text.starts_with(R"({"done":false,"message":{"content":"hello","role":"assistant"},"model":"m1"})"
                       "\n"))
      << text;
  // The closing line has done set to true and no content; ending with it shows that nothing of the
  // server's own event format follows.
  EXPECT_TRUE(text.ends_with(R"({"done":true,"message":{"content":"","role":"assistant"},"model":"m1"})"
                             "\n"))
      << text;
  EXPECT_EQ(openai.requests().back().path, "/v1/chat/completions");
}

TEST_F(VaultServiceTest, OtherMessagesComeBackUnchanged) {
  for (const StreamMessage& message :
       {StreamMessage{Ping{}}, StreamMessage{ProxyResponseDone{.req_id = "r"}}}) {
    // Only a sealed request is worked on, and these two kinds are handed straight back. The
    // listener's tests rely on this when they send a ping and expect a ping.
    EXPECT_EQ(serve(context(), message), message);
  }
}

}  // namespace
}  // namespace zurera
