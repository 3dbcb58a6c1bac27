// The readers of GPU tool output and of the Ollama compute reply on arbitrary
// bytes. The first byte picks the reader; readers of two outputs take the parts
// before and after the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/amd.hpp"
#include "gpu/intel.hpp"
#include "gpu/nvidia.hpp"
#include "gpu/ollama.hpp"
#include "gpu/tool_json.hpp"
#include "gpu/tool_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zurera;
  if (size == 0) return 0;
  const auto pick = data[0] % 6;
  const std::string text =
      gpu_text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const auto nul = text.find('\0');
  const std::string_view first = std::string_view(text).substr(0, nul);
  const std::string_view second =
      nul == std::string::npos ? std::string_view() : std::string_view(text).substr(nul + 1);
  switch (pick) {
    case 0:
      parse_nvidia_rows(text);
      parse_cuda_version(text);
      break;
    case 1:
      amd_from_json_reports(first, second);
      break;
    case 2:
      amd_from_monitor(text);
      break;
    case 3:
      rocm_from_outputs(first, second);
      break;
    case 4:
      // Discovery from the first part, every statistics command answers the second.
      probe_xpu_smi_with([&](const std::vector<std::string>& args) -> std::optional<std::string> {
        return std::string(args.front() == "discovery" ? first : second);
      });
      break;
    case 5:
      if (auto doc = gpu_json::parse(text)) parse_ollama_compute_info(*doc);
      break;
  }
  return 0;
}
