#pragma once
// The room key records one open database is known to hold, so that a request
// path that has the room's pair at hand need not read the record back to know
// it is stored. Filled by every write of a room key record and by a read that
// found the record it expected; the bytes are wiped when dropped.
#include <map>
#include <mutex>
#include <string>

#include "platform/core/bytes.hpp"

namespace zurera::tx_db {

class RoomKeyMemo {
 public:
  RoomKeyMemo() = default;
  ~RoomKeyMemo();
  RoomKeyMemo(const RoomKeyMemo&) = delete;
  RoomKeyMemo& operator=(const RoomKeyMemo&) = delete;

  // Whether the record stored for the room is known to be exactly `record`.
  bool holds(const std::string& room_id, ByteView record) const;
  void remember(const std::string& room_id, ByteView record);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes, std::less<>> records_;
};

}  // namespace zurera::tx_db
