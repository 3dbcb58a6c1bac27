#include "cluster/dc_vault.hpp"

#include "cluster/dc_sealed_reply.hpp"
#include "cluster/dc_send.hpp"
#include "platform/core/console.hpp"
#include "sidecar/vault_client.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

namespace {

std::string ipc_error(std::string_view description) {
  std::string text(kVaultIpcErrorPrefix);
  text += description;
  return text;
}

// The vault's answer opened: the whole reply's text, or the error that ends
// the request. Only a whole sealed reply to this very request is a reply.
Result<std::string> open_vault_answer(const StreamMessage& answer, const DcServeRequest& request) {
  const auto* reply = std::get_if<EncryptedProxyResponse>(&answer.value);
  if (!reply || reply->req_id != request.req_id || reply->stream.value_or(false))
    return fail(ipc_error(kVaultUnexpectedReplyText));
  if (reply->error) return fail(*reply->error);
  const DcReplySeal& seal = *request.seal;
  const EncryptedStreamState state{request.path, seal.room_id, seal.key, seal.aad_version};
  auto text = open_reply_text(state, request.req_id, std::nullopt, reply->nonce, reply->ciphertext);
  if (!text) return fail(ipc_error(text.error()));
  return text;
}

}  // namespace

asio::awaitable<Result<std::string>> serve_dc_request_through_vault(std::shared_ptr<DataChannelBooks> books,
                                                                    const DcServeRequest& request,
                                                                    EncryptedProxyRequest sealed) {
  const std::uint8_t aad_version = request.seal->aad_version;
  std::shared_ptr<const VaultEndpoint> endpoint = books->context().vault;
  const StreamMessage answer = co_await forward_dc_request_to_vault(std::move(endpoint), std::move(sealed));
  Result<std::string> text = open_vault_answer(answer, request);
  if (!text) {
    console::err("Encrypted proxy " + request.req_id + ": inference vault: " + text.error());
    std::string error = text.error();
    co_await send_dc_e2ee_error(*request.channel, request.req_id, aad_version, std::move(error));
    co_return text;
  }
  if (fits_in_dc_frame(answer)) {
    auto sent = co_await send_dc_e2ee_message(*request.channel, answer);
    if (!sent) co_return fail(sent.error());
    co_return text;
  }
  // Too long for one frame: the streamed form of the same reply.
  const StreamMessage header = encrypted_stream_header(request.req_id, aad_version);
  auto sent = co_await send_dc_e2ee_message(*request.channel, header);
  if (!sent) co_return fail(sent.error());
  SealedReply pieces{books, request, *text, 0};
  const bool ended = co_await pieces.flush(true);
  if (!ended) co_return fail(std::string("the reply pieces did not go out"));
  co_return text;
}

}  // namespace zurera
