#pragma once
// The provider's serving of a sealed data-channel request through the
// inference vault (the inference sidecar on). The vault gets the request as
// the consumer sealed it (one that came in pieces is made whole first, see
// whole_request_for_vault), checks its proof again, opens it, asks the LLM
// server and answers with one sealed reply. That reply goes back on the
// channel unchanged when it fits one frame; a longer one is opened with the
// request's session key and sent as the header and the sealed pieces of a
// streamed reply, so the consumer reads either form. The vault's error, a
// failed exchange ("Zoruz IPC error: {}") or a reply that does not open ends
// the request with an error reply; nothing unopened is passed on as a success.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "cluster/dc_serving.hpp"
#include "platform/core/result.hpp"
#include "remote_road/provider_road.hpp"

namespace zurera {


// The reply's text once it has gone out whole, else the error that ended
// the request (already sent on the channel, unless the channel failed).
boost::asio::awaitable<Result<std::string>> serve_dc_request_through_vault(
    std::shared_ptr<DataChannelBooks> books, const DcServeRequest& request, EncryptedProxyRequest sealed);

}  // namespace zurera
