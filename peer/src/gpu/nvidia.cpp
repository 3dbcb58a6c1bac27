/*
 * Turns two runs of nvidia-smi into a host record: a CSV query gives one device per row, and the
 * plain status output gives the CUDA version. The query is essential and the status is optional,
 * so a failed second run only leaves the version unset. Columns are read by position, which ties
 * device_from_row to the field order in kNvidiaQueryArg.
 */
#include "gpu/nvidia.hpp"

#include <algorithm>
#include <limits>

#include "gpu/aggregate.hpp"
#include "gpu/classify.hpp"
#include "gpu/tool_text.hpp"

namespace zurera {
namespace {

// Equals the number of fields in kNvidiaQueryArg; adding, removing or moving a field there means
// changing this count and the col[] positions in device_from_row.
constexpr std::size_t kNvidiaColumns = 13;
constexpr std::string_view kCudaMarker = "CUDA Version:";

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Requires at least kNvidiaColumns entries, which parse_nvidia_rows checks first.
// `accepted_before` is the number of rows already taken and serves as the index when the first
// column is unreadable or above 255.
GpuDeviceInfo device_from_row(const std::vector<std::string_view>& col, std::size_t accepted_before) {
  using gpu_text::parse_decimal;
  GpuDeviceInfo d;
  const auto index = parse_decimal(col[0]);
  d.index = index && *index <= 255 ? static_cast<std::uint8_t>(*index)
                                   : static_cast<std::uint8_t>(accepted_before % 256);
  d.name = std::string(col[1]);
  d.pci_bus_id = non_empty(col[2]);
  d.driver_version = non_empty(col[3]);
  const auto util = parse_decimal(col[4]);
  // A value of 150 is capped to 100, but 300 or unreadable text counts as no reading and gives 0.
  d.utilization_pct =
      util && *util <= 255 ? static_cast<std::uint8_t>(std::min<std::uint64_t>(*util, 100)) : 0;
  d.memory_utilization_pct = parse_u8_field(col[5]);
  d.memory_used_mb = parse_decimal(col[6]).value_or(0);
  d.memory_total_mb = parse_decimal(col[7]).value_or(0);
  d.temperature_c = parse_u8_field(col[8]);
  d.power_draw_w = parse_u32_field(col[9]);
  d.power_limit_w = parse_u32_field(col[10]);
  d.fan_speed_pct = parse_u8_field(col[11]);
  if (!col[12].empty()) d.architecture = nvidia_architecture(col[12]);
  d.producer = classify_gpu_vendor(d.name, std::nullopt);
  return d;
}

}  // namespace

std::vector<GpuDeviceInfo> parse_nvidia_rows(std::string_view query_output) {
  std::vector<GpuDeviceInfo> devices;
  for (auto line : gpu_text::lines(query_output)) {
    const auto cols = gpu_text::pieces(line);
    // Skipped lines do not count towards the fallback index. Columns beyond the thirteenth are
    // ignored.
    if (cols.size() < kNvidiaColumns) continue;
    devices.push_back(device_from_row(cols, devices.size()));
  }
  return devices;
}

std::optional<std::string> parse_cuda_version(std::string_view status_output) {
  for (;;) {
    const auto lf = status_output.find('\n');
    // Without a line feed `lf` is npos and substr takes the whole remainder, so an unterminated
    // last line is searched too.
    const auto line = status_output.substr(0, lf);
    if (const auto at = line.find(kCudaMarker); at != std::string_view::npos) {
      const auto rest = gpu_text::trim(line.substr(at + kCudaMarker.size()));
      // The first marker decides: with nothing after it the result is absent, and later lines are
      // not searched.
      if (rest.empty()) return std::nullopt;
      // The rest of the line may hold table borders, so "CUDA Version: 12.4     |" gives "12.4".
      return std::string(gpu_text::first_word(rest));
    }
    if (lf == std::string_view::npos) return std::nullopt;
    status_output.remove_prefix(lf + 1);
  }
}

std::optional<GpuHostStatus> probe_nvidia_smi(const std::string& path, const GpuToolLimits& limits) {
  const auto query = run_tool_output(path, {kNvidiaQueryArg, kNvidiaFormatArg}, limits);
  if (!query) return std::nullopt;
  std::optional<std::string> cuda_version;
  if (const auto status = run_tool_output(path, {}, limits)) cuda_version = parse_cuda_version(*status);
  auto devices = parse_nvidia_rows(*query);
  if (devices.empty()) return std::nullopt;
  return aggregate_gpu_host_status(std::move(devices), std::move(cuda_version), "nvidia-smi");
}

}  // namespace zurera
