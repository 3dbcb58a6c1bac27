// The vault's listener on its private Unix socket: only the owner can reach
// it, a request is answered through it, clients beyond the connection limit
// wait, and the socket goes with the listener.
#include "sidecar/vault_listener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "peer/tests/support/eventually.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "sidecar/vault_client.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs the real listener as a task on the fixture's runtime, with its socket under a temporary
// runtime directory. The listener publishes its path in the shared endpoint; SetUp waits for that,
// and the tests and the client find the socket through it. TearDown stops the listener unless the
// test already has.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // lstat judges the path itself, not the target of a link. A failure gives 0, which neither
  // expected mode equals.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

using test::eventually;

class VaultListenerTest : public test::TxDbTest {
 protected:
  void SetUp() override {
    TxDbTest::SetUp();
    handle.emplace(platform::tasks::spawn_stoppable(
        runtime_.executor(), "vault", run_inference_vault_listener(VaultContext{.db = db()}, endpoint)));
    // Spawning the task does not mean the socket is ready, so a test must not start before the
    // path appears.
    ASSERT_TRUE(eventually([&] { return !endpoint->path().empty(); }));
  }
  void TearDown() override {
    if (handle) (void)runtime_.block_on(handle->stop(std::chrono::seconds(5)));
  }

  Result<StreamMessage> request(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return runtime_.block_on(inference_ipc_request(endpoint, StreamMessage{Ping{}}, limit));
  }

  test::TempDir runtime_dir;
  // Set at construction, before SetUp starts the listener, and declared after the directory it
  // names.
  test::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  // Must be unset, as it would win over the endpoint's path.
  test::ScopedEnv socket_setting{"ZURERA_INFERENCE_IPC_SOCKET", std::nullopt};
  std::shared_ptr<VaultEndpoint> endpoint = std::make_shared<VaultEndpoint>();
  std::optional<platform::tasks::TaskHandle> handle;
};

TEST_F(VaultListenerTest, OwnerOnlySocketAnswersAndGoesWithTheListener) {
  // Copied now, because stopping clears the endpoint's path.
  const fs::path socket = endpoint->path();
  EXPECT_EQ(socket.parent_path().parent_path(), runtime_dir.path());
  EXPECT_EQ(mode_of(socket.parent_path()), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);

  auto reply = request();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, StreamMessage{Ping{}});

  ASSERT_TRUE(runtime_.block_on(handle->stop(std::chrono::seconds(5))));
  handle.reset();
  EXPECT_TRUE(endpoint->path().empty());
  EXPECT_FALSE(fs::exists(socket.parent_path()));
  auto after = request();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kVaultNotListeningText);
}

TEST_F(VaultListenerTest, ClientsBeyondTheLimitWaitForAFreeConnection) {
  asio::io_context io;
  std::vector<std::unique_ptr<IpcSocket>> idle;
  // These clients connect and send nothing, so each holds a connection while the vault waits for
  // its frame.
  for (std::size_t i = 0; i < kVaultConnectionLimit; ++i) {
    idle.push_back(std::make_unique<IpcSocket>(io));
    idle.back()->connect(asio::local::stream_protocol::endpoint(endpoint->path()));
  }
  auto waiting = request(std::chrono::milliseconds(500));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), kVaultExchangeTimeoutText);

  // One closed client frees one place, enough for the next request.
  idle.back()->close();
  idle.pop_back();
  auto served = request();
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, StreamMessage{Ping{}});
}

}  // namespace
}  // namespace zurera
