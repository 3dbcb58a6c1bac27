#pragma once
// The consumer's side of a reply on a data channel, on the remote road's
// reply relay (remote_road/reply_relay.hpp): the reply frames of a request
// this peer sent become items for the waiting local request (whole lines, in
// order; sealed pieces opened strictly in seq order, after the header that
// announces them), and at its end follow the request statistics, the
// consumer's transaction and the lobby usage report (role "consumer"). Every
// way a reply ends closes the waiting request: the done frame, the done
// piece, a whole sealed reply, an error frame or a failed piece.
//
// Frames are taken only from the channel the request went on; frames for
// other requests are dropped. Items reach the local request through the
// request's pump, never while a table is locked.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <variant>

#include "cluster/dc_context.hpp"

namespace zurera {

using DcReplyFrame = std::variant<ProxyResponseChunk, ProxyResponseDone, ProxyResponseError,
                                  EncryptedProxyResponse, EncryptedProxyStreamChunk>;

// The request's req_id of a reply frame.
const std::string& reply_frame_req_id(const DcReplyFrame& frame);

// False when the frame belongs to no request sent on this channel.
bool relay_reply_frame(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                       const std::shared_ptr<platform::webrtc::DataChannel>& channel, DcReplyFrame frame,
                       const boost::asio::any_io_executor& executor);

// Ends every request sent on the channel with `text`.
void fail_channel_requests(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                           const std::shared_ptr<platform::webrtc::DataChannel>& channel,
                           const std::string& text);

// Ends one request with an error (a failed send, say).
void fail_sent_request(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                       const std::string& req_id, const std::string& text);

// Ends one request whose local client left: what came up to the cut is
// recorded, and later frames of its reply are dropped (a data channel has no
// frame that tells the provider: it goes on until its reply ends).
void end_for_gone_client(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                         const std::string& req_id);

}  // namespace zurera
