/*
 * Finds a GPU record by trying sources in order of preference: the vendor tools on a blocking
 * executor, then one GET to an Ollama server, then whatever the mode allows when nothing was
 * found. probe_gpu_host_status runs the tools and hands their answer to
 * gpu_host_status_after_tools, which holds the rest of the rule and can also be entered directly.
 * No state is kept between calls.
 */
#include "gpu/host_probe.hpp"

#include "gpu/ollama.hpp"
#include "gpu/tool_json.hpp"
#include "gpu/vendor_probe.hpp"
#include "platform/runtime/run_blocking.hpp"

namespace zurera {
namespace {

boost::asio::awaitable<std::optional<GpuHostStatus>> ask_ollama(const std::string& base_url,
                                                                const GpuHttpGet& get) {
  const auto url = ollama_info_url(base_url);
  // With nothing before it, the fixed path is all that remains: "" and "///" both give
  // "/api/info".
  if (url.starts_with("/")) co_return std::nullopt;  // an empty base URL names no server
  auto body = co_await get(url);
  if (!body) co_return std::nullopt;
  const auto parsed = gpu_json::parse(*body);
  if (!parsed) co_return std::nullopt;
  co_return parse_ollama_compute_info(*parsed);
}

}  // namespace

GpuHttpGet gpu_http_get(platform::http::Client client) {
  // The client lives in the closure, not in the coroutine frame, so the GpuHttpGet must outlive
  // the awaitable it returns. gpu_host_status_after_tools meets this by holding its own copy while
  // it awaits.
  return [client = std::move(client)](const std::string& url) -> boost::asio::awaitable<Result<std::string>> {
    auto reply = co_await client.get(url);
    if (!reply) co_return fail(reply.error());
    if (!reply->ok()) co_return fail(platform::http::status_text(reply->status));
    co_return std::move(reply->body);
  };
}

// g++ 12 reports a mismatched new/delete on coroutine frames whose promise has its
// own operator new/delete (a known false positive of its coroutine lowering).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::optional<GpuHostStatus>> probe_gpu_tools(GpuVendorRun vendors) {
  auto probe = vendors.probe ? vendors.probe : [] { return probe_gpu_vendors(); };
  co_return co_await platform::runtime::run_blocking(vendors.blocking, probe);
}

boost::asio::awaitable<std::optional<GpuHostStatus>> gpu_host_status_after_tools(
    GpuProbeMode mode, std::optional<GpuHostStatus> from_tools, std::optional<std::string> ollama_base_url,
    GpuHttpGet http_get) {
  if (mode == GpuProbeMode::Off) co_return std::nullopt;
  if (from_tools) co_return from_tools;
  if (ollama_base_url && http_get) {
    // A failed request, a body that is not JSON and a reply without GPUs all end here alike, and
    // the mode then decides.
    if (auto from_ollama = co_await ask_ollama(*ollama_base_url, http_get)) co_return from_ollama;
  }
  if (mode == GpuProbeMode::Force) co_return unavailable_gpu_status();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<GpuHostStatus>> probe_gpu_host_status(
    GpuProbeMode mode, std::optional<std::string> ollama_base_url, GpuHttpGet http_get,
    GpuVendorRun vendors) {
  // Checked here as well as in the second step, because the tools would otherwise already have
  // run.
  if (mode == GpuProbeMode::Off) co_return std::nullopt;
  auto from_tools = co_await probe_gpu_tools(std::move(vendors));
  co_return co_await gpu_host_status_after_tools(mode, std::move(from_tools), std::move(ollama_base_url),
                                                 std::move(http_get));
}
#pragma GCC diagnostic pop

}  // namespace zurera
