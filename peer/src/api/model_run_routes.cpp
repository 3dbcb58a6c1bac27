/*
 * Registers one route that parses the body, starts a model run on the executor of the current
 * coroutine and answers with the job id, or with the status and text of the start error.
 */
#include "api/model_run_routes.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "api/body_reading.hpp"
#include "model_runs/run_local.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

void add_model_run_routes(http::Router& router, SharedModelRunContext context) {
  // The handler keeps its own copy of the shared context, so the context lives as long as the
  // route does.
  router.post("/api/client/models/run-local",
              [context](http::Request& request) -> asio::awaitable<http::Response> {
                auto body = read_json_body<ModelRunLocalBody>(request);
                if (!body) co_return body.error().response();
                auto started = start_model_run(context, *body, co_await asio::this_coro::executor);
                if (!started)
                  co_return http::Response::text(started.error().status, std::move(started.error().text));
                co_return http::Response::json(200, nlohmann::json{{"job_id", *started}});
              });
}

}  // namespace zurera
