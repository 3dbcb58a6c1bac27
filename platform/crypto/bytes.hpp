#pragma once
// The byte types of platform/core, under this area's name as well.
#include "platform/core/bytes.hpp"

namespace zurera::platform::crypto {

using zurera::as_bytes;
using zurera::Bytes;
using zurera::ByteView;
using zurera::FixedBytes;

}  // namespace zurera::platform::crypto
