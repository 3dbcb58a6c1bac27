#pragma once
// Intel GPUs through xpu-smi.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu/command.hpp"
#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

// Source "xpu-smi"; absent when discovery gives no output, no JSON or no device.
std::optional<GpuHostStatus> probe_xpu_smi(const std::string& path, const GpuToolLimits& limits = {});

// The probe over any way of running xpu-smi with arguments (for fuzzers and tests).
using XpuRunner = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;
std::optional<GpuHostStatus> probe_xpu_smi_with(const XpuRunner& run);

}  // namespace zurera
