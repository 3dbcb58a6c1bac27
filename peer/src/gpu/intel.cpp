/*
 * Builds a host record from xpu-smi in two stages: one discovery that lists the devices, then a
 * separate stats query for each of them. The discovery entry supplies identity and the stats reply
 * supplies readings, with several key spellings tried for most values. A device whose stats cannot
 * be read is still reported, while a discovery that cannot be read ends the probe. The tool is
 * reached through the runner alone, so the parsing does not depend on how it is started.
 */
#include "gpu/intel.hpp"

#include <algorithm>
#include <limits>

#include "gpu/aggregate.hpp"
#include "gpu/tool_json.hpp"

namespace zurera {
namespace {

using gpu_json::first_present;
using gpu_json::Json;
using gpu_json::json_u64_at_pointers;

// The first of the argument forms that yields output.
std::optional<std::string> run_first(const XpuRunner& run, std::vector<std::string> base) {
  // Costs up to three runs of the tool. Output alone ends the search; whether it is JSON is left
  // to the caller, so non-JSON text from "-j" is not followed by a try of "--json".
  for (const char* tail : {"-j", "--json", ""}) {
    auto args = base;
    if (*tail != '\0') args.push_back(tail);
    if (auto out = run(args)) return out;
  }
  return std::nullopt;
}

// The device entries of a discovery document.
std::vector<const Json*> discovered_devices(const Json& doc) {
  // The pointers refer into `doc`, which must stay alive and unchanged while they are used.
  std::vector<const Json*> out;
  const Json* list = doc.is_array() ? &doc : first_present(doc, {"device_list", "devices", "deviceList"});
  // An empty array gives no devices. Without an array, an object that carries a device key itself
  // is taken as the single device.
  if (list != nullptr && list->is_array()) {
    for (const auto& d : *list) out.push_back(&d);
  } else if (doc.is_object() && (doc.contains("device_id") || doc.contains("device_name"))) {
    out.push_back(&doc);
  }
  return out;
}

// The id to pass to "stats -d", which need not equal the position in the list. The first key
// present decides: if its value is no unsigned number, the position is used and the other keys are
// not tried.
std::uint64_t device_id(const Json& entry, std::size_t position) {
  return gpu_json::unsigned_value(first_present(entry, {"device_id", "deviceId", "id"})).value_or(position);
}

std::uint8_t utilization(const Json& stats) {
  // These readings are rounded, so 41.5 gives 42; the device-level one below would give 41.
  auto util = json_u64_at_pointers(
      stats, {"/device_utilization", "/gpu_utilization", "/utilization", "/tile_level/0/gpu_utilization"});
  if (!util) {
    // The device-level reading is cut toward zero, not rounded.
    const Json* level = gpu_json::at_pointer(stats, "/device_level/gpu_util");
    if (level != nullptr && level->is_number_integer()) {
      util = gpu_json::whole_number(level).value_or(0);  // a negative reading is 0
    } else if (level != nullptr && level->is_number_float()) {
      const double v = level->get<double>();
      // The bounds are tested before the cast, since converting a double outside the target's
      // range is undefined.
      util = v <= 0 ? 0 : v >= 100 ? 100 : static_cast<std::uint64_t>(v);
    }
  }
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(util.value_or(0), 100));
}

GpuDeviceInfo intel_device(const XpuRunner& run, const Json& entry, std::size_t position) {
  GpuDeviceInfo d;
  // Positions past 255 all share index 255, so the index is unique only below that.
  d.index = static_cast<std::uint8_t>(std::min<std::size_t>(position, 255));
  const Json* name = first_present(entry, {"device_name", "deviceName", "name", "pci_device_name"});
  d.name = gpu_json::text_value(name).value_or("Intel GPU");
  d.producer = "Intel";
  d.architecture = gpu_json::text_value(first_present(entry, {"gfx_firmware_version", "device_type"}));
  d.driver_version = gpu_json::text_value(first_present(entry, {"driver_version"}));
  d.pci_bus_id = gpu_json::text_value(first_present(entry, {"pci_bdf_address", "pci_bdf"}));

  const auto id = std::to_string(device_id(entry, position));
  const auto stats_text = run_first(run, {"stats", "-d", id});
  // A null document stands in for missing or malformed stats. Lookups in it find nothing, so
  // utilization and memory in use become 0, temperature and power stay unset, and the total comes
  // from the discovery entry.
  const Json stats = stats_text ? gpu_json::parse(*stats_text).value_or(Json()) : Json();

  d.utilization_pct = utilization(stats);
  d.memory_used_mb = gpu_json::memory_mib(
      json_u64_at_pointers(stats, {"/memory_used", "/gpu_memory_used", "/tile_level/0/gpu_memory_used"})
          .value_or(0));
  // Totals follow the same unit rule as the amounts in use: xpu-smi reports either
  // MiB or bytes, and a byte count taken as MiB would make the GPU look petabytes large.
  if (auto total = json_u64_at_pointers(
          stats, {"/memory_total", "/gpu_memory_total", "/tile_level/0/gpu_memory_total"})) {
    // For example 8192 stays 8192 MiB, and 8589934592 is taken as bytes and also gives 8192.
    d.memory_total_mb = gpu_json::memory_mib(*total);
  } else {
    const Json* size = first_present(entry, {"memory_physical_size_byte", "memory_size"});
    d.memory_total_mb = gpu_json::memory_mib(gpu_json::whole_number(size).value_or(0));
  }
  // Needs both amounts already in MiB, so it has to follow the two conversions above.
  d.memory_utilization_pct = gpu_memory_percent(d.memory_used_mb, d.memory_total_mb);
  if (auto t = json_u64_at_pointers(
          stats, {"/gpu_temperature", "/temperature", "/tile_level/0/gpu_core_temperature"}))
    d.temperature_c = static_cast<std::uint8_t>(std::min<std::uint64_t>(*t, 255));
  if (auto p = json_u64_at_pointers(stats, {"/power", "/gpu_power", "/tile_level/0/power"}))
    d.power_draw_w =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*p, std::numeric_limits<std::uint32_t>::max()));
  return d;
}

}  // namespace

std::optional<GpuHostStatus> probe_xpu_smi_with(const XpuRunner& run) {
  const auto discovery = run_first(run, {"discovery"});
  if (!discovery) return std::nullopt;
  const auto doc = gpu_json::parse(*discovery);
  if (!doc) return std::nullopt;
  const auto entries = discovered_devices(*doc);
  if (entries.empty()) return std::nullopt;
  std::vector<GpuDeviceInfo> devices;
  // The entries point into `doc`, which lives until the function returns. Devices are queried one
  // after another, so the time taken grows with their number.
  for (std::size_t i = 0; i < entries.size(); ++i) devices.push_back(intel_device(run, *entries[i], i));
  return aggregate_gpu_host_status(std::move(devices), std::nullopt, "xpu-smi");
}

std::optional<GpuHostStatus> probe_xpu_smi(const std::string& path, const GpuToolLimits& limits) {
  // Capturing by reference is enough because the runner is used only during this call and is not
  // kept.
  return probe_xpu_smi_with(
      [&](const std::vector<std::string>& args) { return run_tool_output(path, args, limits); });
}

}  // namespace zurera
