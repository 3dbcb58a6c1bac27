#pragma once
// Finding a GPU tool on this machine and running it for its standard output.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zurera {

// How long one tool run may take before its process group is killed; the probe
// then treats the tool as silent.
inline constexpr std::chrono::milliseconds kGpuToolTimeout{10'000};
// Standard output kept from one tool run.
inline constexpr std::size_t kGpuToolOutputLimit = 4 * 1024 * 1024;

struct GpuToolLimits {
  std::chrono::milliseconds timeout = kGpuToolTimeout;
};

// Reads one environment variable; absent when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// "%NAME%" references replaced by the variable's value; unknown names, a lone "%"
// and "%%" stay as they stood.
std::string expand_env_refs(std::string_view text, const EnvLookup& env);

// The tool by name on the search path (`path_value`, as PATH holds it), else the
// first fixed location (after expanding its references) that names an existing file.
std::optional<std::string> find_tool_with_where(std::string_view name,
                                                const std::vector<std::string>& fixed_locations,
                                                std::string_view path_value, const EnvLookup& env);

// The path as text, or "no".
std::string tool_path_or_no(const std::optional<std::string>& path);

// Runs the tool without a shell (stdin empty, output captured, bounded in time);
// its standard output as lossy UTF-8, trimmed. Absent when it cannot be started,
// runs out of time, exits non-zero or prints only white space.
std::optional<std::string> run_tool_output(const std::string& program, const std::vector<std::string>& args,
                                           const GpuToolLimits& limits = {});

}  // namespace zurera
