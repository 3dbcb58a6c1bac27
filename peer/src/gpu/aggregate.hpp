#pragma once
// From a list of devices to one host record, and from several vendor results to one.
#include <optional>
#include <string>
#include <vector>

#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

// Sums, means and names over the devices; `available` true, sampled now.
GpuHostStatus aggregate_gpu_host_status(std::vector<GpuDeviceInfo> devices,
                                        std::optional<std::string> cuda_version, std::string source);

// Joins vendor results (at least one, in vendor order): one result is returned
// unchanged; several are recomputed from their concatenated, renumbered devices
// with their sources joined by "+" and the first CUDA version.
GpuHostStatus merge_vendor_gpu_statuses(std::vector<GpuHostStatus> results);

// used × 100 / total rounded down, at most 100; absent when total is 0.
std::optional<std::uint8_t> gpu_memory_percent(std::uint64_t used_mb, std::uint64_t total_mb);

}  // namespace zurera
