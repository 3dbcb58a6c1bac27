#pragma once
// This peer's way to one friend it borrows from: the session it offers the
// friend, as one state. none (no link) → offering (the offer is being made
// or waits for its channel) → open → closed (the link goes, and the next
// request with an approval starts again from none). The link owns the
// requests that wait for its channel: all are served once it opens, all fail
// with the link's end when it never does. Lives on the strand of its
// cluster's sessions, like its owner.
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/proxy_command.hpp"

namespace zurera {

struct OfferedLink {
  enum class State { offering, open };

  explicit OfferedLink(const boost::asio::any_io_executor& executor)
      : channel_wait(std::make_shared<boost::asio::steady_timer>(executor)) {}

  State state = State::offering;
  // Requests waiting for the channel to open (only while offering).
  std::vector<ProxyCommand> waiters;
  // The models the friend approved this session for: a request for one of
  // them goes there with no new approval while the link is open.
  std::set<std::string> models;
  // The bounded wait for the channel; cancelled when the link leaves offering.
  std::shared_ptr<boost::asio::steady_timer> channel_wait;
};

}  // namespace zurera
