/*
 * Answers a catalogue search in two stages: the query is decoded from the request's parameters,
 * then the hub is searched and each result is looked up one after the other for its files and
 * description. A result becomes a row only if its file names carry a known quantisation label.
 * Refusals about the chosen server are 400, and failures of the hub are 502 with a fixed text for
 * the stage that failed.
 */
#include "model_runs/hub_catalog.hpp"

#include <algorithm>

#include "llm_backend/backend.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace http = platform::http;
namespace pjson = platform::json;

namespace {

// Serves both as the default and as the upper bound of the limit.
constexpr std::int64_t kDefaultCatalogLimit = 50;
// Bounds the work of one search: a result costs at most two client calls, metadata and
// description, so a search makes no more than 1 + 10 * 2 = 21.
constexpr std::size_t kSearchResultsExamined = 10;

Refusal hub_failure(std::string text) {
  return Refusal{502, std::move(text)};
}

// "search=..&limit=..&full=false", form-encoded.
std::string form_value(std::string_view text) {
  // Encodes byte by byte, so a character of several UTF-8 bytes becomes several escapes; "llama 3"
  // becomes "llama+3".
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else {
      out += http::percent_encode(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace

Result<HfCatalogQuery> decode_hf_catalog_query(const http::QueryParams& params) {
  HfCatalogQuery query;
  for (const char* key : {"q", "limit", "server_id"}) {
    if (params.count(key) > 1) return fail(std::string("duplicate field `") + key + "`");
  }
  if (const auto q = params.get("q")) query.q = std::string(*q);
  if (const auto id = params.get("server_id")) query.server_id = std::string(*id);
  if (const auto limit = params.get("limit")) {
    std::string_view digits = *limit;
    const bool negative = digits.starts_with('-');
    // Takes off one sign at most: "+5" and "-5" both leave "5", while "++5" leaves "+5", which the
    // next check refuses whatever the parser makes of it.
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    const auto value = platform::core::parse_unsigned<std::uint64_t>(digits);
    if (digits.starts_with('+') || !value) return fail("invalid digit found in string");
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    // The negative side reaches one further, to INT64_MIN. Negation is done on the unsigned value,
    // where it wraps without overflow: for "-5", 0 - 5 gives 2^64 - 5, which converts to -5.
    if (*value > kMax + (negative ? 1 : 0)) return fail("number too large to fit in target type");
    query.limit = negative ? static_cast<std::int64_t>(0 - *value) : static_cast<std::int64_t>(*value);
  }
  return query;
}

// The order of the checks decides which reason is given: a detached server whose engine is Ollama
// is refused for its engine, not for being detached.
std::optional<Refusal> require_devavizid_urod_for_hf(const ModelRunContext& context,
                                                     const std::string& server_id) {
  auto kind = context.config->read([&](const ClientConfig& config) -> Result<void> {
    const auto it = std::ranges::find(config.llm_servers, server_id, &LlmServerEntry::id);
    if (it == config.llm_servers.end()) return fail("server not found");
    if (!is_devavizid_urod_kind(it->kind))
      return fail("HF catalog requires a llama.cpp devavizid-urod server");
    return {};
  });
  if (!kind) return Refusal{400, kind.error()};
  const auto engine = context.registry->server_engine(server_id);
  const SharedBackend backend = context.registry->backend_for_server(server_id);
  // The engine known to the registry decides; the backend is asked only when there is none. With
  // neither known, the server passes this check.
  if (engine ? *engine == "ollama" : (backend && backend->is_ollama())) {
    return Refusal{
        400, "HF catalog is for llama.cpp devavizid-urod; use Ollama library catalog for Ollama engine"};
  }
  // Looks the server up afresh, so a change of the configuration since the first read is noticed.
  auto attached = context.config->read([&](const ClientConfig& config) -> Result<void> {
    const auto it = std::ranges::find(config.llm_servers, server_id, &LlmServerEntry::id);
    if (it == config.llm_servers.end()) return fail("server not found");
    if (!it->attached) return fail("server is not attached");
    if (!is_devavizid_urod_kind(it->kind)) return fail("server is not an devavizid-urod backend");
    return {};
  });
  if (!attached) return Refusal{400, attached.error()};
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::vector<HfCatalogEntry>, Refusal>> search_hf_catalog(
    const ModelRunContext& context, HfCatalogQuery query) {
  if (query.server_id && !query.server_id->empty()) {
    if (auto refused = require_devavizid_urod_for_hf(context, *query.server_id))
      co_return std::unexpected(*refused);
  }
  const std::optional<std::string> token = hf_token();
  const std::string search(platform::core::trim_unicode(query.q.value_or("")));
  std::vector<HfCatalogEntry> rows;
  // A blank search gives an empty list without contacting the hub, but a named server has been
  // checked by then.
  if (search.empty()) co_return rows;
  // Out-of-range limits are clamped, not refused: 0 and -5 become 1, and 200 becomes 50.
  const std::int64_t limit =
      std::clamp<std::int64_t>(query.limit.value_or(kDefaultCatalogLimit), 1, kDefaultCatalogLimit);

  const http::Client client = context.general_client();
  const std::string hub = trim_trailing_slashes(context.hub_base_url);
  http::Headers headers;
  if (token) headers.set("Authorization", "Bearer " + *token);
  auto reply = co_await client.get(
      hub + "/api/models?search=" + form_value(search) + "&limit=" + std::to_string(limit) + "&full=false",
      headers);
  if (!reply) co_return std::unexpected(hub_failure("huggingface search request"));
  if (!reply->ok()) co_return std::unexpected(hub_failure("huggingface search failed"));
  auto results = pjson::read<std::vector<HfSearchModel>>(reply->body);
  if (!results) co_return std::unexpected(hub_failure("parse huggingface search response"));

  const std::size_t examined = std::min(results->size(), kSearchResultsExamined);
  // Results without labels use up an examined place but not the limit. A limit of 3 stops after
  // the third row, and a limit of 50 still gives 10 rows at most.
  for (std::size_t i = 0; i < examined && static_cast<std::int64_t>(rows.size()) < limit; ++i) {
    const HfSearchModel& result = (*results)[i];
    const std::string repo = result.modelId.value_or(result.id);
    // Metadata that cannot be fetched ends the whole search, whereas a missing description only
    // leaves that field empty.
    auto files = co_await fetch_hf_model_info(client, hub, repo, token);
    if (!files) co_return std::unexpected(hub_failure(std::move(files.error())));
    std::vector<std::string> quants = available_quants(*files);
    if (quants.empty()) continue;
    HfCatalogEntry row;
    row.name = repo;
    row.repo = repo;
    row.catalog = "huggingface";
    row.description = co_await fetch_hf_description(client, hub, repo, token);
    // The default must be picked before the next line moves the labels away.
    row.default_quant = default_quant(quants);
    row.quants = std::move(quants);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

}  // namespace zurera
