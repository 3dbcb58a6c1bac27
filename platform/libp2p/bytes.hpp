#pragma once
// Byte strings as the libp2p layer passes them around: the types of
// platform/core under this area's names, and a few helpers core lacks.
#include <string_view>

#include "platform/core/bytes.hpp"

namespace zurera::platform::libp2p {

using zurera::as_bytes;
using zurera::Bytes;
using zurera::to_bytes;
using BytesView = zurera::ByteView;

inline std::string_view as_text(BytesView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline void append(Bytes& out, BytesView more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace zurera::platform::libp2p
