#include "llm_backend/model_listing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gpu/host_probe.hpp"
#include "llm_backend/backend_requests.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

namespace http = platform::http;
using nlohmann::json;

namespace {

// GET with the listing bound; a reply of status 2xx stamps the server's
// answer clock (an error status is no answer of the server's models).
boost::asio::awaitable<http::NetResult<http::ClientResponse>> get_reply(
    const http::Client& client, std::string url, const std::optional<std::string>* api_key,
    AnswerClock& answers) {
  http::ClientRequest request;
  request.url = std::move(url);
  if (api_key) apply_bearer_auth(request.headers, *api_key);
  request.timeout = bounded_timeout(client, kListingRequestTimeout);
  auto reply = co_await client.send(std::move(request));
  if (reply && reply->ok()) answers.stamp();
  co_return reply;
}

std::vector<json> models_array(const Result<json>& reply) {
  if (!reply || !reply->is_object()) return {};
  const auto it = reply->find("models");
  if (it == reply->end() || !it->is_array()) return {};
  return std::vector<json>(it->begin(), it->end());
}

// A reply's body as JSON, parsed once (a failure without a reply).
Result<json> body_of(const http::NetResult<http::ClientResponse>& reply) {
  if (!reply) return fail("no reply");
  return reply->json();
}

// Whether a reply of status 2xx brought a list of models ({"models": [...]}).
bool listed_models(const http::NetResult<http::ClientResponse>& reply, const Result<json>& body) {
  if (!reply || !reply->ok() || !body || !body->is_object()) return false;
  const auto it = body->find("models");
  return it != body->end() && it->is_array();
}

// "GET /api/ps got no reply: …", "… answered 503 Service Unavailable", "… answered no model list".
std::string listing_trouble(std::string_view request, const http::NetResult<http::ClientResponse>& reply) {
  if (!reply) return std::string(request) + " got no reply: " + std::string(reply.error());
  if (!reply->ok()) return std::string(request) + " answered " + http::status_text(reply->status);
  return std::string(request) + " answered no model list";
}

json not_loaded_status(const char* processor) {
  return json{{"loaded", false}, {"processor", processor}, {"cpu_pct", 0}, {"gpu_pct", 0}};
}

boost::asio::awaitable<ModelListing> list_ollama(const OllamaBackend& b, ShowInfoCache& cache,
                                                 const HostGpuFindings* gpu, AnswerClock& answers) {
  const std::string base = trim_trailing_slashes(b.base_url);
  auto tags_reply = co_await get_reply(b.client, base + "/api/tags", nullptr, answers);
  if (!tags_reply) {
    // A server that does not answer lists nothing; it is not asked for its
    // loaded models or its GPUs either, each of which would wait as long again.
    ModelListing silent;
    silent.no_answer = std::string(tags_reply.error());
    if (gpu) silent.gpu_status = co_await host_gpu_status(*gpu, std::nullopt, std::nullopt);
    co_return silent;
  }
  const Result<json> tags_body = body_of(tags_reply);
  const std::vector<json> tags = models_array(tags_body);
  std::optional<std::string> trouble;
  if (!listed_models(tags_reply, tags_body)) trouble = listing_trouble("GET /api/tags", tags_reply);
  auto ps_reply = co_await get_reply(b.client, base + "/api/ps", nullptr, answers);
  const Result<json> ps_body = body_of(ps_reply);
  const bool load_states_known = listed_models(ps_reply, ps_body);
  if (!load_states_known && !trouble) trouble = listing_trouble("GET /api/ps", ps_reply);
  std::map<std::string, json> loaded;
  for (const json& p : models_array(ps_body)) {
    if (!p.is_object()) continue;
    const auto key = p.find(p.contains("name") ? "name" : "model");
    if (key != p.end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
      loaded[key->get<std::string>()] = p;
    }
  }
  for (const json& m : tags) {
    const std::string* name = json_text_member(m, "name");
    if (!name || cache.contains(*name)) continue;
    if (auto show = co_await show_model(b.client, base, *name)) cache.emplace(*name, std::move(*show));
  }
  ModelListing listing;
  listing.entries = annotate_model_entries(tags, loaded, cache);
  for (const json& e : listing.entries) listing.model_names.push_back(e["name"].get<std::string>());
  listing.trouble = std::move(trouble);
  listing.load_states_unknown = !load_states_known;
  if (gpu) listing.gpu_status = co_await host_gpu_status(*gpu, base, b.client);
  co_return listing;
}

boost::asio::awaitable<Result<ModelListing>> list_openai(const OpenAiCompatibleBackend& b,
                                                         const HostGpuFindings* gpu, AnswerClock& answers) {
  auto answered = co_await get_reply(b.client, b.base_url + "/v1/models", &b.api_key, answers);
  if (!answered) {
    ModelListing silent;  // a server that does not answer lists nothing
    silent.no_answer = std::string(answered.error());
    co_return silent;
  }
  auto reply = answered->json();
  if (!reply) co_return fail(reply.error());
  ModelListing listing;
  if (!answered->ok()) listing.trouble = "GET /v1/models answered " + http::status_text(answered->status);
  const auto data = reply->is_object() ? reply->find("data") : reply->end();
  if (reply->is_object() && data != reply->end() && data->is_array()) {
    for (const json& item : *data) {
      const std::string* id = json_text_member(item, "id");
      if (!id || id->empty()) continue;
      const auto status = item.find("_status");
      listing.model_names.push_back(*id);
      listing.entries.push_back(
          json{{"name", *id},
               {"model", *id},
               {"_status", status != item.end() ? *status : not_loaded_status("unknown")}});
    }
  }
  if (gpu) listing.gpu_status = co_await host_gpu_status(*gpu, std::nullopt, b.client);
  co_return listing;
}

boost::asio::awaitable<ModelListing> list_custom(const CustomBackend& b, const HostGpuFindings* gpu) {
  ModelListing listing;
  for (const CustomModelEntry& model : b.models) {
    const std::string id(platform::core::trim_unicode(model.id));
    if (id.empty()) continue;
    json status{{"loaded", true}, {"processor", "remote"}};
    if (model.toolCalling) status["tool_calling"] = *model.toolCalling;
    if (model.vision) status["vision"] = *model.vision;
    if (model.maxInputTokens) status["max_input_tokens"] = *model.maxInputTokens;
    if (model.maxOutputTokens) status["max_output_tokens"] = *model.maxOutputTokens;
    listing.model_names.push_back(id);
    listing.entries.push_back(json{{"name", id},
                                   {"model", id},
                                   {"details", json{{"display_name", custom_model_name(model)}}},
                                   {"_status", std::move(status)}});
  }
  if (gpu) listing.gpu_status = co_await host_gpu_status(*gpu, std::nullopt, std::nullopt);
  co_return listing;
}

}  // namespace

