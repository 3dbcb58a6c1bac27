/*
 * Builds the resync channels and posts to them; the result of try_send goes unread, so a full or
 * closed channel changes nothing for the caller.
 */
#include "network/manager_resync.hpp"

namespace zurera {

std::shared_ptr<ResyncChannel> make_resync_channel(const boost::asio::any_io_executor& executor) {
  return std::make_shared<ResyncChannel>(executor, kResyncChannelCapacity);
}

void notify_managers(const ManagerResync& resync) {
  for (const auto& channel : {resync.cluster, resync.swarm}) {
    if (channel) channel->try_send(boost::system::error_code{});
  }
}

}  // namespace zurera
