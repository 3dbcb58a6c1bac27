#pragma once
// The encrypted data-channel service as the WebRTC sessions of the cluster
// lobby sessions use it: a message handler per channel, the request sender
// of the consumer side and the end of a channel.
//
// Sending (on the channel's executor): req_id "{own peer id}:{uuid}"; with
// end-to-end encryption on (ZURERA_E2EE_ENABLED) the request is sealed for
// the cluster's room with a proof of membership, in one frame or start,
// chunks and end; off, it goes plain in start, chunks and end. The waiting
// local request is registered before the first frame leaves. A failed send
// ends it with "Failed to send: {}".
#include "cluster/dc_context.hpp"
#include "webrtc/channel_hooks.hpp"

namespace zurera {

DataChannelHooks make_data_channel_hooks(DataChannelServiceContext context);

// The hooks' parts over shared books (tests reach the books through them).
DataChannelHooks make_data_channel_hooks(std::shared_ptr<DataChannelBooks> books);

boost::asio::awaitable<void> send_dc_proxy_request(std::shared_ptr<DataChannelBooks> books,
                                                   DataChannelPeer peer, ProxyCommand command);

}  // namespace zurera
