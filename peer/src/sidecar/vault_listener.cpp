#include "sidecar/vault_listener.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/asio/use_tuple.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/spawn.hpp"
#include "sidecar/ipc_frame.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

// Connections being served; everything here runs on the listener's executor.
struct ConnectionSlots {
  explicit ConnectionSlots(const asio::any_io_executor& executor) : freed(executor) {}
  std::size_t active = 0;
  asio::steady_timer freed;  // cancelled when a connection ends
};

// Gives its slot back when the connection task ends, however it ends.
struct SlotRelease {
  explicit SlotRelease(std::shared_ptr<ConnectionSlots> taken) : slots(std::move(taken)) { ++slots->active; }
  SlotRelease(SlotRelease&&) noexcept = default;
  SlotRelease& operator=(SlotRelease&&) = delete;
  std::shared_ptr<ConnectionSlots> slots;
  ~SlotRelease() {
    if (!slots) return;
    --slots->active;
    slots->freed.cancel();
  }
};

asio::awaitable<Result<StreamMessage>> read_request(IpcSocket& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(socket.get_executor(), kVaultFrameWait);
  auto read = read_ipc_frame(socket);
  auto expiry = deadline.async_wait(kUseTuple);
  auto outcome = co_await (std::move(read) || std::move(expiry));
  if (outcome.index() == 1) co_return fail("request frame did not arrive in time");
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> write_reply(IpcSocket& socket, const StreamMessage& reply) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(socket.get_executor(), kVaultFrameWait);
  auto write = write_ipc_frame(socket, reply);
  auto expiry = deadline.async_wait(kUseTuple);
  (void)co_await (std::move(write) || std::move(expiry));
}

// `slot` is held for the life of the connection.
asio::awaitable<void> serve_vault_connection(IpcSocket socket, VaultContext ctx,
                                             [[maybe_unused]] SlotRelease slot) {
  auto request = co_await read_request(socket);
  if (!request) co_return;  // no reply: the client sees the connection end
  StreamMessage reply = co_await serve_sidecar_request(std::move(ctx), std::move(*request));
  co_await write_reply(socket, reply);
  boost::system::error_code ignored;
  socket.shutdown(IpcSocket::shutdown_both, ignored);
}

asio::awaitable<void> wait_for_slot(ConnectionSlots& slots) {
  while (slots.active >= kVaultConnectionLimit) {
    slots.freed.expires_after(std::chrono::seconds(1));
    (void)co_await slots.freed.async_wait(kUseTuple);
  }
}

}  // namespace

asio::awaitable<Result<void>> bind_inference_ipc(VaultContext ctx, std::shared_ptr<VaultEndpoint> endpoint) {
  const auto executor = co_await asio::this_coro::executor;
  auto dir = VaultSocketDir::create();
  if (!dir) co_return fail(dir.error());
  const std::string path = dir->socket_path();
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
  // Only the owner may connect; the directory already keeps everyone else out.
  if (!ec && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
    ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("inference vault socket " + path + ": " + ec.message());
  console::out("🔒 Inference vault IPC listening on unix://" + path);
  endpoint->set(path);
  struct Unpublish {
    std::shared_ptr<VaultEndpoint> endpoint;
    std::string path;
    ~Unpublish() { endpoint->clear(path); }
  } unpublish{endpoint, path};

  auto slots = std::make_shared<ConnectionSlots>(executor);
  for (;;) {
    co_await wait_for_slot(*slots);
    auto [accept_ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (accept_ec == asio::error::would_block || accept_ec == asio::error::try_again) continue;
    if (accept_ec == asio::error::operation_aborted) co_return Result<void>();  // stopped
    if (accept_ec) co_return fail(accept_ec.message());
    platform::runtime::spawn(executor, "inference vault connection",
                             serve_vault_connection(std::move(socket), ctx, SlotRelease{slots}));
  }
}

asio::awaitable<void> run_inference_vault_listener(VaultContext ctx,
                                                   std::shared_ptr<VaultEndpoint> endpoint) {
  // One road for every connection: the rooms' keys are derived once.
  auto ended = co_await bind_inference_ipc(with_vault_road(std::move(ctx)), std::move(endpoint));
  if (!ended) console::err("Inference sidecar error: " + ended.error());
}

}  // namespace zurera
