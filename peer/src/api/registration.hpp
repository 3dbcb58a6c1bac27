#pragma once
// POST /api/client/register: learns the lobby's registration mode, checks the
// body against it, registers the peer with the lobby, stores the identity,
// joins a first cluster and marks setup complete when the peer already has an
// attached LLM server. POST /api/client/beta-signup: forwards a request for a
// service account to the lobby and stores nothing.
//
// Network work comes first and each result is then committed whole: the file
// is written before the memory changes, so a failure part-way leaves the two
// agreeing. Registrations take turns. Passwords never reach a log line.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/api_context.hpp"
#include "api/client_bodies.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace zurera {

// How long a registration waits for the one before it: its three lobby calls
// take at most 30 s each.
inline constexpr std::chrono::seconds kRegistrationTurnBound{100};
inline constexpr std::string_view kRegistrationBusyText = "another registration is in progress";
inline constexpr std::string_view kDefaultClusterName = "europe";
inline constexpr std::string_view kBetaPendingMessage =
    "Your request will be reviewed and you will be contacted soon.";

// The lobby's modes in which only an existing service may register.
bool controlled_registration_mode(std::string_view peer_registration);

// What the body asks of the lobby, once checked against the mode.
struct RegistrationPlan {
  std::string service_name;      // trimmed
  std::string service_password;  // trimmed
  std::optional<std::string> peer_id;
  std::optional<std::string> contact_email;
  bool create_new_service = false;
};

// The checks of the open or controlled path; an error is the 400 text.
Result<RegistrationPlan> plan_registration(const RegisterBody& body, bool controlled);

boost::asio::awaitable<platform::http::Response> handle_register(std::shared_ptr<ClientApiContext> context,
                                                                 platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_beta_signup(std::shared_ptr<ClientApiContext> context,
                                                                    platform::http::Request& request);

}  // namespace zurera
