#pragma once
// Where the peer roughly is: one look-up at start-up of the caller's own public
// address at an IP-geolocation service (latitude and longitude, network
// operator, city, country). At most two attempts of at most 8 s each with a
// 1 s pause after each failure, so a dead service costs start-up about 18 s at
// worst. Failures are reported on the console only; a peer without a location
// works normally.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "p2p_protocol/peer_info.hpp"
#include "platform/core/result.hpp"
#include "platform/json/fwd.hpp"

namespace zurera {

inline constexpr std::string_view kDefaultGeoLookupUrl =
    "http://ip-api.com/json/?fields=status,lat,lon,as,city,country";
inline constexpr std::chrono::seconds kGeoLookupTimeout{8};
inline constexpr std::chrono::seconds kGeoLookupPause{1};
inline constexpr int kGeoLookupAttempts = 2;

// The service's reply; lat and lon also take JSON integers.
struct IpApiResponse {
  std::string status;  // "success" when the service placed the address
  double lat = 0;
  double lon = 0;
  std::string as;  // AS number and operator name, one text
  std::optional<std::string> city;
  std::optional<std::string> country;
};

const platform::json::Record<IpApiResponse>& json_record(platform::json::For<IpApiResponse>);

struct IpLocationOptions {
  std::string url;  // ZURERA_GEO_LOOKUP_URL unchanged when set, else kDefaultGeoLookupUrl
  std::chrono::milliseconds request_timeout = kGeoLookupTimeout;  // connect included
  std::chrono::milliseconds pause = kGeoLookupPause;
};

IpLocationOptions ip_location_options_from_env();

// The PeerInfo of a success reply; none for any other body.
std::optional<PeerInfo> peer_info_from_ip_api(std::string_view body);

// Prints "🌍 Peer location: {city|?}, {country|?} ({as})" on success and
// "⚠️ Geo lookup failed (retrying): {}" / "⚠️ Geo lookup failed: {}" when a
// request cannot be sent or times out; other failures are silent.
boost::asio::awaitable<std::optional<PeerInfo>> lookup_public_ip_location();
boost::asio::awaitable<std::optional<PeerInfo>> lookup_public_ip_location(IpLocationOptions options);

}  // namespace zurera
