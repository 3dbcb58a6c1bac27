/*
 * Builds the address of an Ollama server's info report and turns the parsed reply into a host
 * record. Each list entry becomes one device, with memory in use derived from the total and free
 * byte counts. The result is all or nothing: one entry without a usable total discards the devices
 * already collected.
 */
#include "gpu/ollama.hpp"

#include <algorithm>

#include "gpu/aggregate.hpp"
#include "gpu/classify.hpp"
#include "gpu/tool_json.hpp"

namespace zurera {

std::string ollama_info_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/api/info";
}

std::optional<GpuHostStatus> parse_ollama_compute_info(const nlohmann::json& body) {
  const auto* list = gpu_json::at_pointer(body, "/compute/supported_gpus");
  // The second path is tried only when the first does not exist; an empty list at the first path
  // ends the parse.
  if (list == nullptr) list = gpu_json::at_pointer(body, "/supported_gpus");
  if (list == nullptr || !list->is_array() || list->empty()) return std::nullopt;

  std::vector<GpuDeviceInfo> devices;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& entry = (*list)[i];
    const auto total_value = gpu_json::whole_number(gpu_json::lookup(entry, "total_memory"));
    if (!total_value) return std::nullopt;
    const auto total = *total_value;
    const auto free_value = gpu_json::whole_number(gpu_json::lookup(entry, "free_memory"));
    // Total 8 GiB with 6 GiB free gives 2 GiB used. A missing free amount, or one above the total,
    // gives 0, which keeps the unsigned subtraction from wrapping.
    const std::uint64_t used = free_value && *free_value <= total ? total - *free_value : 0;
    const auto percent = gpu_memory_percent(used, total);

    GpuDeviceInfo d;
    d.index = static_cast<std::uint8_t>(std::min<std::size_t>(i, 255));
    d.name = gpu_json::text_value(gpu_json::lookup(entry, "name")).value_or("GPU");
    const auto hint = gpu_json::text_value(gpu_json::lookup(entry, "runner"));
    d.producer = classify_gpu_vendor(d.name, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
    const auto compute = gpu_json::text_value(gpu_json::lookup(entry, "compute"));
    if (compute && !compute->empty()) d.architecture = nvidia_architecture(*compute);
    d.driver_version = gpu_json::text_value(gpu_json::lookup(entry, "driver"));
    d.pci_bus_id = gpu_json::text_value(gpu_json::lookup(entry, "gpu_id"));
    // No load figure is read from the entry, so the share of memory in use fills this field as
    // well.
    d.utilization_pct = percent.value_or(0);
    d.memory_utilization_pct = percent;
    // Bytes to MiB, cutting any fraction; the percentage was computed earlier from the exact byte
    // counts.
    d.memory_used_mb = used >> 20;
    d.memory_total_mb = total >> 20;
    devices.push_back(std::move(d));
  }
  return aggregate_gpu_host_status(std::move(devices), std::nullopt, "ollama");
}

}  // namespace zurera
