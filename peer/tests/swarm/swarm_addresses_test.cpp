// Names, listen and announce addresses, peer ids from addresses and the
// filter on learned addresses.
#include <gtest/gtest.h>

#include "platform/libp2p/identity.hpp"
#include "swarm/node_addresses.hpp"
#include "swarm/swarm_names.hpp"

namespace zurera {
namespace {

using platform::libp2p::Keypair;

// The two topic names end in the same digest, so nodes given the same text meet on the same topics
// while the text itself stays out of the names. The session key is not hashed: it joins the peer
// id and the session id around "@swarm:".
TEST(SwarmNames, TopicsNamespaceAndSessionKeyCarryTheHashOnly) {
  // The published SHA-256 test vector for "abc", in lower-case hex.
  const std::string h = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(swarm_namespace_hash("abc"), h);
  EXPECT_EQ(gossip_catalog_topic("abc"), "zurera/catalog/" + h);
  EXPECT_EQ(gossip_modelstart_topic("abc"), "zurera/modelstart/" + h);
  EXPECT_EQ(swarm_session_key("peer-1", "s-9"), "peer-1@swarm:s-9");
}

// The address is on all interfaces in every case. Text that is no port from 0 to 65535 gives port
// 0, with which the system picks a free port, rather than an error.
TEST(SwarmAddresses, ListenPortFromTheEnvironmentOrAnyPort) {
  struct Case {
    std::optional<std::string> text;
    std::string expected;
  };
  // A leading plus sign is read, but blanks on either side are not trimmed: "4001 " ends as port
  // 0, as do 70000 and an unset variable.
  const std::vector<Case> cases = {
      {"4001", "/ip4/0.0.0.0/tcp/4001"},   {"+4001", "/ip4/0.0.0.0/tcp/4001"},
      {"65535", "/ip4/0.0.0.0/tcp/65535"}, {std::nullopt, "/ip4/0.0.0.0/tcp/0"},
      {"0", "/ip4/0.0.0.0/tcp/0"},         {"-1", "/ip4/0.0.0.0/tcp/0"},
      {"abc", "/ip4/0.0.0.0/tcp/0"},       {" 4001", "/ip4/0.0.0.0/tcp/0"},
      {"70000", "/ip4/0.0.0.0/tcp/0"},     {"", "/ip4/0.0.0.0/tcp/0"},
      {"4001 ", "/ip4/0.0.0.0/tcp/0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p2p_listen_address(c.text).to_string(), c.expected) << c.text.value_or("unset");
}

TEST(SwarmAddresses, AnnounceAddressFromHostOrRoutableListenAddress) {
  struct Case {
    std::string listen;
    std::optional<std::string> host;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/ip4/0.0.0.0/tcp/4001", "10.0.0.5", "/ip4/10.0.0.5/tcp/4001"},
      {"/ip4/0.0.0.0/tcp/4001", "peer-a", "/dns4/peer-a/tcp/4001"},
      {"/ip4/0.0.0.0/tcp/4001", std::nullopt, std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001", std::nullopt, std::nullopt},
      {"/ip4/192.168.1.20/tcp/5555", std::nullopt, "/ip4/192.168.1.20/tcp/5555"},
      {"/ip6/::1/tcp/4001", std::nullopt, std::nullopt},
  };
  // Each listen text must parse, since the result is dereferenced at once.
  for (const auto& c : cases) {
    auto announce = build_announce_address(*Multiaddr::parse(c.listen), c.host);
    EXPECT_EQ(announce ? std::optional(announce->to_string()) : std::nullopt, c.expected) << c.listen;
  }
  // Blanks around the host are trimmed, and a host of blanks alone counts as unset, so the choice
  // falls back to the listen address.
  EXPECT_EQ(p2p_announce_host("  peer-a \t"), "peer-a");
  EXPECT_EQ(p2p_announce_host("   "), std::nullopt);
}

TEST(SwarmAddresses, PeerIdsFromAddressesOrDerivedFromTheClientId) {
  const auto named = Keypair::generate().peer_id();
  const std::string with_id = "/ip4/1.2.3.4/tcp/1/p2p/" + named.to_string();
  // Unreadable text and the address without a /p2p part are passed over until one names a peer.
  // The key is freshly generated, so a match can't come from the id derived from "peer-x".
  EXPECT_EQ(parse_peer_multiaddrs({"not an address", "/ip4/1.2.3.4/tcp/1", with_id}, "peer-x"), named);
  // Every node derives the same id for the same text, and different texts differ.
  EXPECT_EQ(parse_peer_multiaddrs({"/ip4/10.0.0.7/tcp/4001"}, "peer-x"), derived_peer_id("peer-x"));
  EXPECT_EQ(derived_peer_id("peer-x"), derived_peer_id("peer-x"));
  EXPECT_NE(derived_peer_id("peer-x"), derived_peer_id("peer-y"));

  // Bootnodes have no client id to derive from, so an entry that names no peer is dropped.
  const auto bootnode_peers = parse_bootnode_multiaddrs({with_id, "/ip4/1.2.3.4/tcp/2", "garbage"});
  EXPECT_EQ(bootnode_peers, std::set<PeerId>{named});
}

// In binary form ip4 (protocol code 4) sorts before dns4 (code 54), so the result reverses the
// input order; sorting by text would put /dns4 first.
TEST(SwarmAddresses, DialOrderAppendsThePeerAndSortsByBinaryForm) {
  const auto id = derived_peer_id("peer-x");
  const auto dials = dial_addresses_for_peer({"/dns4/a/tcp/1", "bad", "/ip4/1.2.3.4/tcp/1"}, id, false);
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].to_string(), "/ip4/1.2.3.4/tcp/1/p2p/" + id.to_string());
  EXPECT_EQ(dials[1].to_string(), "/dns4/a/tcp/1/p2p/" + id.to_string());
}

TEST(SwarmAddresses, LearnedLocalAddressesAreNotDialledUnlessAllowed) {
  struct Case {
    std::string address;
    bool dialable;
  };
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/4001", false},   {"/ip4/127.8.9.1/tcp/4001", false},
      {"/ip4/169.254.3.4/tcp/4001", false}, {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip4/224.0.0.1/tcp/4001", false},   {"/dns4/localhost/tcp/4001", false},
      {"/ip4/10.0.0.7/tcp/4001", true},     {"/ip4/203.0.113.9/tcp/4001", true},
      {"/dns4/peer-a/tcp/4001", true},
  };
  for (const auto& c : cases) {
    const auto address = *Multiaddr::parse(c.address);
    EXPECT_EQ(dialable_learned_address(address, false), c.dialable) << c.address;
    EXPECT_TRUE(dialable_learned_address(address, true)) << c.address;
  }
  // The dial list applies the same filter, so a peer known only by a loopback address yields an
  // empty list unless local addresses are allowed.
  const auto id = derived_peer_id("peer-x");
  EXPECT_TRUE(dial_addresses_for_peer({"/ip4/127.0.0.1/tcp/1"}, id, false).empty());
  EXPECT_EQ(dial_addresses_for_peer({"/ip4/127.0.0.1/tcp/1"}, id, true).size(), 1u);
}

}  // namespace
}  // namespace zurera
