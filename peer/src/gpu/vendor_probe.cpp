/*
 * Asks each vendor's tool that has a path and gathers the answers in the order of asking, which is
 * also the order merge_vendor_gpu_statuses receives them in.
 */
#include "gpu/vendor_probe.hpp"

#include <vector>

#include "gpu/aggregate.hpp"
#include "gpu/amd.hpp"
#include "gpu/intel.hpp"
#include "gpu/nvidia.hpp"

namespace zurera {

std::optional<GpuHostStatus> probe_gpu_vendors(const GpuToolPaths& tools, const GpuToolLimits& limits) {
  std::vector<GpuHostStatus> results;
  const auto keep = [&](std::optional<GpuHostStatus> r) {
    if (r) results.push_back(std::move(*r));
  };
  if (tools.nvidia_smi) keep(probe_nvidia_smi(*tools.nvidia_smi, limits));
  // The choice rests on the path, not on the answer: when amd-smi has a path but its probe yields
  // nothing, rocm-smi is still not tried.
  if (tools.amd_smi) {
    keep(probe_amd_smi(*tools.amd_smi, limits));
  } else if (tools.rocm_smi) {
    keep(probe_rocm_smi(*tools.rocm_smi, limits));
  }
  if (tools.xpu_smi) keep(probe_xpu_smi(*tools.xpu_smi, limits));
  if (results.empty()) return std::nullopt;
  return merge_vendor_gpu_statuses(std::move(results));
}

std::optional<GpuHostStatus> probe_gpu_vendors() {
  return probe_gpu_vendors(gpu_tool_paths());
}

}  // namespace zurera
