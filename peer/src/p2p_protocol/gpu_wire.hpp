#pragma once
// The GPU host and device records as every message family carries them (the member
// gpu_host of lobby, gossip and catalog messages).
#include <optional>
#include <string>

#include "p2p_protocol/gpu_records.hpp"
#include "platform/json/fwd.hpp"

namespace zurera {

// Objects with the members in declaration order, absent optional members left out; or
// arrays of the member values, which may end before the first optional member.
const platform::json::Record<GpuHostStatus>& json_record(platform::json::For<GpuHostStatus>);
const platform::json::Record<GpuDeviceInfo>& json_record(platform::json::For<GpuDeviceInfo>);

void serialize_gpu_host_status(const GpuHostStatus& status, std::string& out);

// The catalog form: available, utilization_pct, the three memory members and name;
// every other optional member (devices included) none.
std::optional<GpuHostStatus> clone_catalog_gpu_host(const std::optional<GpuHostStatus>& status);

}  // namespace zurera
