/*
 * Asks a geolocation service where the caller's public address lies and turns the answer into a
 * PeerInfo. The look-up without arguments reads its options from the environment and hands them to
 * the other one, which makes the requests and passes each 2xx body to peer_info_from_ip_api. An
 * empty result stands for every kind of failure, so callers need no error handling.
 */
#include "peer_core/ip_location.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;
namespace http = platform::http;
namespace console = platform::core::console;

const json::Record<IpApiResponse>& json_record(json::For<IpApiResponse>) {
  using R = IpApiResponse;
  // Built once, on first use. A reply lacking any required field fails to parse as a whole, while
  // a missing city or country only leaves that field empty.
  static const auto record = json::Record<R>("IpApiResponse")
                                 .required("status", &R::status)
                                 .required("lat", &R::lat)
                                 .required("lon", &R::lon)
                                 .required("as", &R::as)
                                 .optional("city", &R::city)
                                 .optional("country", &R::country);
  return record;
}

IpLocationOptions ip_location_options_from_env() {
  IpLocationOptions options;
  options.url = platform::core::env_var("ZURERA_GEO_LOOKUP_URL").value_or(std::string(kDefaultGeoLookupUrl));
  return options;
}

std::optional<PeerInfo> peer_info_from_ip_api(std::string_view body) {
  auto reply = json::read<IpApiResponse>(body);
  // The status is checked as well as the parse, since a reply can carry all the fields and still
  // report a failure.
  if (!reply || reply->status != "success") return std::nullopt;
  return PeerInfo{reply->lat, reply->lon, reply->as, reply->city, reply->country};
}

boost::asio::awaitable<std::optional<PeerInfo>> lookup_public_ip_location() {
  co_return co_await lookup_public_ip_location(ip_location_options_from_env());
}

boost::asio::awaitable<std::optional<PeerInfo>> lookup_public_ip_location(IpLocationOptions options) {
  http::ClientOptions client_options;
  // Both limits get the same value, so a slow connect uses up the request's time instead of adding
  // to it.
  client_options.total_timeout = options.request_timeout;
  client_options.connect_timeout = options.request_timeout;
  auto client = http::Client::create(client_options);
  if (!client) co_return std::nullopt;

  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  // Only a transport error prints a line; an error status or an unusable body falls through to the
  // pause and the next attempt without one.
  for (int attempt = 1; attempt <= kGeoLookupAttempts; ++attempt) {
    auto reply = co_await client->get(options.url);
    if (!reply) {
      console::err(std::string(attempt < kGeoLookupAttempts ? "⚠️ Geo lookup failed (retrying): "
                                                            : "⚠️ Geo lookup failed: ") +
                   reply.error());
    } else if (reply->ok()) {
      if (auto info = peer_info_from_ip_api(reply->body)) {
        console::out("🌍 Peer location: " + info->city.value_or("?") + ", " + info->country.value_or("?") +
                     " (" + info->asn + ")");
        co_return info;
      }
    }
    // Also runs after the last failed attempt, which is why the worst case is 2 × (8 s + 1 s) = 18
    // s with the defaults.
    pause.expires_after(options.pause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return std::nullopt;
}

}  // namespace zurera
