/*
 * Reads AMD cards through amd-smi or rocm-smi and turns their output into a host record. Each tool
 * has a probe that runs commands and separate functions that only parse text, so parsing can be
 * exercised without a GPU. For amd-smi the JSON reports come first and the CSV monitor is the
 * fallback; for rocm-smi a status table gives the cards and a memory table fills in their sizes.
 * All three parsers build a device list and hand it to aggregate_gpu_host_status, and they return
 * nothing when no card was found.
 */
#include "gpu/amd.hpp"

#include <algorithm>
#include <limits>

#include "gpu/aggregate.hpp"
#include "gpu/classify.hpp"
#include "gpu/tool_json.hpp"
#include "gpu/tool_text.hpp"
#include "platform/core/case_mapping.hpp"

namespace zurera {
namespace {

using gpu_json::first_present;
using gpu_json::Json;

// Member lists of the reports.
const Json* gpu_list(const Json& document) {
  return gpu_json::array_or_member(document, {"gpus", "gpu_data"});
}
const Json* id_member(const Json& object) {
  // Static and metric entries are identified through the same names, so that their ids can be
  // matched.
  return first_present(object, {"gpu", "gpu_id", "id"});
}

// The device index has eight bits; position 300 becomes 255 instead of wrapping to 44.
std::uint8_t cap_index(std::size_t position) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(position, 255));
}

// Entries without a readable id are passed over, and the first match wins. The result points into
// the metric document, which must stay alive while it is used.
const Json* metric_for(const Json* metrics, std::uint64_t id) {
  if (metrics == nullptr) return nullptr;
  for (const auto& m : *metrics) {
    const auto mid = gpu_json::unsigned_value(id_member(m));
    if (mid && *mid == id) return &m;
  }
  return nullptr;
}

// Takes the identity and memory size from the static entry and the live readings from the metric
// entry with the same id. Missing text fields stay absent, except for the name, which has a
// fallback.
GpuDeviceInfo amd_json_device(const Json& gpu, std::size_t position, const Json* metrics) {
  GpuDeviceInfo d;
  d.index = cap_index(position);
  // Without an id the position stands in for it, so the second static entry looks for metric id 1.
  const auto id = gpu_json::unsigned_value(id_member(gpu)).value_or(position);
  d.name = gpu_json::text_value(first_present(gpu, {"card_series", "card_model", "name", "product_name"}))
               .value_or("AMD GPU");
  const auto gfx = gpu_json::text_value(first_present(gpu, {"gfx_version", "gfx"}));
  // Set outright, so the host's producer does not have to be guessed from the card name.
  d.producer = "AMD";
  d.architecture = amd_architecture(d.name, gfx ? std::optional<std::string_view>(*gfx) : std::nullopt);
  d.driver_version = gpu_json::text_value(first_present(gpu, {"driver_version", "driver"}));
  d.pci_bus_id = gpu_json::text_value(first_present(gpu, {"bdf", "pci_bdf"}));
  d.memory_total_mb = gpu_json::memory_mib(
      gpu_json::unsigned_value(first_present(gpu, {"/memory/total/vram", "/vram/total", "vram_total"}))
          .value_or(0));
  // Without a matching entry the live fields keep their initial values, and the card is still
  // listed.
  if (const Json* m = metric_for(metrics, id)) {
    d.memory_used_mb = gpu_json::memory_mib(
        gpu_json::unsigned_value(first_present(*m, {"/memory/used/vram", "/vram/used", "vram_used"}))
            .value_or(0));
    const auto util =
        gpu_json::unsigned_value(first_present(*m, {"/utilization/gfx", "gpu_utilization", "gfx_activity"}));
    // A missing reading counts as 0 and anything above 100 is cut, so the narrowing cast cannot
    // wrap.
    d.utilization_pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(util.value_or(0), 100));
    if (auto t = gpu_json::unsigned_value(
            first_present(*m, {"/temperature/hotspot", "/temperature/edge", "temperature"})))
      d.temperature_c = static_cast<std::uint8_t>(std::min<std::uint64_t>(*t, 255));
    if (auto p = gpu_json::rounded_number(first_present(*m, {"/power/average", "power"}),
                                          std::numeric_limits<std::uint32_t>::max()))
      d.power_draw_w = static_cast<std::uint32_t>(*p);
  }
  // Has to follow both memory reads. An unknown total is 0 and leaves the percentage absent.
  d.memory_utilization_pct = gpu_memory_percent(d.memory_used_mb, d.memory_total_mb);
  return d;
}

