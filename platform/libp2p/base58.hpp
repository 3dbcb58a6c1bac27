#pragma once
// base58btc (the Bitcoin alphabet), the text form of peer ids.
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/libp2p/bytes.hpp"

namespace zurera::platform::libp2p {

std::string base58_encode(BytesView bytes);
Result<Bytes> base58_decode(std::string_view text);

}  // namespace zurera::platform::libp2p
