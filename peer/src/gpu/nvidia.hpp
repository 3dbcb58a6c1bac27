#pragma once
// NVIDIA GPUs through nvidia-smi.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/command.hpp"
#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

inline constexpr const char* kNvidiaQueryArg =
    "--query-gpu=index,name,pci.bus_id,driver_version,utilization.gpu,utilization.memory,memory.used,memory."
    "total,"
    "temperature.gpu,power.draw,power.limit,fan.speed,compute_cap";
inline constexpr const char* kNvidiaFormatArg = "--format=csv,noheader,nounits";

// Host record from the query rows and the CUDA version of the status output;
// absent when the query fails or yields no row. Source "nvidia-smi".
std::optional<GpuHostStatus> probe_nvidia_smi(const std::string& path, const GpuToolLimits& limits = {});

// The parts of the probe that read text (exposed for the fuzzer and tests).
std::vector<GpuDeviceInfo> parse_nvidia_rows(std::string_view query_output);
std::optional<std::string> parse_cuda_version(std::string_view status_output);

}  // namespace zurera
