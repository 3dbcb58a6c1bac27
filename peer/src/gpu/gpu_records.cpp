/*
 * Supplies the wall clock in whole Unix seconds and a time-stamped record for a host without GPU
 * data.
 */
#include "gpu/gpu_records.hpp"

#include <chrono>

namespace zurera {

std::uint64_t gpu_unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

GpuHostStatus unavailable_gpu_status() {
  GpuHostStatus status;
  status.available = false;
  status.source = kGpuSourceUnavailable;
  status.sampled_at_unix = gpu_unix_now();
  return status;
}

}  // namespace zurera
