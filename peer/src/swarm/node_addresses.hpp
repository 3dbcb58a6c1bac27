#pragma once
// Addresses of a swarm node: where it listens, what it announces, which peer
// id an address list names (or the one derived from a client peer id), and
// which learned addresses it may dial.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libp2p/multiaddr.hpp"
#include "platform/libp2p/peer_id.hpp"

namespace zurera {

using platform::libp2p::Multiaddr;
using platform::libp2p::PeerId;

// "/ip4/0.0.0.0/tcp/{port}" for a port text (ZURERA_P2P_LISTEN_PORT, taken
// unchanged) that reads as a decimal in 1..65535, else "/ip4/0.0.0.0/tcp/0".
Multiaddr p2p_listen_address(const std::optional<std::string>& port_text);
// The announce host text trimmed; none when unset or blank.
std::optional<std::string> p2p_announce_host(const std::optional<std::string>& host_text);
// The address others reach a listen address on: "/ip4/{host}/tcp/{port}" for
// a dotted host, "/dns4/{host}/tcp/{port}" for a name; without a host the
// listen address's own IPv4 unless it is 0.0.0.0 or loopback. None without a
// TCP port or a usable address.
std::optional<Multiaddr> build_announce_address(const Multiaddr& listen,
                                                const std::optional<std::string>& host);

// Peer ids named by "/p2p/" in the texts that parse: the rendezvous points.
std::set<PeerId> parse_bootnode_multiaddrs(const std::vector<std::string>& texts);

// The peer id a peer without a "/p2p/" address is known by: the id of the
// Ed25519 key whose seed is SHA-256 of a fixed label and the client peer id.
PeerId derived_peer_id(std::string_view client_peer_id);
// The first "/p2p/" peer id of the addresses that parse, else the derived id.
PeerId parse_peer_multiaddrs(const std::vector<std::string>& addresses, std::string_view client_peer_id);

// Whether the node may dial an address it learned from another party (a
// catalogue, the presence list, a rendezvous point): never a loopback,
// link-local, unspecified or multicast IPv4 address unless `allow_local`.
bool dialable_learned_address(const Multiaddr& address, bool allow_local);
// The learned addresses to dial a peer on: the texts that parse and may be
// dialled, each given "/p2p/{id}" when it names none, ordered by their binary
// form.
std::vector<Multiaddr> dial_addresses_for_peer(const std::vector<std::string>& addresses, const PeerId& id,
                                               bool allow_local);

}  // namespace zurera