// Piece 1 without its leading "card" words, trimmed.
std::string_view card_id(std::string_view piece) {
  while (piece.starts_with("card")) piece.remove_prefix(4);
  // "card0" gives "0"; a bare "card" gives empty text, which the status parser skips.
  return gpu_text::trim(piece);
}

}  // namespace

std::optional<GpuHostStatus> amd_from_json_reports(std::string_view static_text,
                                                   std::string_view metric_text) {
  const auto static_doc = gpu_json::parse(static_text);
  // The static report decides which cards exist, so nothing can be built without it.
  if (!static_doc) return std::nullopt;
  // The metric report is optional: empty or unreadable text still gives devices, only without live
  // readings.
  const auto metric_doc = metric_text.empty() ? std::optional<Json>() : gpu_json::parse(metric_text);
  const Json* gpus = gpu_list(*static_doc);
  if (gpus == nullptr || gpus->empty()) return std::nullopt;
  const Json* metrics = metric_doc ? gpu_list(*metric_doc) : nullptr;
  std::vector<GpuDeviceInfo> devices;
  // The devices are built while both documents are alive, since gpus and metrics point into them.
  for (std::size_t p = 0; p < gpus->size(); ++p) devices.push_back(amd_json_device((*gpus)[p], p, metrics));
  return aggregate_gpu_host_status(std::move(devices), std::nullopt, "amd-smi");
}

// Reads columns by position: card, power, utilization, temperature, then used and total memory
// when present. A change to the monitor flags in probe_amd_smi therefore has to be matched here.
std::optional<GpuHostStatus> amd_from_monitor(std::string_view monitor_text) {
  std::vector<GpuDeviceInfo> devices;
  const auto all_lines = gpu_text::lines(monitor_text);
  for (std::size_t n = 0; n < all_lines.size(); ++n) {
    const auto line = all_lines[n];
    if (line.size() >= 4 && (line.starts_with("gpu,") || line.starts_with("GPU,"))) continue;
    const auto p = gpu_text::pieces(line);
    // Blank or short lines are skipped, as the four columns read without a check must exist.
    if (p.size() < 4) continue;
    GpuDeviceInfo d;
    d.index = cap_index(n);
    d.name = "AMD GPU " + std::string(p[0]);
    d.producer = "AMD";
    d.architecture = amd_architecture(d.name, std::nullopt);
    d.power_draw_w = parse_u32_field(p[1]);
    // An unreadable utilization becomes 0, while power and temperature can stay absent and so keep
    // out of the host's sum and mean.
    d.utilization_pct = parse_u8_field(p[2]).value_or(0);
    d.temperature_c = parse_u8_field(p[3]);
    if (p.size() > 4) d.memory_used_mb = gpu_text::parse_decimal(p[4]).value_or(0);
    if (p.size() > 5) d.memory_total_mb = gpu_text::parse_decimal(p[5]).value_or(0);
    // With 1024 used of 16384 this gives 102400 / 16384 = 6.
    d.memory_utilization_pct = gpu_memory_percent(d.memory_used_mb, d.memory_total_mb);
    devices.push_back(std::move(d));
  }
  if (devices.empty()) return std::nullopt;
  return aggregate_gpu_host_status(std::move(devices), std::nullopt, "amd-smi");
}

std::optional<GpuHostStatus> probe_amd_smi(const std::string& path, const GpuToolLimits& limits) {
  if (const auto static_text = run_tool_output(path, {"static", "--json"}, limits)) {
    // A failed metric command becomes empty text, so the static data is still used.
    const auto metric_text = run_tool_output(path, {"metric", "--json"}, limits).value_or("");
    if (auto host = amd_from_json_reports(*static_text, metric_text)) return host;
  }
  // Reached when the static command fails or its report yields no cards.
  const auto monitor = run_tool_output(path, {"monitor", "-putmv", "--csv"}, limits);
  if (!monitor) return std::nullopt;
  return amd_from_monitor(*monitor);
}

