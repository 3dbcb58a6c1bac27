#pragma once
// AMD GPUs through amd-smi (JSON reports, else its CSV monitor) or the older rocm-smi.
#include <optional>
#include <string>
#include <string_view>

#include "gpu/command.hpp"
#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

// Source "amd-smi"; absent when neither the JSON reports nor the monitor give a GPU.
std::optional<GpuHostStatus> probe_amd_smi(const std::string& path, const GpuToolLimits& limits = {});
// Source "rocm-smi"; absent when the status command gives no card row.
std::optional<GpuHostStatus> probe_rocm_smi(const std::string& path, const GpuToolLimits& limits = {});

// The text-reading steps (for fuzzers and tests).
std::optional<GpuHostStatus> amd_from_json_reports(std::string_view static_text,
                                                   std::string_view metric_text);
std::optional<GpuHostStatus> amd_from_monitor(std::string_view monitor_text);
std::optional<GpuHostStatus> rocm_from_outputs(std::string_view status_text,
                                               std::optional<std::string_view> memory_text);

}  // namespace zurera
