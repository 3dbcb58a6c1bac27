#pragma once
// Vendor and architecture words of a GPU, and the numeric fields of tool output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zurera {

// "NVIDIA", "AMD", "Intel" or "Apple" from a device name (case-insensitive) and an
// optional runtime hint such as an Ollama runner name ("cuda", "rocm"); absent when
// no vendor word is found. Apple's chip names (M1 to M4) count only as whole words,
// so a workstation model such as "Quadro M2000" is not taken for an Apple chip.
std::optional<std::string> classify_gpu_vendor(std::string_view name, std::optional<std::string_view> hint);

// Architecture of an AMD device from its gfx target ("gfx1100"), else from its
// marketing name; absent when the name says nothing.
std::optional<std::string> amd_architecture(std::string_view name,
                                            std::optional<std::string_view> gfx_target);

// Architecture of an NVIDIA device from its compute capability ("8.9").
std::string nvidia_architecture(std::string_view compute_capability);

// One numeric field of tool output: trimmed; empty, "N/A" and "[N/A]" (any case) are
// absent; otherwise an unsigned decimal with an optional "+" within 0..255.
std::optional<std::uint8_t> parse_u8_field(std::string_view text);
// The same within 0..4294967295, for watt readings: a decimal fraction ("35.27") is
// accepted and rounded to the nearest whole number, halves away from zero.
std::optional<std::uint32_t> parse_u32_field(std::string_view text);

}  // namespace zurera