// Parses the status rows into devices first, then lets the memory rows update them. Without memory
// text the devices keep what the status gave.
std::optional<GpuHostStatus> rocm_from_outputs(std::string_view status_text,
                                               std::optional<std::string_view> memory_text) {
  std::vector<GpuDeviceInfo> devices;
  const auto status_lines = gpu_text::lines(status_text);
  for (std::size_t j = 0; j < status_lines.size(); ++j) {
    const auto line = status_lines[j];
    if (line.size() >= 5 && line.starts_with("card,")) continue;
    if (platform::core::equals_ignore_ascii_case(line, "card, gpu use (%),")) continue;
    const auto p = gpu_text::pieces(line);
    if (p.size() < 2) continue;
    // rocm-smi's CSV header starts with "device": a header, not a card.
    if (platform::core::equals_ignore_ascii_case(p[0], "device")) continue;
    const auto id = card_id(p[0]);
    // Drops rows whose first column holds nothing after the "card" prefix.
    if (id.empty() || platform::core::equals_ignore_ascii_case(id, "card")) continue;
    GpuDeviceInfo d;
    d.index = cap_index(j);
    // The product name is the sixth column; shorter rows get a name made from the card number.
    d.name = p.size() >= 6 ? std::string(p[5]) : "AMD GPU " + std::string(id);
    d.producer = "AMD";
    d.architecture = amd_architecture(d.name, std::nullopt);
    d.utilization_pct = parse_u8_field(p[1]).value_or(0);
    // Provisional: a matching memory row below replaces it with a value computed from the sizes.
    if (p.size() >= 3) d.memory_utilization_pct = parse_u8_field(p[2]);
    if (p.size() >= 4) d.temperature_c = parse_u8_field(p[3]);
    if (p.size() >= 5) d.power_draw_w = parse_u32_field(p[4]);
    devices.push_back(std::move(d));
  }
  if (devices.empty()) return std::nullopt;
  if (memory_text) {
    for (auto line : gpu_text::lines(*memory_text)) {
      if (line.size() >= 5 && line.starts_with("card,")) continue;
      const auto p = gpu_text::pieces(line);
      if (p.size() < 4) continue;
      const auto n = gpu_text::parse_decimal(card_id(p[0]));
      const auto used = gpu_text::parse_decimal(p[2]);
      const auto total = gpu_text::parse_decimal(p[3]);
      // The card number serves as a position in devices, so the bound check must come before the
      // access below. A row with an unreadable number is skipped whole, leaving no half-updated
      // device.
      if (!n || !used || !total || *n >= devices.size()) continue;
      auto& d = devices[static_cast<std::size_t>(*n)];
      // Bytes to MiB by dropping 20 bits: 8589934592 becomes 8192.
      d.memory_used_mb = *used >> 20;
      d.memory_total_mb = *total >> 20;
      // A total of 0 gives 0 here, not an absent value.
      d.memory_utilization_pct = gpu_memory_percent(d.memory_used_mb, d.memory_total_mb).value_or(0);
    }
  }
  return aggregate_gpu_host_status(std::move(devices), std::nullopt, "rocm-smi");
}

// Parses the status text twice: once alone to see whether it holds a card, then again together
// with the memory text for the final record.
std::optional<GpuHostStatus> probe_rocm_smi(const std::string& path, const GpuToolLimits& limits) {
  const auto status = run_tool_output(
      path, {"--showproductname", "--showuse", "--showmemuse", "--showtemp", "--showpower", "--csv"}, limits);
  if (!status) return std::nullopt;
  // The memory command runs only when the status output holds a card row.
  if (!rocm_from_outputs(*status, std::nullopt)) return std::nullopt;
  const auto memory = run_tool_output(path, {"--showmeminfo", "vram", "--csv"}, limits);
  // If the memory command fails, the record is built from the status alone. The view refers to
  // memory, which outlives the call.
  return rocm_from_outputs(*status, memory ? std::optional<std::string_view>(*memory) : std::nullopt);
}

}  // namespace zurera
