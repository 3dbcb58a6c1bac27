#pragma once
// Comparison of secrets (MACs, tokens) in time that does not depend on where
// the inputs differ.
#include "platform/crypto/bytes.hpp"

namespace zurera::platform::crypto {

// True when both have the same length and the same bytes. Only the length
// may leak through timing.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace zurera::platform::crypto
