// Throughput of the crypto primitives on the sizes the transports use
// (Noise frames carry at most 65535 bytes).
#include <benchmark/benchmark.h>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/crypto/x25519.hpp"

namespace crypto = zurera::platform::crypto;

namespace {

void aead_seal(benchmark::State& state, crypto::AeadAlgorithm algorithm) {
  crypto::AeadCipher cipher(algorithm, crypto::AeadKey{1});
  std::size_t size = static_cast<std::size_t>(state.range(0));
  crypto::Bytes frame(size + crypto::kAeadTagSize, 0x42);
  crypto::AeadNonce nonce{};
  for (auto _ : state) {
    ++nonce[4];
    cipher.seal_into(nonce, crypto::ByteView(frame).first(size), {}, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void aead_open(benchmark::State& state, crypto::AeadAlgorithm algorithm) {
  crypto::AeadCipher cipher(algorithm, crypto::AeadKey{1});
  std::size_t size = static_cast<std::size_t>(state.range(0));
  crypto::AeadNonce nonce{};
  crypto::Bytes sealed = cipher.seal(nonce, crypto::Bytes(size, 0x42));
  crypto::Bytes plain(size);
  for (auto _ : state) {
    if (!cipher.open_into(nonce, sealed, {}, plain)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ChaCha20Poly1305Seal(benchmark::State& s) {
  aead_seal(s, crypto::AeadAlgorithm::chacha20_poly1305);
}
void BM_ChaCha20Poly1305Open(benchmark::State& s) {
  aead_open(s, crypto::AeadAlgorithm::chacha20_poly1305);
}
void BM_Aes256GcmSeal(benchmark::State& s) {
  aead_seal(s, crypto::AeadAlgorithm::aes_256_gcm);
}
void BM_Aes256GcmOpen(benchmark::State& s) {
  aead_open(s, crypto::AeadAlgorithm::aes_256_gcm);
}
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(64)->Arg(1024)->Arg(65519);
BENCHMARK(BM_ChaCha20Poly1305Open)->Arg(64)->Arg(1024)->Arg(65519);
BENCHMARK(BM_Aes256GcmSeal)->Arg(1024)->Arg(65519);
BENCHMARK(BM_Aes256GcmOpen)->Arg(1024)->Arg(65519);

void BM_Sha256(benchmark::State& state) {
  crypto::Bytes data(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(65536);

void BM_HmacSha256(benchmark::State& state) {
  crypto::Bytes key(32, 1), data(64, 2);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::hmac_sha256(key, data));
}
BENCHMARK(BM_HmacSha256);

void BM_X25519SharedSecret(benchmark::State& state) {
  auto a = crypto::x25519_generate();
  auto b = crypto::x25519_generate();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519_shared_secret(a.secret_key, b.public_key));
}
BENCHMARK(BM_X25519SharedSecret);

void BM_Ed25519Sign(benchmark::State& state) {
  auto pair = crypto::ed25519_generate();
  crypto::Bytes message(128, 3);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_sign(pair.seed, message));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  auto pair = crypto::ed25519_generate();
  crypto::Bytes message(128, 3);
  auto signature = crypto::ed25519_sign(pair.seed, message);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_verify(pair.public_key, message, signature));
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace

BENCHMARK_MAIN();
