// Feeds arbitrary bytes to the readers of the transaction database: the stored
// value of every record model (what decodes must encode to a value that decodes
// the same), the token usage scan of reply text (the chunked scan must agree
// with the whole-text scan), and the lobby's transaction list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tx_db/models.hpp"
#include "tx_db/token_usage.hpp"
#include "tx_db/transaction_view.hpp"

namespace {

template <class R>
void round_trip(zurera::ByteView value) {
  auto first = zurera::tx_db::decode<R>(value);
  if (!first) return;
  auto second = zurera::tx_db::decode<R>(zurera::tx_db::encode(*first));
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zurera::ByteView bytes(data, size);
  round_trip<zurera::PeerRecord>(bytes);
  round_trip<zurera::PeerTransaction>(bytes);
  round_trip<zurera::BlockedPeerRecord>(bytes);
  round_trip<zurera::LlmServerSecretRecord>(bytes);
  round_trip<zurera::LlmServerAdminTokenRecord>(bytes);
  round_trip<zurera::Libp2pKeyRecord>(bytes);
  round_trip<zurera::RoomKeyRecord>(bytes);
  round_trip<zurera::PeerAuthKeyRecord>(bytes);
  round_trip<zurera::ChatSessionRecord>(bytes);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = zurera::usage_from_reply_body(text);
  zurera::StreamUsageBuffer buffer;
  std::optional<zurera::TokenUsage> chunked;
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  for (std::size_t at = 0; at < size; at += step)
    chunked = zurera::scan_stream_chunk_usage(buffer, text.substr(at, step));
  if (size > 0 && chunked != whole) std::abort();

  (void)zurera::read_transaction_rows(text);
  return 0;
}
