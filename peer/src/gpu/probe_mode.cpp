/*
 * Maps the probe mode to and from text and reads it from the process environment on each call, so
 * a caller needing one consistent mode should keep the result.
 */
#include "gpu/probe_mode.hpp"

#include "gpu/command.hpp"
#include "gpu/tool_text.hpp"
#include "platform/core/case_mapping.hpp"

namespace zurera {

std::string_view gpu_probe_mode_name(GpuProbeMode mode) {
  switch (mode) {
    case GpuProbeMode::Off:
      return "Off";
    case GpuProbeMode::Force:
      return "Force";
    case GpuProbeMode::Auto:
      // Leaves the switch so that the final return also covers a value outside the enumerators.
      break;
  }
  return "Auto";
}

GpuProbeMode gpu_probe_mode_from(const std::optional<std::string>& value) {
  if (!value) return GpuProbeMode::Auto;
  const auto lower = platform::core::unicode_lower(*value);
  if (lower == "off") return GpuProbeMode::Off;
  if (lower == "force") return GpuProbeMode::Force;
  return GpuProbeMode::Auto;
}

GpuProbeMode gpu_probe_mode() {
  return gpu_probe_mode_from(process_env()("ZURERA_GPU_PROBE"));
}

}  // namespace zurera
