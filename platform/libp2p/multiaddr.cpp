/*
 * Converts multiaddresses between text, binary form and a list of components, each a protocol with
 * its value bytes. The two readers, parse and from_bytes, look every protocol up in one table,
 * check the value and stop at the first error, so a caller gets a whole address or none. The two
 * writers use the same table and the stored bytes, and do not check the values again. The builders
 * append values in the byte order the readers store, so built and parsed addresses compare equal.
 */
#include "platform/libp2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {
namespace {

// Longest dns4 name (RFC 1035) and a bound on the number of components.
constexpr std::size_t kMaxDnsName = 253;
// Both readers test this before they append, so 32 components pass and the 33rd fails. The push_
// builders do not apply it.
constexpr std::size_t kMaxComponents = 32;

struct ProtocolInfo {
  MultiaddrProtocol protocol;
  std::string_view name;
  // A size of 0 or more also tells from_bytes how many bytes to take, as no length is written for
  // such a value.
  int fixed_size;  // -1: varint length prefix
};

// A new protocol needs a row here and a case in parse_value and value_text, plus one in
// check_value if some byte strings are not valid values. to_string and to_bytes use the row
// without testing for null, so every enum value must have one.
constexpr ProtocolInfo kProtocols[] = {
    {MultiaddrProtocol::kIp4, "ip4", 4},  {MultiaddrProtocol::kTcp, "tcp", 2},
    {MultiaddrProtocol::kIp6, "ip6", 16}, {MultiaddrProtocol::kDns4, "dns4", -1},
    {MultiaddrProtocol::kP2p, "p2p", -1},
};

// Compares in 64 bits, so a large code read from a varint cannot be cut down to 32 bits and match
// a known one.
const ProtocolInfo* by_code(std::uint64_t code) {
  for (const auto& info : kProtocols)
    if (static_cast<std::uint64_t>(info.protocol) == code) return &info;
  return nullptr;
}

const ProtocolInfo* by_name(std::string_view name) {
  // Holds for text input only. The table has just "p2p", so "/ipfs/X" is written back as "/p2p/X".
  if (name == "ipfs") name = "p2p";  // the older name of the same protocol
  for (const auto& info : kProtocols)
    if (info.name == name) return &info;
  return nullptr;
}

// Accepts plain digits up to max. Five digits at most keep the value under 100000, "0" passes but
// "01" does not, and from_chars takes no sign or space. The test of `end` refuses digits followed
// by something else, such as "80a".
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The first three parts end at the next dot and the fourth runs to the end of the text. So "1.2.3"
// fails for want of a dot, and "1.2.3.4.5" fails because its last part is "4.5", which is no
// decimal number.
Result<Bytes> parse_ip4(std::string_view text) {
  Bytes out;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? text.find('.', start) : text.size();
    if (dot == std::string_view::npos) return fail("invalid ip4 address");
    auto octet = parse_decimal(text.substr(start, dot - start), 255);
    if (!octet) return fail("invalid ip4 address");
    out.push_back(static_cast<std::uint8_t>(*octet));
    start = dot + 1;
  }
  return out;
}

// Allows printable ASCII without the space. A slash must be refused because to_string would write
// it as a separator, and the text would then parse as a different address. Text and binary input
// both come through here.
bool valid_dns_name(BytesView name) {
  if (name.empty() || name.size() > kMaxDnsName) return false;
  for (auto c : name)
    if (c == '/' || c < 0x21 || c > 0x7e) return false;
  return true;
}

Result<Bytes> parse_value(const ProtocolInfo& info, std::string_view text) {
  switch (info.protocol) {
    case MultiaddrProtocol::kIp4:
      return parse_ip4(text);
    case MultiaddrProtocol::kTcp: {
      auto port = parse_decimal(text, 65535);
      if (!port) return fail("invalid tcp port");
      // High byte first: port 4001 is 0x0fa1 and is stored as 0f a1.
      return Bytes{static_cast<std::uint8_t>(*port >> 8), static_cast<std::uint8_t>(*port & 0xff)};
    }
    case MultiaddrProtocol::kIp6: {
      // inet_pton needs a terminated string, and a string_view into the middle of an address has
      // no terminator of its own.
      std::string copy(text);
      Bytes out(16);
      if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return fail("invalid ip6 address");
      return out;
    }
    case MultiaddrProtocol::kDns4:
      if (!valid_dns_name(as_bytes(text))) return fail("invalid dns4 name");
      return to_bytes(text);
    case MultiaddrProtocol::kP2p: {
      auto peer = PeerId::parse(text);
      if (!peer) return fail(peer.error());
      // Stores the binary id rather than the text, so that to_bytes can write it as it is and
      // equality does not depend on how the id was spelled.
      return peer->bytes();
    }
  }
  return fail("unknown protocol");
}

// Judges content only; from_bytes has already cut the value to its length. The fixed-size
// protocols need no more, as any 4 bytes are an IPv4 address and any 2 a port.
Result<void> check_value(const ProtocolInfo& info, BytesView value) {
  switch (info.protocol) {
    case MultiaddrProtocol::kDns4:
      if (!valid_dns_name(value)) return fail("invalid dns4 name");
      return {};
    case MultiaddrProtocol::kP2p: {
      auto peer = PeerId::from_bytes(value);
      if (!peer) return fail(peer.error());
      return {};
    }
    default:
      return {};
  }
}

