#pragma once
// What the client asks the managers to do about a peer: drop its connections
// (it was blocked) or report it to the lobby. Each manager passes the actions
// on to its sessions or nodes.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>

namespace zurera {

struct PeerModerationAction {
  enum class Kind { disconnect, report };
  Kind kind = Kind::disconnect;
  std::string peer_id;
  std::optional<std::string> reason;  // report only
};

using PeerModerationChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PeerModerationAction)>;

}  // namespace zurera
