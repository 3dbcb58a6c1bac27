#pragma once
// The model hub catalogue search: repositories that offer quantised model
// files, each with its labels, the label offered first and its description.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "llm_registry/llm_server_views.hpp"
#include "model_runs/model_run_context.hpp"
#include "platform/http/query.hpp"

namespace zurera {

struct HfCatalogQuery {
  std::optional<std::string> q;
  std::optional<std::int64_t> limit;
  std::optional<std::string> server_id;
};

// The error is the reader's message ("duplicate field `q`", "invalid digit
// found in string"); the route puts it behind its own prefix.
Result<HfCatalogQuery> decode_hf_catalog_query(const platform::http::QueryParams& params);

// The server named for the pull must be an attached inference cell whose
// engine is not Ollama; the refusal is a 400 with the reason.
std::optional<Refusal> require_devavizid_urod_for_hf(const ModelRunContext& context,
                                                     const std::string& server_id);

// Rows in the hub's order, at most `limit` (1 to 50, default 50) from the
// first 10 search results; a hub failure is a 502 with its message.
boost::asio::awaitable<std::expected<std::vector<HfCatalogEntry>, Refusal>> search_hf_catalog(
    const ModelRunContext& context, HfCatalogQuery query);

}  // namespace zurera
