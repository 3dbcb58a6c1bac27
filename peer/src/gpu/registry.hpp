#pragma once
// Which GPU tools this machine has, resolved once per process.
#include <optional>
#include <string>
#include <vector>

#include "gpu/command.hpp"

namespace zurera {

// Vendors whose tools are looked up (ZURERA_GPU_PROBE_VENDORS).
struct GpuVendorSelection {
  bool nvidia = false;
  bool amd = false;
  bool intel = false;
  bool apple = false;  // accepted, selects no tool
  bool operator==(const GpuVendorSelection&) const = default;
};

// Unset, blank or "all": every vendor; otherwise the comma-separated vendor words
// (case-insensitive, trimmed); unknown words, "all" among them, select nothing.
GpuVendorSelection gpu_vendor_selection(const std::optional<std::string>& value);

struct GpuToolPaths {
  std::optional<std::string> nvidia_smi;
  std::optional<std::string> amd_smi;
  std::optional<std::string> rocm_smi;  // only when amd-smi is not found
  std::optional<std::string> xpu_smi;
  std::optional<std::string> intel_gpu_top;  // never filled
  bool operator==(const GpuToolPaths&) const = default;
};

// Install locations tried after the search path, per tool.
struct GpuToolLocations {
  std::vector<std::string> nvidia_smi;
  std::vector<std::string> amd_smi;
  std::vector<std::string> rocm_smi;
  std::vector<std::string> xpu_smi;
};
const GpuToolLocations& default_gpu_tool_locations();

// Looks the selected tools up (PATH from `env`, then the fixed locations) and logs
// "GPU probes: ..." once.
GpuToolPaths resolve_gpu_tools(const EnvLookup& env, const GpuToolLocations& locations);

// The process's tool record: resolved from the process environment by the first
// caller; every later caller gets the same record.
const GpuToolPaths& gpu_tool_paths();

}  // namespace zurera
