// The client side of the vault connection against a fake vault on a real Unix
// socket: the request goes out as given (sealed body and proof included), the
// reply of any kind comes back unchanged, and every failure becomes an
// encryptedproxyresponse with the forwarding's error text.
#include "sidecar/vault_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "peer/tests/support/run_coroutine.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/asio/use_tuple.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "sidecar/ipc_frame.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Acceptor = asio::local::stream_protocol::acceptor;

// Runs the forwarding functions and a fake vault for one connection on the same executor. The mode
// picks what the vault sends once it has read the request: a message, nothing, a length over the
// limit or a body that does not parse. forward_with binds the vault's socket, gives the client an
// endpoint that may name another path, and returns the client's reply with the request the vault
// saw. The client closes the acceptor when it is done, which releases a vault that was never
// reached.
enum class VaultMode { pong, close_early, oversize, garbage };

// The values are fixed, so a second call gives an equal request to compare with the one received.
// The ciphertext holds 0 and 255, bytes that handling as text would spoil.
EncryptedProxyRequest sealed_request() {
  return EncryptedProxyRequest{.req_id = "p2p_1",
                               .path = "/v1/chat/completions",
                               .room_id = "room",
                               .consumer_ephemeral_pk = ByteString(32, 9),
                               .nonce = ByteString(12, 3),
                               .ciphertext = ByteString{17, 0, 255, 4},
                               .aad_version = 1,
                               .auth = ProxyAuthProof{"peer-c", 1700000000, std::string(64, 'a')}};
}

// Serves one connection in `mode` and keeps the request it read.
asio::awaitable<void> fake_vault(Acceptor& acceptor, VaultMode mode, std::optional<StreamMessage>& received) {
  auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
  // Accepting fails when the client closes the acceptor; the request received then stays unset.
  if (ec) co_return;
  // The request is read before the mode is looked at, so in each mode the client's failure comes
  // from the reply and not from its own write.
  auto request = co_await read_ipc_frame(socket);
  if (request) received = *request;
  // close_early has no branch: it falls through to the close, and the client meets the end of the
  // stream where a length should be.
  if (mode == VaultMode::pong) {
    const StreamMessage pong{Pong{}};
    (void)co_await write_ipc_frame(socket, pong);
  } else if (mode == VaultMode::oversize) {
    // Low byte first, the length is 1 + 1 * 16777216 = 16777217. Only two body bytes follow, so
    // the refusal has to come from the length. The size 6 is given because the literal contains
    // zeros.
    const std::string raw("\x01\x00\x00\x01{}", 6);  // 16 MiB + 1
    (void)co_await asio::async_write(socket, asio::buffer(raw), kUseTuple);
  } else if (mode == VaultMode::garbage) {
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \x00 escape. Four length bytes and three body bytes make 7.
    const std::string raw(
        "\x03\x00\x00\x00"
        "abc",
        7);
    (void)co_await asio::async_write(socket, asio::buffer(raw), kUseTuple);
  }
  socket.close();
}

struct Exchange {
  StreamMessage reply;
  std::optional<StreamMessage> received;
};

// Forwards the sealed request to a fake vault listening at `vault_path` while
// the endpoint names `endpoint_path`.
Exchange forward_with(VaultMode mode, const std::string& vault_path, const std::string& endpoint_path,
                      bool dc) {
  Exchange out;
  test::run([](VaultMode mode, std::string vault_path, std::string endpoint_path, bool dc,
               Exchange& out) -> asio::awaitable<void> {
    // The constructor binds and listens, so the socket is there before the client connects.
    // Closing an acceptor does not remove its socket file, so each call needs a path not bound
    // before.
    Acceptor acceptor(co_await asio::this_coro::executor, asio::local::stream_protocol::endpoint(vault_path));
    auto endpoint = std::make_shared<VaultEndpoint>();
    endpoint->set(endpoint_path);
    auto client = [](std::shared_ptr<VaultEndpoint> endpoint, bool dc, Exchange& out,
                     Acceptor& acceptor) -> asio::awaitable<void> {
      EncryptedProxyRequest request = sealed_request();
      if (dc) {
        out.reply = co_await forward_dc_request_to_vault(endpoint, std::move(request));
      } else {
        out.reply = co_await forward_to_inference_sidecar(endpoint, std::move(request));
      }
      acceptor.close();  // a vault still waiting (nothing reached it) gives up
    };
    auto vault = fake_vault(acceptor, mode, out.received);
    auto forwarding = client(endpoint, dc, out, acceptor);
    // Run together, since the client waits for a reply that the vault sends only after reading the
    // request.
    co_await (std::move(vault) && std::move(forwarding));
  }(mode, vault_path, endpoint_path, dc, out));
  return out;
}

