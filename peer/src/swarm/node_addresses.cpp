#include "swarm/node_addresses.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/core/text.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/libp2p/identity.hpp"

namespace zurera {

namespace libp2p = platform::libp2p;

namespace {

// Fixed 14-character label of derived peer ids; every node uses the same.
constexpr std::string_view kDerivedIdLabel = "zurera-peer-id";
static_assert(kDerivedIdLabel.size() == 14);

Multiaddr any_port_address() {
  return *Multiaddr::parse("/ip4/0.0.0.0/tcp/0");
}

std::uint32_t ip4_value(const libp2p::Bytes& value) {
  return (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) |
         std::uint32_t{value[3]};
}

}  // namespace

Multiaddr p2p_listen_address(const std::optional<std::string>& port_text) {
  if (!port_text) return any_port_address();
  const std::string& text = *port_text;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    if (digits.front() == '-') return any_port_address();
    digits.remove_prefix(1);
  }
  std::int32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port <= 0 ||
      port > 65535) {
    return any_port_address();
  }
  auto parsed = Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(port));
  return parsed ? *parsed : any_port_address();
}

std::optional<std::string> p2p_announce_host(const std::optional<std::string>& host_text) {
  if (!host_text) return std::nullopt;
  std::string host(platform::core::trim_unicode(*host_text));
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<Multiaddr> build_announce_address(const Multiaddr& listen,
                                                const std::optional<std::string>& host) {
  std::optional<std::uint16_t> port;
  std::optional<std::string> ip;
  for (const auto& component : listen.components()) {
    if (component.protocol == libp2p::MultiaddrProtocol::kTcp) port = libp2p::tcp_port_of(component.value);
    if (component.protocol == libp2p::MultiaddrProtocol::kIp4 && !host && component.value.size() == 4) {
      const std::uint32_t value = ip4_value(component.value);
      if (value != 0 && (value >> 24) != 127) ip = libp2p::ip4_text(component.value);
    }
  }
  if (!port) return std::nullopt;
  std::string text;
  if (host) {
    const bool dotted =
        std::all_of(host->begin(), host->end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    text = (dotted ? "/ip4/" : "/dns4/") + *host + "/tcp/" + std::to_string(*port);
  } else {
    if (!ip) return std::nullopt;
    text = "/ip4/" + *ip + "/tcp/" + std::to_string(*port);
  }
  auto parsed = Multiaddr::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::set<PeerId> parse_bootnode_multiaddrs(const std::vector<std::string>& texts) {
  std::set<PeerId> peers;
  for (const auto& text : texts) {
    auto address = Multiaddr::parse(text);
    if (!address) continue;
    if (auto peer = address->peer_id()) peers.insert(*peer);
  }
  return peers;
}

PeerId derived_peer_id(std::string_view client_peer_id) {
  std::string material(kDerivedIdLabel);
  material += client_peer_id;
  const auto digest = platform::crypto::sha256(material);
  platform::crypto::Ed25519Seed seed{};
  std::copy(digest.begin(), digest.end(), seed.begin());
  return libp2p::Keypair::from_seed(seed).peer_id();
}

PeerId parse_peer_multiaddrs(const std::vector<std::string>& addresses, std::string_view client_peer_id) {
  for (const auto& text : addresses) {
    auto address = Multiaddr::parse(text);
    if (!address) continue;
    if (auto peer = address->peer_id()) return *peer;
  }
  return derived_peer_id(client_peer_id);
}

bool dialable_learned_address(const Multiaddr& address, bool allow_local) {
  if (allow_local) return true;
  for (const auto& component : address.components()) {
    if (component.protocol == libp2p::MultiaddrProtocol::kIp4 && component.value.size() == 4) {
      const std::uint32_t value = ip4_value(component.value);
      const std::uint32_t first = value >> 24;
      if (value == 0 || first == 127 || (value >> 16) == 0xA9FE /* 169.254/16 */ || first >= 224)
        return false;
    }
    if (component.protocol == libp2p::MultiaddrProtocol::kDns4) {
      const std::string name(libp2p::as_text(component.value));
      if (name == "localhost" || name.ends_with(".localhost")) return false;
    }
  }
  return true;
}

std::vector<Multiaddr> dial_addresses_for_peer(const std::vector<std::string>& addresses, const PeerId& id,
                                               bool allow_local) {
  std::vector<Multiaddr> out;
  for (const auto& text : addresses) {
    auto address = Multiaddr::parse(text);
    if (!address || !dialable_learned_address(*address, allow_local)) continue;
    if (!address->peer_id()) address->push_p2p(id);
    out.push_back(std::move(*address));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Multiaddr& a, const Multiaddr& b) { return a.to_bytes() < b.to_bytes(); });
  return out;
}

}  // namespace zurera
