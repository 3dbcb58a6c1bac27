/*
 * Decides which GPU tools this process may use: a vendor selection from the environment narrows
 * the search, and each selected tool is looked up on the search path and in fixed install
 * locations. gpu_tool_paths performs this once and keeps the result, while resolve_gpu_tools does
 * a fresh search with whatever environment and locations it is given.
 */
#include "gpu/registry.hpp"

#include <spdlog/spdlog.h>

#include "gpu/tool_text.hpp"
#include "platform/core/case_mapping.hpp"

namespace zurera {

GpuVendorSelection gpu_vendor_selection(const std::optional<std::string>& value) {
  const GpuVendorSelection all{true, true, true, true};
  if (!value) return all;
  const auto lower = platform::core::unicode_lower(*value);
  // `whole` and the pieces below are views into `lower`, which must outlive them.
  const auto whole = gpu_text::trim(lower);
  if (whole.empty() || whole == "all") return all;
  // Starts with no vendor, so "nvidia,foo" selects NVIDIA alone and "foo" selects none. "all"
  // counts only as the entire value: "amd,all" selects just AMD.
  GpuVendorSelection chosen;
  for (auto piece : gpu_text::pieces(lower)) {
    if (piece == "nvidia") chosen.nvidia = true;
    if (piece == "amd") chosen.amd = true;
    if (piece == "intel") chosen.intel = true;
    if (piece == "apple") chosen.apple = true;
  }
  return chosen;
}

const GpuToolLocations& default_gpu_tool_locations() {
  // The install directories these tools use on Linux.
  static const GpuToolLocations locations{
      {"/usr/bin/nvidia-smi", "/usr/local/bin/nvidia-smi"},
      {"/opt/rocm/bin/amd-smi", "/usr/bin/amd-smi"},
      {"/opt/rocm/bin/rocm-smi", "/usr/bin/rocm-smi"},
      {"/usr/bin/xpu-smi", "/usr/local/bin/xpu-smi"},
  };
  return locations;
}

GpuToolPaths resolve_gpu_tools(const EnvLookup& env, const GpuToolLocations& locations) {
  const auto selection = gpu_vendor_selection(env("ZURERA_GPU_PROBE_VENDORS"));
  const auto path_value = env("PATH").value_or("");
  const auto find = [&](std::string_view name, const std::vector<std::string>& fixed) {
    return find_tool_with_where(name, fixed, path_value, env);
  };
  GpuToolPaths paths;
  if (selection.nvidia) paths.nvidia_smi = find("nvidia-smi", locations.nvidia_smi);
  if (selection.amd) {
    paths.amd_smi = find("amd-smi", locations.amd_smi);
    // rocm-smi is only a substitute; when amd-smi is found it is not searched for, and the log
    // line shows it as not found.
    if (!paths.amd_smi) paths.rocm_smi = find("rocm-smi", locations.rocm_smi);
  }
  if (selection.intel) paths.xpu_smi = find("xpu-smi", locations.xpu_smi);
  spdlog::info("GPU probes: nvidia-smi={} amd-smi={} rocm-smi={} intel={} apple={}",
               tool_path_or_no(paths.nvidia_smi), tool_path_or_no(paths.amd_smi),
               tool_path_or_no(paths.rocm_smi), tool_path_or_no(paths.xpu_smi), "no");
  return paths;
}

const GpuToolPaths& gpu_tool_paths() {
  // A local static is initialized once even when threads race to the first call. Later changes to
  // the environment or newly installed tools are not noticed until the process restarts.
  static const GpuToolPaths paths = resolve_gpu_tools(process_env(), default_gpu_tool_locations());
  return paths;
}

}  // namespace zurera
