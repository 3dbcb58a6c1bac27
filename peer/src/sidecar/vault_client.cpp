#include "sidecar/vault_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/asio/use_tuple.hpp"
#include "sidecar/ipc_frame.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<StreamMessage>> exchange(std::string path, StreamMessage request) {
  IpcSocket socket(co_await asio::this_coro::executor);
  const asio::local::stream_protocol::endpoint target(path);
  auto [ec] = co_await socket.async_connect(target, kUseTuple);
  if (ec) co_return fail(ec.message());
  auto written = co_await write_ipc_frame(socket, request);
  if (!written) co_return fail(written.error());
  co_return co_await read_ipc_frame(socket);
}

asio::awaitable<StreamMessage> forward(std::shared_ptr<const VaultEndpoint> endpoint,
                                       EncryptedProxyRequest request, std::string_view prefix,
                                       std::chrono::steady_clock::duration limit) {
  const std::string req_id = request.req_id;
  const std::uint8_t aad_version = request.aad_version;
  StreamMessage message{std::move(request)};
  auto reply = co_await inference_ipc_request(std::move(endpoint), std::move(message), limit);
  if (reply) co_return std::move(*reply);
  co_return StreamMessage{EncryptedProxyResponse{.req_id = req_id,
                                                 .nonce = {},
                                                 .ciphertext = {},
                                                 .aad_version = aad_version,
                                                 .error = std::string(prefix) + reply.error(),
                                                 .stream = std::nullopt}};
}

}  // namespace

asio::awaitable<Result<StreamMessage>> inference_ipc_request(std::shared_ptr<const VaultEndpoint> endpoint,
                                                             StreamMessage request,
                                                             std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto path = vault_client_path(endpoint.get());
  if (!path) co_return fail(path.error());
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto work = exchange(std::move(*path), std::move(request));
  auto expiry = deadline.async_wait(kUseTuple);
  auto outcome = co_await (std::move(work) || std::move(expiry));
  if (outcome.index() == 1) co_return fail(std::string(kVaultExchangeTimeoutText));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<StreamMessage> forward_to_inference_sidecar(std::shared_ptr<const VaultEndpoint> endpoint,
                                                            EncryptedProxyRequest request,
                                                            std::chrono::steady_clock::duration limit) {
  co_return co_await forward(std::move(endpoint), std::move(request), kSidecarIpcErrorPrefix, limit);
}

asio::awaitable<StreamMessage> forward_dc_request_to_vault(std::shared_ptr<const VaultEndpoint> endpoint,
                                                           EncryptedProxyRequest request) {
  co_return co_await forward(std::move(endpoint), std::move(request), kVaultIpcErrorPrefix,
                             kVaultExchangeLimit);
}

}  // namespace zurera
