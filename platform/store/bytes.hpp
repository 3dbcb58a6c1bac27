#pragma once
// Keys and values of the store are byte strings (the types of platform/core),
// ordered byte-wise: a proper prefix sorts first.
#include "platform/core/bytes.hpp"

namespace zurera::platform::store {

using zurera::as_bytes;
using zurera::Bytes;
using zurera::ByteView;
using zurera::to_bytes;

}  // namespace zurera::platform::store
