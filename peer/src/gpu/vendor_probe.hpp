#pragma once
// Every selected vendor tool in a fixed order, joined into one host record.
#include <optional>

#include "gpu/command.hpp"
#include "gpu/registry.hpp"
#include "p2p_protocol/gpu_records.hpp"

namespace zurera {

// NVIDIA, then AMD (amd-smi, or rocm-smi only when amd-smi has no path), then
// Intel; one answer unchanged, several merged; absent when no tool answered.
// Blocking: the tools run one after another to their end (or their time-out).
std::optional<GpuHostStatus> probe_gpu_vendors(const GpuToolPaths& tools, const GpuToolLimits& limits = {});

// Over the process's tool record (resolved on first use).
std::optional<GpuHostStatus> probe_gpu_vendors();

}  // namespace zurera
