#pragma once
// A model-start request or answer for one swarm (or cluster), as the client
// API hands it to a manager, and the bounded channel it travels on.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace zurera {

inline constexpr std::size_t kModelStartActionCapacity = 100;

struct ModelStartAction {
  enum class Kind { request, respond };
  Kind kind = Kind::request;
  std::string req_id;
  std::string model;  // request only
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
  bool accept = false;  // respond only
};

using ModelStartChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ModelStartAction)>;

}  // namespace zurera
