#include "api/hub_routes.hpp"

#include "llm_backend/server_scan.hpp"
#include "model_runs/hub_catalog.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

void add_hub_routes(http::Router& router, SharedModelRunContext context) {
  router.get("/api/client/models/hf-catalog",
             [context](http::Request& request) -> asio::awaitable<http::Response> {
               auto query = decode_hf_catalog_query(request.query_params);
               if (!query)
                 co_return http::Response::text(400, "Failed to deserialize query string: " + query.error());
               auto rows = co_await search_hf_catalog(*context, std::move(*query));
               if (!rows) co_return http::Response::text(rows.error().status, std::move(rows.error().text));
               auto body = nlohmann::ordered_json::array();
               for (const HfCatalogEntry& row : *rows) body.push_back(to_json_value(row));
               co_return http::Response::text(
                   200, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                   http::kApplicationJson);
             });
  router.get("/api/client/llm/scan", [context](http::Request&) -> asio::awaitable<http::Response> {
    const auto found = co_await scan_llm_servers(context->general_client(), context->scan_table);
    co_return http::Response::text(200, to_json_value(found).dump(), http::kApplicationJson);
  });
}

}  // namespace zurera
