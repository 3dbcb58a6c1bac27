/*
 * Describes to the JSON layer how GPU host and device records look on the wire, and offers two
 * helpers on top. Each json_record overload is chosen by its For tag and hands out one shared
 * table, which pairs member names with fields in wire order. The serializer writes a host through
 * its table, while the clone helper first cuts a host down to what a catalog carries. The quoted
 * names, not the C++ field names, are the wire contract.
 */
#include "p2p_protocol/gpu_wire.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<GpuHostStatus>& json_record(json::For<GpuHostStatus>) {
  using G = GpuHostStatus;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid for callers. The five required members lead, so an array form can stop after
  // memory_free_mb, its fifth value.
  static const auto record = json::Record<G>("GpuHostStatus")
                                 .required("available", &G::available)
                                 .required("utilization_pct", &G::utilization_pct)
                                 .required("memory_used_mb", &G::memory_used_mb)
                                 .required("memory_total_mb", &G::memory_total_mb)
                                 .required("memory_free_mb", &G::memory_free_mb)
                                 .defaulted("name", &G::name)
                                 .defaulted("producer", &G::producer)
                                 .defaulted("architecture", &G::architecture)
                                 .defaulted("driver_version", &G::driver_version)
                                 .defaulted("cuda_version", &G::cuda_version)
                                 .defaulted("device_count", &G::device_count)
                                 .defaulted("temperature_c", &G::temperature_c)
                                 .defaulted("memory_utilization_pct", &G::memory_utilization_pct)
                                 .defaulted("power_draw_w", &G::power_draw_w)
                                 .defaulted("source", &G::source)
                                 .defaulted("sampled_at_unix", &G::sampled_at_unix)
                                 .defaulted("devices", &G::devices);
  return record;
}

const json::Record<GpuDeviceInfo>& json_record(json::For<GpuDeviceInfo>) {
  using D = GpuDeviceInfo;
  // Required and defaulted members are mixed here, and the order fixes the array positions:
  // utilization_pct is the seventh value and memory_total_mb the tenth. Moving a line to group the
  // required members would shift the values of array-form peers into wrong fields.
  static const auto record = json::Record<D>("GpuDeviceInfo")
                                 .required("index", &D::index)
                                 .required("name", &D::name)
                                 .defaulted("producer", &D::producer)
                                 .defaulted("architecture", &D::architecture)
                                 .defaulted("driver_version", &D::driver_version)
                                 .defaulted("pci_bus_id", &D::pci_bus_id)
                                 .required("utilization_pct", &D::utilization_pct)
                                 .defaulted("memory_utilization_pct", &D::memory_utilization_pct)
                                 .required("memory_used_mb", &D::memory_used_mb)
                                 .required("memory_total_mb", &D::memory_total_mb)
                                 .defaulted("temperature_c", &D::temperature_c)
                                 .defaulted("power_draw_w", &D::power_draw_w)
                                 .defaulted("power_limit_w", &D::power_limit_w)
                                 .defaulted("fan_speed_pct", &D::fan_speed_pct);
  return record;
}

void serialize_gpu_host_status(const GpuHostStatus& status, std::string& out) {
  // Appends to out, so text already there is kept.
  json::write(out, status);
}

std::optional<GpuHostStatus> clone_catalog_gpu_host(const std::optional<GpuHostStatus>& status) {
  if (!status) return std::nullopt;
  // Starts from an empty record and copies chosen fields, so a member later added to GpuHostStatus
  // stays out of catalogs until a line is added here.
  GpuHostStatus catalog;
  catalog.available = status->available;
  catalog.utilization_pct = status->utilization_pct;
  catalog.memory_used_mb = status->memory_used_mb;
  catalog.memory_total_mb = status->memory_total_mb;
  catalog.memory_free_mb = status->memory_free_mb;
  catalog.name = status->name;
  return catalog;
}

}  // namespace zurera