std::string value_text(const MultiaddrComponent& c) {
  switch (c.protocol) {
    case MultiaddrProtocol::kIp4:
      return ip4_text(c.value);
    case MultiaddrProtocol::kTcp:
      return std::to_string(tcp_port_of(c.value));
    case MultiaddrProtocol::kIp6: {
      // INET6_ADDRSTRLEN counts the terminating zero. inet_ntop reads 16 bytes, which both readers
      // guarantee for an ip6 value.
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, c.value.data(), buf, sizeof buf);
      return buf;
    }
    case MultiaddrProtocol::kDns4:
      return std::string(as_text(c.value));
    case MultiaddrProtocol::kP2p: {
      auto peer = PeerId::from_bytes(c.value);
      // An id that does not decode gives empty text instead of an error, as to_string has no way
      // to report one.
      return peer ? peer->to_string() : std::string();
    }
  }
  return {};
}

}  // namespace

std::string ip4_text(BytesView v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::uint16_t tcp_port_of(BytesView v) {
  // The reverse of push_tcp, and needs two bytes: 0f a1 gives 0x0f00 | 0xa1, which is 4001.
  return static_cast<std::uint16_t>((v[0] << 8) | v[1]);
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return fail("multiaddr must start with /");
  std::vector<std::string_view> parts;
  for (std::size_t pos = 1;;) {
    std::size_t slash = text.find('/', pos);
    parts.push_back(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  Multiaddr addr;
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    const ProtocolInfo* info = by_name(parts[i]);
    if (!info) return fail("unknown multiaddr protocol: " + std::string(parts[i]));
    // An odd number of parts leaves a name without a value; this must be caught before parts[i +
    // 1] is read.
    if (i + 1 == parts.size()) return fail("missing value for /" + std::string(parts[i]));
    auto bytes = parse_value(*info, parts[i + 1]);
    if (!bytes) return fail(bytes.error());
    if (addr.components_.size() == kMaxComponents) return fail("too many multiaddr components");
    addr.components_.push_back({info->protocol, std::move(*bytes)});
  }
  return addr;
}

// `bytes` is the input still unread and shrinks from the front with each piece taken. The whole
// address must be present, so an incomplete varint is an error here and not a reason to wait.
Result<Multiaddr> Multiaddr::from_bytes(BytesView bytes) {
  Multiaddr addr;
  while (!bytes.empty()) {
    auto code = decode_varint(bytes);
    if (code.status != VarintDecode::Status::kOk) return fail("invalid multiaddr protocol code");
    const ProtocolInfo* info = by_code(code.value);
    if (!info) return fail("unknown multiaddr protocol code " + std::to_string(code.value));
    bytes = bytes.subspan(code.length);
    std::size_t size;
    if (info->fixed_size >= 0) {
      size = static_cast<std::size_t>(info->fixed_size);
    } else {
      auto length = decode_varint(bytes);
      if (length.status != VarintDecode::Status::kOk) return fail("invalid multiaddr value length");
      bytes = bytes.subspan(length.length);
      // The claimed length is held against the bytes left before it is used as a size, so no claim
      // can reach past the input.
      if (length.value > bytes.size()) return fail("truncated multiaddr");
      size = length.value;
    }
    if (size > bytes.size()) return fail("truncated multiaddr");
    auto value = bytes.first(size);
    if (auto ok = check_value(*info, value); !ok) return fail(ok.error());
    if (addr.components_.size() == kMaxComponents) return fail("too many multiaddr components");
    addr.components_.push_back({info->protocol, Bytes(value.begin(), value.end())});
    bytes = bytes.subspan(size);
  }
  // Empty input never enters the loop, and without this test it would pass as a valid address.
  if (addr.components_.empty()) return fail("empty multiaddr");
  return addr;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += by_code(static_cast<std::uint64_t>(c.protocol))->name;
    out += '/';
    out += value_text(c);
  }
  return out;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    append_varint(out, static_cast<std::uint64_t>(c.protocol));
    // Only values of variable length carry a length: /tcp/4001 becomes 06 0f a1, with the code
    // straight before the two value bytes.
    if (by_code(static_cast<std::uint64_t>(c.protocol))->fixed_size < 0) append_varint(out, c.value.size());
    append(out, c.value);
  }
  return out;
}

// The top byte goes first, so 0x7f000001 becomes 127.0.0.1.
Multiaddr& Multiaddr::push_ip4(std::uint32_t a) {
  components_.push_back(
      {MultiaddrProtocol::kIp4, Bytes{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                      static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)}});
  return *this;
}

Multiaddr& Multiaddr::push_tcp(std::uint16_t port) {
  components_.push_back({MultiaddrProtocol::kTcp, Bytes{static_cast<std::uint8_t>(port >> 8),
                                                        static_cast<std::uint8_t>(port & 0xff)}});
  return *this;
}

Multiaddr& Multiaddr::push_p2p(const PeerId& peer) {
  components_.push_back({MultiaddrProtocol::kP2p, peer.bytes()});
  return *this;
}

// A /p2p/ value that does not decode is passed over and the search goes on, so nullopt means that
// no component held a usable id.
std::optional<PeerId> Multiaddr::peer_id() const {
  for (const auto& c : components_)
    if (c.protocol == MultiaddrProtocol::kP2p) {
      auto peer = PeerId::from_bytes(c.value);
      if (peer) return *peer;
    }
  return std::nullopt;
}

// Node stores and compares known addresses in this form, so one address given with and without its
// peer id counts once.
Multiaddr Multiaddr::without_p2p() const {
  Multiaddr out;
  for (const auto& c : components_)
    if (c.protocol != MultiaddrProtocol::kP2p) out.components_.push_back(c);
  return out;
}

std::optional<std::uint16_t> Multiaddr::tcp_port() const {
  std::optional<std::uint16_t> port;
  for (const auto& c : components_)
    if (c.protocol == MultiaddrProtocol::kTcp) port = tcp_port_of(c.value);
  return port;
}

}  // namespace zurera::platform::libp2p
