// The Noise readers: transport frames in any split, and handshake messages
// that a responder or an initiator reads from the wire.
#include <cstddef>
#include <cstdint>

#include "platform/crypto/x25519.hpp"
#include "platform/libp2p/noise_handshake.hpp"
#include "platform/libp2p/noise_stream.hpp"

using namespace zurera::platform;
using namespace zurera::platform::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = std::size_t{data[0]} * 4 + 1;
  BytesView input(data + 1, size - 1);

  crypto::AeadKey key{};
  key.fill(0x42);
  NoiseFrameDecoder decoder(key);
  Bytes pending;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    append(pending, input.subspan(at, std::min(chunk, input.size() - at)));
    BytesView view(pending);
    for (;;) {
      auto frame = decoder.next(view);
      if (!frame || !*frame) break;
      Bytes plain((*frame)->plaintext_size);
      (void)decoder.open(**frame, plain);
    }
    pending.erase(pending.begin(), pending.begin() + (view.data() - pending.data()));
  }

  static const Keypair identity = Keypair::from_seed(crypto::Ed25519Seed{9});
  static const crypto::X25519KeyPair static_key = crypto::x25519_key_pair(crypto::X25519SecretKey{3});
  static const crypto::X25519KeyPair ephemeral = crypto::x25519_key_pair(crypto::X25519SecretKey{5});
  NoiseHandshake responder(NoiseHandshake::Role::kResponder, identity, static_key, ephemeral);
  if (responder.read_message(input)) {
    (void)responder.write_message();
    (void)responder.read_message(input);
  }
  NoiseHandshake initiator(NoiseHandshake::Role::kInitiator, identity, static_key, ephemeral);
  (void)initiator.write_message();
  (void)initiator.read_message(input);
  return 0;
}
