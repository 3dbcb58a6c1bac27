// Tool lookup, the tool runner and the once-per-process tool record.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "gpu/command.hpp"
#include "gpu/registry.hpp"
#include "peer/tests/fakes/fake_gpu_tools.hpp"
#include "platform/core/test_support/captured_log.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;

// The map is moved into the returned closure, so the lookup owns its data and doesn't read the
// process environment. A name missing from the map gives nullopt, which keeps an unset variable
// distinct from one set to empty text.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(GpuTools, ExpandsEnvironmentReferences) {
  const auto env = env_of({{"SystemRoot", "C:\\Windows"}, {"A", "x"}});
  EXPECT_EQ(expand_env_refs("%SystemRoot%\\System32\\nvidia-smi.exe", env),
            "C:\\Windows\\System32\\nvidia-smi.exe");
  // An unset variable leaves its reference in place, percent signs included, instead of turning
  // into empty text.
  EXPECT_EQ(expand_env_refs("%Missing%\\tool", env), "%Missing%\\tool");
  EXPECT_EQ(expand_env_refs("100%", env), "100%");
  EXPECT_EQ(expand_env_refs("a%%b", env), "a%%b");
  // Scanning goes on right after each closing percent sign: the first two references give "xx",
  // "-" is copied, and the last "%A" has no closing sign, so it stays.
  EXPECT_EQ(expand_env_refs("%A%%A%-%A", env), "xx-%A");
}

TEST(GpuTools, VendorSelection) {
  // The flags stand in the order NVIDIA, AMD, Intel, Apple, as the single-vendor cases below show.
  const GpuVendorSelection all{true, true, true, true}, none{};
  // Unset, empty and blank values mean every vendor, and so does "all" standing alone, in upper or
  // lower case. Inside a list "all" is no vendor name and is skipped, so "nvidia,all" selects
  // NVIDIA only. Empty entries, as in ",amd,,", are skipped too.
  const std::pair<std::optional<std::string>, GpuVendorSelection> cases[] = {
      {std::nullopt, all},
      {"", all},
      {"  ", all},
      {"ALL", all},
      {" all ", all},
      {"NVIDIA, Intel", {true, false, true, false}},
      {"nvidia,all", {true, false, false, false}},
      {"none", none},
      {"apple", {false, false, false, true}},
      {",amd,,", {false, true, false, false}},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(gpu_vendor_selection(value), expected) << value.value_or("<unset>");
}

TEST(GpuTools, ResolvesToolsOnThePathAndLogsOnce) {
  fakes::FakeGpuTools fake({}, {"nvidia-smi", "amd-smi", "rocm-smi", "xpu-smi"});
  test::TempDir other;
  // The first directory holds no tools, so the search has to go on to the second one.
  const auto path = other.path().string() + ":" + fake.bin_dir().string();
  const GpuToolLocations no_fixed{};
  {
    CapturedLog log;
    const auto tools = resolve_gpu_tools(env_of({{"PATH", path}}), no_fixed);
    EXPECT_EQ(tools.nvidia_smi, fake.tool("nvidia-smi"));
    EXPECT_EQ(tools.amd_smi, fake.tool("amd-smi"));
    EXPECT_EQ(tools.rocm_smi, std::nullopt);  // amd-smi wins
    EXPECT_EQ(tools.xpu_smi, fake.tool("xpu-smi"));
    EXPECT_EQ(tools.intel_gpu_top, std::nullopt);
    // Comparing the whole captured text also proves that one resolve writes exactly one line. The
    // intel entry shows the xpu-smi path here.
    EXPECT_EQ(log.text(), "GPU probes: nvidia-smi=" + fake.tool("nvidia-smi") +
                              " amd-smi=" + fake.tool("amd-smi") +
                              " rocm-smi=no intel=" + fake.tool("xpu-smi") + " apple=no\n");
  }
  {
    CapturedLog log;
    // The tools are still on the path, but a deselected vendor is reported as "no", the same as a
    // tool that isn't found.
    const auto tools =
        resolve_gpu_tools(env_of({{"PATH", path}, {"ZURERA_GPU_PROBE_VENDORS", "none"}}), no_fixed);
    EXPECT_EQ(tools, GpuToolPaths{});
    EXPECT_EQ(log.text(), "GPU probes: nvidia-smi=no amd-smi=no rocm-smi=no intel=no apple=no\n");
  }
  // Only rocm-smi installed: found; fixed locations are tried after the path,
  // with their references expanded.
  std::filesystem::remove(fake.bin_dir() / "amd-smi");
  GpuToolLocations fixed;
  // The first candidate names an unset variable and leads nowhere, so the second has to be tried;
  // it expands to the fake's directory.
  fixed.nvidia_smi = {"%NOPE%/nvidia-smi", "%TOOLS%/nvidia-smi"};
  const auto tools =
      resolve_gpu_tools(env_of({{"PATH", other.path().string()}, {"TOOLS", fake.bin_dir().string()}}), fixed);
  EXPECT_EQ(tools.nvidia_smi, fake.tool("nvidia-smi"));
  EXPECT_EQ(tools.rocm_smi, std::nullopt);  // not on that path, no fixed location
  // With amd-smi deleted above, the same path now yields rocm-smi, which was passed over in the
  // first block.
  EXPECT_EQ(
      resolve_gpu_tools(env_of({{"PATH", path}, {"ZURERA_GPU_PROBE_VENDORS", "amd"}}), no_fixed).rocm_smi,
      fake.tool("rocm-smi"));
}

TEST(GpuTools, RunnerKeepsOnlyCleanSuccessfulOutput) {
  fakes::FakeGpuTools fake({}, {"nvidia-smi"});
  const auto tool = fake.tool("nvidia-smi");
  fake.set_output("nvidia-smi", "status", "\n  Driver Version: 1  \r\n\n");
  // White space is trimmed at both ends only, "\r" included; the blanks inside the text stay.
  EXPECT_EQ(run_tool_output(tool, {}), "Driver Version: 1");

  fake.set_output("nvidia-smi", "status", "valid answer\n");
  fake.set_exit("nvidia-smi", "status", 1);
  EXPECT_EQ(run_tool_output(tool, {}), std::nullopt);  // non-zero exit whatever it printed

  // Without removing the exit code set above, the next nullopt would come from the failed exit and
  // prove nothing about blank output.
  fake.remove("nvidia-smi", "status", ".exit");
  fake.set_output("nvidia-smi", "status", " \n\t\n");
  EXPECT_EQ(run_tool_output(tool, {}), std::nullopt);  // only white space

  fake.set_output("nvidia-smi", "status", "GPU \xff\xc3 ok");
  // Neither byte is valid UTF-8 here: 0xff never occurs in it, and 0xc3 needs a continuation byte
  // but is followed by a space. Each becomes its own U+FFFD (EF BF BD), so the result is valid
  // text.
  EXPECT_EQ(run_tool_output(tool, {}), "GPU \xEF\xBF\xBD\xEF\xBF\xBD ok");

  EXPECT_EQ(run_tool_output(tool, {"--unknown"}), std::nullopt);  // the fake fails
  EXPECT_EQ(run_tool_output(fake.bin_dir() / "missing", {}), std::nullopt);

  fake.set_hang("nvidia-smi", "status");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_tool_output(tool, {}, GpuToolLimits{200ms}), std::nullopt);
  // The bound is far wider than the 200 ms limit, so a busy machine doesn't fail the test; it
  // checks that the call comes back, not how exactly it keeps time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace zurera