// Another kind of message makes std::get throw, which fails the test; the reference is good only
// as long as the message passed in.
const EncryptedProxyResponse& response_of(const StreamMessage& message) {
  return std::get<EncryptedProxyResponse>(message.value);
}

// A pong is no answer to a proxy request, so getting it back shows that the client does not insist
// on one kind of reply.
TEST(VaultClient, RequestGoesAsGivenAndAnyReplyComesBack) {
  test::TempDir dir;
  const std::string path = (dir / "v.sock").string();
  const Exchange out = forward_with(VaultMode::pong, path, path, false);
  EXPECT_EQ(out.reply, StreamMessage{Pong{}});
  ASSERT_TRUE(out.received);
  EXPECT_EQ(*out.received, StreamMessage{sealed_request()});
}

TEST(VaultClient, FailuresBecomeErrorReplies) {
  struct Case {
    const char* name;
    VaultMode mode;
    bool listening;  // false: the endpoint names a socket nobody listens on
    bool dc;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases{
      {"vault closes without a reply", VaultMode::close_early, true, false, "Sidecar IPC error: early eof"},
      {"vault announces an oversize reply", VaultMode::oversize, true, false,
       "Sidecar IPC error: IPC frame too large"},
      {"vault replies with something not a message", VaultMode::garbage, true, false, "Sidecar IPC error: "},
      {"nothing listening", VaultMode::pong, false, false, "Sidecar IPC error: "},
      {"data channel, vault closes", VaultMode::close_early, true, true, "Zoruz IPC error: early eof"},
      {"data channel, nothing listening", VaultMode::pong, false, true, "Zoruz IPC error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string vault = (dir / "v.sock").string();
    // When nothing is to be listening, the fake vault still waits at v.sock while the client tries
    // absent.sock, so the row's mode is not used.
    const std::string target = c.listening ? vault : (dir / "absent.sock").string();
    const Exchange out = forward_with(c.mode, vault, target, c.dc);
    ASSERT_TRUE(std::holds_alternative<EncryptedProxyResponse>(out.reply.value));
    const auto& reply = response_of(out.reply);
    // The id and aad_version are those of the request, so the asker can match the failure to it.
    EXPECT_EQ(reply.req_id, "p2p_1");
    EXPECT_EQ(reply.aad_version, 1);
    EXPECT_TRUE(reply.nonce.empty());
    EXPECT_TRUE(reply.ciphertext.empty());
    EXPECT_FALSE(reply.stream);
    ASSERT_TRUE(reply.error);
    // rfind from position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(reply.error->rfind(c.error, 0), 0u) << *reply.error;
    // Rows that give only the prefix still need a reason after it. The Sidecar prefix has 19
    // characters and the Zoruz one 17, so the latter needs at least three more.
    EXPECT_GT(reply.error->size(), std::string("Sidecar IPC error: ").size()) << *reply.error;
  }
}

TEST(VaultClient, SocketSettingWinsOverThisProcessVault) {
  test::TempDir dir;
  const std::string other = (dir / "other.sock").string();
  {
    // The vault listens only at the path in the setting, and the endpoint names own.sock, where
    // nobody does; a pong can come only by way of the setting.
    test::ScopedEnv socket("ZURERA_INFERENCE_IPC_SOCKET", other);
    const Exchange out = forward_with(VaultMode::pong, other, (dir / "own.sock").string(), false);
    EXPECT_EQ(out.reply, StreamMessage{Pong{}});
  }
  // A setting of blanks counts as none, so the client falls back to the endpoint, which names no
  // socket here.
  test::ScopedEnv blank("ZURERA_INFERENCE_IPC_SOCKET", "  ");
  const Exchange none = forward_with(VaultMode::pong, (dir / "v.sock").string(), "", false);
  EXPECT_EQ(response_of(none.reply).error, "Sidecar IPC error: " + std::string(kVaultNotListeningText));
}

}  // namespace
}  // namespace zurera
