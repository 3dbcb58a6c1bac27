#include "tx_db/room_key_memo.hpp"

#include "platform/crypto/compare.hpp"
#include "platform/crypto/wipe.hpp"

namespace zurera::tx_db {

RoomKeyMemo::~RoomKeyMemo() {
  for (auto& [room_id, record] : records_) platform::crypto::secure_wipe(record);
}

bool RoomKeyMemo::holds(const std::string& room_id, ByteView record) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(room_id);
  return found != records_.end() && platform::crypto::constant_time_equal(found->second, record);
}

void RoomKeyMemo::remember(const std::string& room_id, ByteView record) {
  std::lock_guard lock(mutex_);
  Bytes& held = records_[room_id];
  platform::crypto::secure_wipe(held);
  held.assign(record.begin(), record.end());
}

}  // namespace zurera::tx_db
