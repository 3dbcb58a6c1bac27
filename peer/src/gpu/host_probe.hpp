#pragma once
// The one way the peer learns its own GPU state: the vendor tools, else the
// attached Ollama server's /api/info, as the probe mode asks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "gpu/probe_mode.hpp"
#include "p2p_protocol/gpu_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// One GET through the attached server's HTTP client (its own time-outs apply, no
// headers of ours): the whole body when the status is 2xx, else an error text.
using GpuHttpGet = std::function<boost::asio::awaitable<Result<std::string>>(const std::string& url)>;

// GET through an attached server's HTTP client.
GpuHttpGet gpu_http_get(platform::http::Client client);

// Where and how the vendor tools run. They block until they end (or time out),
// so they run on `blocking` (the runtime's blocking pool), never on a thread of
// the event loop.
struct GpuVendorRun {
  boost::asio::any_io_executor blocking;
  std::function<std::optional<GpuHostStatus>()> probe;  // empty: the process's tools
};

// Off: none, nothing runs. Otherwise the vendor tools' record; failing that, the
// Ollama server's (when a base URL and a client are offered); failing that, none
// (Auto) or the unavailable form (Force).
boost::asio::awaitable<std::optional<GpuHostStatus>> probe_gpu_host_status(
    GpuProbeMode mode, std::optional<std::string> ollama_base_url, GpuHttpGet http_get, GpuVendorRun vendors);

// The vendor tools' record alone (none when no tool answered).
boost::asio::awaitable<std::optional<GpuHostStatus>> probe_gpu_tools(GpuVendorRun vendors);

// The same rule as probe_gpu_host_status for a caller that already ran the
// tools (from_tools is their answer), so that several servers can share one run.
boost::asio::awaitable<std::optional<GpuHostStatus>> gpu_host_status_after_tools(
    GpuProbeMode mode, std::optional<GpuHostStatus> from_tools, std::optional<std::string> ollama_base_url,
    GpuHttpGet http_get);

}  // namespace zurera
