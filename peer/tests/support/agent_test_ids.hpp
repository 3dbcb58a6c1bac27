#pragma once
// Ids and clock for agent adapter tests: ids 000…001, 000…002, … and a fixed time,
// so that results with made-up ids can be compared whole.
#include <cstdint>
#include <memory>
#include <string>

#include "agent_compat/id_clock.hpp"

namespace zurera::test {

inline constexpr std::uint64_t kFixedUnixSeconds = 1700000000;

inline std::string counted_hex(int n) {
  const std::string digits = std::to_string(n);
  return std::string(32 - digits.size(), '0') + digits;
}

inline IdClock counting_ids() {
  auto counter = std::make_shared<int>(0);
  return {[counter] { return counted_hex(++*counter); }, [] { return kFixedUnixSeconds; }};
}

}  // namespace zurera::test
