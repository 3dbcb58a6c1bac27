// The unavailable form of the host record and its JSON text.
#include "p2p_protocol/gpu_records.hpp"

#include <gtest/gtest.h>

#include "p2p_protocol/gpu_wire.hpp"
#include "platform/json/json.hpp"

namespace zurera {
namespace {

namespace json = platform::json;

TEST(GpuRecords, UnavailableFormIsSevenMembers) {
  // Taken before the call, so the sample time must lie between two clock readings and no fixed
  // time is needed.
  const auto before = gpu_unix_now();
  const auto status = unavailable_gpu_status();
  // A missing sample time counts as 0 and fails this check, which also covers the dereference
  // further down.
  EXPECT_GE(status.sampled_at_unix.value_or(0), before);
  EXPECT_LE(status.sampled_at_unix.value_or(0), gpu_unix_now());
  auto text = json::write(status);
  EXPECT_EQ(
      text,
      R"({"available":false,"utilization_pct":0,"memory_used_mb":0,"memory_total_mb":0,"memory_free_mb":0,)"
      R"("source":"unavailable","sampled_at_unix":)" +
          std::to_string(*status.sampled_at_unix) + "}");
}

}  // namespace
}  // namespace zurera
