/*
 * Looks for LLM servers at a table of local addresses and reports those that answer, fastest
 * first. scan_llm_servers runs one probe per table entry at the same time; each probe asks its
 * paths in turn and takes the first successful JSON reply. The shape of that reply, or else
 * classify_scanned_server, settles the kind. Failed probes simply leave no entry.
 */
#include "llm_backend/server_scan.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "llm_backend/backend.hpp"
#include "platform/core/case_mapping.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;
using platform::core::ascii_lower;

namespace {

bool text_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The Server header lower-cased when it is visible ASCII (tab, 0x20 to 0x7E).
std::optional<std::string> server_header(const http::Headers& headers) {
  const auto value = headers.get("Server");
  if (!value) return std::nullopt;
  // Bytes above 0x7E fail this test whether char is signed or not: they are either negative or too
  // large.
  const bool visible =
      std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!visible) return std::nullopt;
  return ascii_lower(*value);
}

std::optional<std::string> lower_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return ascii_lower(it->get_ref<const std::string&>());
}

}  // namespace

// ordered_json keeps the keys in the order they are set here, where plain json would sort them.
nlohmann::ordered_json to_json_value(const ScannedLlmServer& server) {
  nlohmann::ordered_json out;
  out["kind"] = server.kind;
  out["url"] = server.url;
  out["model_count"] = server.model_count;
  out["latency_ms"] = server.latency_ms;
  out["healthy"] = server.healthy;
  return out;
}

nlohmann::ordered_json to_json_value(const std::vector<ScannedLlmServer>& servers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& server : servers) out.push_back(to_json_value(server));
  return out;
}

// The first kind of an entry is the fallback when a reply gives no hint, so the order within each
// list matters. The table is built once, and the returned reference stays valid.
const std::vector<ScanCandidate>& default_scan_table() {
  static const std::vector<ScanCandidate> table{
      {"http://127.0.0.1:11434", {"/api/tags"}, {"ollama"}},
      {"http://127.0.0.1:8000", {"/v1/models"}, {"vllm", "tensorrt"}},
      {"http://127.0.0.1:8080", {"/v1/models"}, {"llamacpp", "localai", "tgi"}},
      {"http://127.0.0.1:80", {"/v1/models"}, {"tgi"}},
      {"http://127.0.0.1:1234", {"/v1/models"}, {"lmstudio"}},
  };
  return table;
}

// Hints are tried from the header first, then from the model list, and last comes the first
// expected kind. Both header and body texts are lower-cased before they are compared.
std::string classify_scanned_server(const json& body, const std::vector<std::string>& kinds,
                                    const std::optional<std::string>& header) {
  if (header) {
    if (text_contains(*header, "tgi") || text_contains(*header, "text-generation")) return "tgi";
    // Uvicorn is a general Python web server, so it points to vllm only where the table expects
    // vllm. With port 8080's kinds the same header decides nothing.
    if (text_contains(*header, "uvicorn") && std::ranges::find(kinds, std::string("vllm")) != kinds.end())
      return "vllm";
    if (text_contains(*header, "localai")) return "localai";
  }
  if (const auto data = body.is_object() ? body.find("data") : body.end();
      data != body.end() && data->is_array()) {
    for (const json& item : *data) {
      if (!item.is_object()) continue;
      // The first model with a known hint decides, and its id is tested before its owner.
      if (const auto id = lower_text(item, "id"); id && text_contains(*id, "tensorrt")) return "tensorrt";
      if (const auto owner = lower_text(item, "owned_by")) {
        if (text_contains(*owner, "vllm")) return "vllm";
        if (text_contains(*owner, "localai")) return "localai";
      }
    }
  }
  return kinds.empty() ? std::string("ollama") : kinds.front();
}

asio::awaitable<std::optional<ScannedLlmServer>> probe_scan_candidate(const http::Client& client,
                                                                      const ScanCandidate& candidate,
                                                                      std::chrono::milliseconds timeout) {
  for (const std::string& path : candidate.paths) {
    // The clock and the time-out start afresh for each path, so a failed earlier path does not add
    // to the latency, but a candidate with several paths can take several time-outs.
    const auto started = std::chrono::steady_clock::now();
    http::ClientRequest request;
    request.url = trim_trailing_slashes(candidate.base_url) + path;
    request.timeout = timeout;
    auto reply = co_await client.send(std::move(request));
    if (!reply || !reply->ok()) continue;
    const json body = json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) continue;
    ScannedLlmServer found;
    found.url = candidate.base_url;
    const auto models = body.is_object() ? body.find("models") : body.end();
    // A "models" array settles the kind as ollama, whatever the header or the candidate's kinds
    // say.
    if (models != body.end() && models->is_array()) {
      found.kind = "ollama";
      found.model_count = models->size();
    } else {
      const auto data = body.is_object() ? body.find("data") : body.end();
      // A JSON reply without a "data" array still counts as a found server, with 0 models.
      found.model_count = (data != body.end() && data->is_array()) ? data->size() : 0;
      found.kind = classify_scanned_server(body, candidate.kinds, server_header(reply->headers));
    }
    found.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    co_return found;
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<ScannedLlmServer>> scan_llm_servers(const http::Client& client,
                                                                const std::vector<ScanCandidate>& table,
                                                                std::chrono::milliseconds timeout) {
  // The call inside decltype is never evaluated, so table.front() is harmless for an empty table.
  const auto executor = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(executor, probe_scan_candidate(client, table.front(), timeout),
                                        asio::deferred));
  std::vector<Probe> probes;
  for (const ScanCandidate& candidate : table) {
    // Deferred, so no probe runs until the group is started. Each holds references to client and
    // its table entry, which must therefore live until the wait below ends.
    probes.push_back(
        asio::co_spawn(executor, probe_scan_candidate(client, candidate, timeout), asio::deferred));
  }
  std::vector<ScannedLlmServer> found;
  if (probes.empty()) co_return found;
  [[maybe_unused]] auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(probes))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::set<std::string> urls;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Results stand in table order, not in order of completion. A probe that threw is skipped like
    // one that found nothing, without failing the scan.
    if (errors[i] || !results[i]) continue;
    // When two entries share a URL, the earlier one in the table is kept.
    if (!urls.insert(results[i]->url).second) continue;
    found.push_back(std::move(*results[i]));
  }
  // The sort is stable, so equal latencies keep table order: 5, 3, 5 becomes 3, then the first 5,
  // then the second.
  std::ranges::stable_sort(found, {}, &ScannedLlmServer::latency_ms);
  co_return found;
}

}  // namespace zurera
