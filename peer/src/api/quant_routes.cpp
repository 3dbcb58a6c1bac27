/*
 * Answers which quantisations a hub repository offers: the query is parsed strictly, a named
 * server is checked, the repository's file names are fetched, and the model files among them are
 * turned into labels. A bad query, a blank repository or a refused server ends the request before
 * the hub is called.
 */
#include "api/quant_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "api/transaction_routes.hpp"
#include "model_runs/hub_catalog.hpp"
#include "model_runs/hub_client.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

Result<HfQuantsQuery> read_hf_quants_query(const http::QueryParams& query) {
  std::optional<std::string> repo;
  std::optional<std::string> server_id;
  for (const auto& [key, value] : query.pairs()) {
    // slot points at the variable for a known key and is null for other keys, which are skipped. A
    // slot already filled means the key came twice: "repo=a&repo=a" fails with "duplicate field
    // `repo`" although the values are equal.
    std::optional<std::string>* slot = key == "repo" ? &repo : key == "server_id" ? &server_id : nullptr;
    if (!slot) continue;
    if (*slot) return fail("duplicate field `" + key + "`");
    *slot = value;
  }
  if (!repo) return fail("missing field `repo`");
  return HfQuantsQuery{std::move(*repo), std::move(server_id)};
}

std::vector<std::string> gguf_model_files(const std::vector<std::string>& file_names) {
  std::vector<std::string> out;
  for (const std::string& name : file_names) {
    if (!name.ends_with(".gguf")) continue;
    // Only this test ignores letter case: "MMProj-x.gguf" is dropped here, while "x.GGUF" was
    // already dropped by the suffix test above.
    if (platform::core::ascii_lower(name).find("mmproj") != std::string::npos) continue;
    out.push_back(name);
  }
  return out;
}

namespace {

asio::awaitable<http::Response> hub_quants(SharedModelRunContext context, http::Request& request) {
  auto query = read_hf_quants_query(request.query_params);
  if (!query) co_return plain_error_response(400, std::string(kQueryRejectionPrefix) + query.error());
  const std::string repo(platform::core::trim_unicode(query->repo));
  if (repo.empty()) co_return plain_error_response(400, "repo required");
  // An empty server_id counts as not given, so "server_id=" skips the check.
  if (query->server_id && !query->server_id->empty()) {
    if (auto refused = require_devavizid_urod_for_hf(*context, *query->server_id)) {
      co_return plain_error_response(refused->status, refused->text);
    }
  }
  const std::optional<std::string> token = hf_token();
  const http::Client client = context->general_client();
  auto files = co_await fetch_hf_model_info(client, context->hub_base_url, repo, token);
  if (!files) co_return plain_error_response(502, files.error());
  const nlohmann::json labels = available_quants(gguf_model_files(*files));
  co_return json_reply(labels.dump());
}

}  // namespace

void add_quant_routes(http::Router& router, SharedModelRunContext context) {
  router.get("/api/client/models/hf-catalog/quants",
             [context](http::Request& request) { return hub_quants(context, request); });
}

}  // namespace zurera
