// The readers of signed records from the network: envelopes, peer records
// inside them, and the rendezvous responses that carry them.
#include <cstddef>
#include <cstdint>

#include "platform/libp2p/peer_record.hpp"
#include "platform/libp2p/rendezvous.hpp"
#include "platform/libp2p/signed_envelope.hpp"

using namespace zurera::platform::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesView input(data, size);
  (void)open_envelope(input, kPeerRecordDomain);
  (void)open_peer_record(input);
  if (auto record = decode_peer_record(input)) (void)encode_peer_record(*record);
  (void)decode_register_response(input);
  (void)decode_discover_response(input);
  return 0;
}
