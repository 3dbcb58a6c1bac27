#include "llm_backend/cell_pull.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "llm_backend/backend.hpp"
#include "platform/core/text.hpp"
#include "platform/http/query.hpp"

namespace zurera {

namespace http = platform::http;
namespace pjson = platform::json;

namespace {

constexpr std::size_t kJobIdLimit = 128;
constexpr std::size_t kCellErrorBodyLimit = 64 * 1024;
constexpr std::string_view kPullPath = "/zurera/v1/models/pull";

bool job_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

http::Headers auth_headers(const std::optional<std::string>& admin_token) {
  http::Headers headers;
  apply_bearer_auth(headers, admin_token);
  return headers;
}

}  // namespace

Result<void> validate_cell_job_id(std::string_view job_id) {
  const bool fits = !job_id.empty() && job_id.size() <= kJobIdLimit && job_id != "." && job_id != ".." &&
                    std::ranges::all_of(job_id, job_id_char);
  if (!fits) return fail("invalid pull job id");
  return {};
}

boost::asio::awaitable<Result<std::string>> request_cell_pull(const http::Client& client,
                                                              std::string_view base_url,
                                                              std::string_view repo, std::string_view quant,
                                                              const std::optional<std::string>& admin_token) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = trim_trailing_slashes(base_url) + std::string(kPullPath);
  request.headers = auth_headers(admin_token);
  request.headers.set("Content-Type", "application/json");
  request.body = nlohmann::json{{"quant", quant}, {"repo", repo}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return fail("devavizid-urod pull request");
  if (reply->status == 401) {
    co_return fail("devavizid-urod rejected pull: admin token required (set Admin token in server settings)");
  }
  if (!reply->ok()) {
    co_return fail("devavizid-urod pull failed: " +
                   platform::core::lossy_utf8(std::string_view(reply->body).substr(0, kCellErrorBodyLimit)));
  }
  auto accepted = pjson::read<PullAccepted>(reply->body);
  if (!accepted) co_return fail("parse pull response");
  if (auto valid = validate_cell_job_id(accepted->job_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  co_return std::move(accepted->job_id);
}

boost::asio::awaitable<Result<PullJobRecord>> poll_cell_pull_job(
    const http::Client& client, std::string_view base_url, std::string_view job_id,
    const std::optional<std::string>& admin_token) {
  if (auto valid = validate_cell_job_id(job_id); !valid) co_return std::unexpected(std::move(valid.error()));
  const std::string url =
      trim_trailing_slashes(base_url) + std::string(kPullPath) + "/" + http::percent_encode(job_id);
  auto reply = co_await client.get(url, auth_headers(admin_token));
  if (!reply) co_return fail("poll devavizid-urod pull job");
  if (reply->status == 401) co_return fail("devavizid-urod rejected pull status: admin token required");
  if (!reply->ok()) {
    co_return fail("devavizid-urod pull status failed: " +
                   platform::core::lossy_utf8(std::string_view(reply->body).substr(0, kCellErrorBodyLimit)));
  }
  auto record = pjson::read<PullJobRecord>(reply->body);
  if (!record) co_return fail("parse pull job status");
  co_return std::move(*record);
}

}  // namespace zurera
