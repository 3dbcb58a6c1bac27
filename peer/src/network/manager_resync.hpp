#pragma once
// Resync notifications: an empty message on a manager's bounded channel telling
// it that its memberships in the configuration changed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

namespace zurera {

inline constexpr std::size_t kResyncChannelCapacity = 8;

using ResyncChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::shared_ptr<ResyncChannel> make_resync_channel(const boost::asio::any_io_executor& executor);

// The senders of the cluster manager's and the swarm manager's resync channels.
// A missing channel is skipped.
struct ManagerResync {
  std::shared_ptr<ResyncChannel> cluster;
  std::shared_ptr<ResyncChannel> swarm;
};

// One message to the cluster manager, then one to the swarm manager, without
// waiting: a channel that is full already holds a notification its manager has
// not taken (the message carries nothing, so that one covers this change too),
// and a closed channel has no manager to tell. Neither ever holds the caller,
// even while a manager does not run.
void notify_managers(const ManagerResync& resync);

}  // namespace zurera
