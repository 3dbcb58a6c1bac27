/*
 * Locates a GPU tool and captures what it prints. The search path is tried before the fixed
 * locations, whose environment references are expanded through a replaceable lookup, and each
 * failure on the way ends in an absent value instead of an error.
 */
#include "gpu/command.hpp"

#include "gpu/tool_text.hpp"
#include "platform/core/env.hpp"
#include "platform/process/process.hpp"

namespace zurera {

EnvLookup process_env() {
  return [](const std::string& name) { return platform::core::env_var(name.c_str()); };
}

// Inserted values are not scanned again, because `text` has already moved past the reference. A
// closing sign is also consumed when the name is unknown: with A unset, "%A%B%" keeps "%A%" and
// then treats the last "%" as a lone one.
std::string expand_env_refs(std::string_view text, const EnvLookup& env) {
  std::string out;
  for (;;) {
    const auto open = text.find('%');
    if (open == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, open));
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      return out;
    }
    const auto name = std::string(text.substr(open + 1, close - open - 1));
    // An empty name, from "%%", skips the lookup. A variable that is set but empty replaces its
    // reference with nothing.
    if (auto value = name.empty() ? std::nullopt : env(name)) {
      out.append(*value);
    } else {
      out.append("%" + name + "%");
    }
    text.remove_prefix(close + 1);
  }
}

std::optional<std::string> find_tool_with_where(std::string_view name,
                                                const std::vector<std::string>& fixed_locations,
                                                std::string_view path_value, const EnvLookup& env) {
  if (auto found = platform::process::find_on_path(name, path_value)) return found->string();
  for (const auto& location : fixed_locations) {
    auto expanded = expand_env_refs(location, env);
    if (platform::process::names_regular_file(expanded)) return expanded;
  }
  return std::nullopt;
}

std::string tool_path_or_no(const std::optional<std::string>& path) {
  return path ? gpu_text::lossy_utf8(*path) : std::string("no");
}

std::optional<std::string> run_tool_output(const std::string& program, const std::vector<std::string>& args,
                                           const GpuToolLimits& limits) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::RunOptions options;
  options.timeout = limits.timeout;
  options.output_limit = kGpuToolOutputLimit;
  auto run = platform::process::run(argv, options);
  // Output printed before a failing exit or a signal is dropped, so callers do not parse a partial
  // report.
  if (!run || run->exit_code != 0 || run->signaled) return std::nullopt;
  auto text = gpu_text::lossy_utf8(run->out);
  const auto trimmed = gpu_text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` points into the local `text`, hence the copy.
  return std::string(trimmed);
}

}  // namespace zurera