json to_json_value(const LoadedModelStatus& s) {
  json out{{"loaded", s.loaded}, {"processor", s.processor}, {"cpu_pct", s.cpu_pct}, {"gpu_pct", s.gpu_pct}};
  if (s.size) out["size"] = *s.size;
  if (s.size_vram) out["size_vram"] = *s.size_vram;
  if (s.expires_at) out["expires_at"] = *s.expires_at;
  return out;
}

GpuToolsProbe host_gpu_tools_probe(GpuVendorRun vendors) {
  return [vendors]() { return probe_gpu_tools(vendors); };
}

boost::asio::awaitable<std::optional<GpuHostStatus>> host_gpu_status(
    const HostGpuFindings& gpu, std::optional<std::string> ollama_base_url,
    std::optional<http::Client> client) {
  GpuHttpGet get;
  if (client) get = gpu_http_get(*client);
  if (!client) ollama_base_url.reset();
  co_return co_await gpu_host_status_after_tools(gpu.mode, gpu.from_tools, std::move(ollama_base_url),
                                                 std::move(get));
}

boost::asio::awaitable<Result<ModelListing>> list_backend_models(const LlmBackend& backend,
                                                                 ShowInfoCache& cache,
                                                                 const HostGpuFindings* gpu) {
  if (const auto* custom = std::get_if<CustomBackend>(&backend.variant)) {
    co_return co_await list_custom(*custom, gpu);
  }
  Result<ModelListing> listing;
  if (const auto* ollama = std::get_if<OllamaBackend>(&backend.variant)) {
    listing = co_await list_ollama(*ollama, cache, gpu, *backend.answers);
  } else {
    listing = co_await list_openai(std::get<OpenAiCompatibleBackend>(backend.variant), gpu, *backend.answers);
  }
  co_return listing;
}

boost::asio::awaitable<Result<json>> show_model(const http::Client& client, std::string_view base_url,
                                                std::string_view model) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = trim_trailing_slashes(base_url) + "/api/show";
  request.headers.set("Content-Type", "application/json");
  request.body = json{{"name", model}}.dump();
  request.timeout = bounded_timeout(client, kListingRequestTimeout);
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return fail(reply.error());
  co_return reply->json();
}

LoadedModelStatus loaded_model_from_ps(const json& p) {
  auto unsigned_member = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json* member = json_member(p, key);
    return member != nullptr ? json_u64(*member) : std::nullopt;
  };
  LoadedModelStatus status;
  status.loaded = true;
  status.size = unsigned_member("size").value_or(0);
  status.size_vram = unsigned_member("size_vram");
  std::tie(status.processor, status.cpu_pct, status.gpu_pct) =
      processor_split(*status.size, status.size_vram);
  if (const std::string* expires = json_text_member(p, "expires_at")) status.expires_at = *expires;
  return status;
}

std::tuple<std::string, std::uint8_t, std::uint8_t> processor_split(std::uint64_t size,
                                                                    std::optional<std::uint64_t> size_vram) {
  if (!size_vram || size == 0 || *size_vram == 0) return {"cpu", 100, 0};
  if (*size_vram >= size) return {"gpu", 0, 100};
  const double share = std::floor(static_cast<double>(*size_vram) / static_cast<double>(size) * 100.0);
  const auto g = static_cast<std::uint8_t>(std::clamp(share, 0.0, 255.0));
  return {"mixed", static_cast<std::uint8_t>(g > 100 ? 0 : 100 - g), g};
}

std::vector<json> annotate_model_entries(const std::vector<json>& tags,
                                         const std::map<std::string, json>& loaded,
                                         const ShowInfoCache& cache) {
  std::vector<json> entries;
  for (const json& m : tags) {
    const std::string* name = json_text_member(m, "name");
    if (!name) continue;
    json e = m;
    const auto l = loaded.find(*name);
    e["_status"] =
        l != loaded.end() ? to_json_value(loaded_model_from_ps(l->second)) : not_loaded_status("cpu");
    if (const auto c = cache.find(*name); c != cache.end()) e["_show_info"] = c->second;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace zurera
