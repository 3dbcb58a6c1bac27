/*
 * Builds the unavailable host status and the readable texts of the GPU records. Both text
 * functions append through the field helpers, which work out the separators from the end of the
 * text so far; the stream operators print the result.
 */
#include "p2p_protocol/gpu_records.hpp"

#include <ostream>
#include <type_traits>

#include "platform/core/unix_clock.hpp"

namespace zurera {

std::uint64_t gpu_unix_now() {
  return unix_seconds_now();
}

GpuHostStatus unavailable_gpu_status() {
  GpuHostStatus status;
  status.available = false;
  status.source = kGpuSourceUnavailable;
  status.sampled_at_unix = gpu_unix_now();
  return status;
}

namespace {

template <typename T>
void field(std::string& out, const char* name, const T& value) {
  // An opening brace at the end means that this is the first field and needs no comma. The text
  // must not be empty, since back() needs a character. A written value cannot be mistaken for the
  // start, as strings close with a quote.
  if (out.back() != '{') out += ", ";
  out += name;
  out += ": ";
  if constexpr (std::is_same_v<T, std::string>) {
    out += '"' + value + '"';
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else {
    // The one-byte integers are promoted to int here, so an index of 7 prints as the digit 7 and
    // not as a control character.
    out += std::to_string(value);
  }
}

template <typename T>
void field(std::string& out, const char* name, const std::optional<T>& value) {
  if (!value) {
    if (out.back() != '{') out += ", ";
    out += std::string(name) + ": None";
    return;
  }
  // Formats the value with the plain helper in a scratch text whose brace suppresses the comma,
  // then strips that brace: a fan speed of 37 gives "{fan_speed_pct: 37", of which "fan_speed_pct:
  // 37" is appended.
  std::string inner = "{";
  field(inner, name, *value);
  out += (out.back() != '{' ? ", " : "") + inner.substr(1);
}

}  // namespace

std::string debug_text(const GpuDeviceInfo& d) {
  std::string out = "GpuDeviceInfo {";
  field(out, "index", d.index);
  field(out, "name", d.name);
  field(out, "producer", d.producer);
  field(out, "architecture", d.architecture);
  field(out, "driver_version", d.driver_version);
  field(out, "pci_bus_id", d.pci_bus_id);
  field(out, "utilization_pct", d.utilization_pct);
  field(out, "memory_utilization_pct", d.memory_utilization_pct);
  field(out, "memory_used_mb", d.memory_used_mb);
  field(out, "memory_total_mb", d.memory_total_mb);
  field(out, "temperature_c", d.temperature_c);
  field(out, "power_draw_w", d.power_draw_w);
  field(out, "power_limit_w", d.power_limit_w);
  field(out, "fan_speed_pct", d.fan_speed_pct);
  return out + "}";
}

std::string debug_text(const GpuHostStatus& h) {
  std::string out = "GpuHostStatus {";
  field(out, "available", h.available);
  field(out, "utilization_pct", h.utilization_pct);
  field(out, "memory_used_mb", h.memory_used_mb);
  field(out, "memory_total_mb", h.memory_total_mb);
  field(out, "memory_free_mb", h.memory_free_mb);
  field(out, "name", h.name);
  field(out, "producer", h.producer);
  field(out, "architecture", h.architecture);
  field(out, "driver_version", h.driver_version);
  field(out, "cuda_version", h.cuda_version);
  field(out, "device_count", h.device_count);
  field(out, "temperature_c", h.temperature_c);
  field(out, "memory_utilization_pct", h.memory_utilization_pct);
  field(out, "power_draw_w", h.power_draw_w);
  field(out, "source", h.source);
  field(out, "sampled_at_unix", h.sampled_at_unix);
  // Written by hand because the field helpers take no lists; the comma can be fixed since other
  // fields come before it. An absent list prints None, an empty one [].
  out += ", devices: ";
  if (!h.devices) {
    out += "None";
  } else {
    out += "[";
    for (std::size_t i = 0; i < h.devices->size(); ++i) out += (i ? ", " : "") + debug_text((*h.devices)[i]);
    out += "]";
  }
  return out + "}";
}

std::ostream& operator<<(std::ostream& out, const GpuDeviceInfo& device) {
  return out << debug_text(device);
}
std::ostream& operator<<(std::ostream& out, const GpuHostStatus& host) {
  return out << debug_text(host);
}

}  // namespace zurera
