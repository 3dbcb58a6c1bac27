#pragma once
// The GPU device and host records: the only form in which GPU knowledge moves
// through the peer (probes, registry, status reply, lobby and swarm messages).
// Plain values: copies own their texts and device lists outright.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zurera {

// One GPU. Fields in declaration order, which is also the JSON key order.
struct GpuDeviceInfo {
  std::uint8_t index = 0;
  std::string name;
  std::optional<std::string> producer;  // "NVIDIA", "AMD", "Intel" or "Apple"
  std::optional<std::string> architecture;
  std::optional<std::string> driver_version;
  std::optional<std::string> pci_bus_id;
  std::uint8_t utilization_pct = 0;
  std::optional<std::uint8_t> memory_utilization_pct;
  std::uint64_t memory_used_mb = 0;   // MiB
  std::uint64_t memory_total_mb = 0;  // MiB
  std::optional<std::uint8_t> temperature_c;
  std::optional<std::uint32_t> power_draw_w;
  std::optional<std::uint32_t> power_limit_w;
  std::optional<std::uint8_t> fan_speed_pct;

  bool operator==(const GpuDeviceInfo&) const = default;
};

// The whole host. Fields in declaration order, which is also the JSON key order.
struct GpuHostStatus {
  bool available = false;
  std::uint8_t utilization_pct = 0;
  std::uint64_t memory_used_mb = 0;
  std::uint64_t memory_total_mb = 0;
  std::uint64_t memory_free_mb = 0;
  std::optional<std::string> name;      // device names joined by ", "
  std::optional<std::string> producer;  // one vendor word or "Mixed"
  std::optional<std::string> architecture;
  std::optional<std::string> driver_version;
  std::optional<std::string> cuda_version;
  std::optional<std::uint8_t> device_count;
  std::optional<std::uint8_t> temperature_c;
  std::optional<std::uint8_t> memory_utilization_pct;
  std::optional<std::uint32_t> power_draw_w;
  std::optional<std::string> source;  // "nvidia-smi", "amd-smi+xpu-smi", "ollama", "unavailable", ...
  std::optional<std::uint64_t> sampled_at_unix;
  std::optional<std::vector<GpuDeviceInfo>> devices;

  bool operator==(const GpuHostStatus&) const = default;
};

// The JSON form of both records (the wire form every message carries) is
// declared in p2p_protocol/gpu_wire.hpp.

// Source labels.
inline constexpr const char* kGpuSourceUnavailable = "unavailable";

// Current UNIX time in whole seconds; 0 when the clock reads before 1970.
std::uint64_t gpu_unix_now();

// The unavailable form: available false, zero sums, source "unavailable",
// sampled now; every other optional member absent.
GpuHostStatus unavailable_gpu_status();

// Diagnostic text forms for logs and test failures (never on the wire): the type
// name and every field in declaration order, absent values shown as None.
std::string debug_text(const GpuDeviceInfo& device);
std::string debug_text(const GpuHostStatus& host);
std::ostream& operator<<(std::ostream& out, const GpuDeviceInfo& device);
std::ostream& operator<<(std::ostream& out, const GpuHostStatus& host);

}  // namespace zurera
