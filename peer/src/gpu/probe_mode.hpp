#pragma once
// Whether GPU probes run at all, and whether they must always answer (ZURERA_GPU_PROBE).
#include <optional>
#include <string>
#include <string_view>

namespace zurera {

enum class GpuProbeMode {
  Auto,   // probe; nothing found gives no record
  Off,    // never probe
  Force,  // probe; nothing found gives the unavailable form
};

// "Auto", "Off" or "Force".
std::string_view gpu_probe_mode_name(GpuProbeMode mode);

// From the variable's value: "off" and "force" in any letter case (not trimmed);
// anything else, or unset, is Auto.
GpuProbeMode gpu_probe_mode_from(const std::optional<std::string>& value);

// Reads ZURERA_GPU_PROBE now (nothing is cached).
GpuProbeMode gpu_probe_mode();

}  // namespace zurera
