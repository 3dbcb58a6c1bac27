#pragma once
// The inference cell's administrative pull API: start a pull job of a model-hub
// repository in one quantisation, and read the job's state. Each failure has a
// fixed text; the cause beneath it is not added.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "llm_backend/cell_info.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// A cell's job id goes into a request path: it must be 1 to 128 characters of
// A-Z a-z 0-9 "-" "_" "." and not "." or "..". Fails with "invalid pull job id".
Result<void> validate_cell_job_id(std::string_view job_id);

// POST {base}/zurera/v1/models/pull {"quant","repo"} with "Bearer {token}" when
// the token is present and not empty. Gives the cell's job id (validated).
boost::asio::awaitable<Result<std::string>> request_cell_pull(const platform::http::Client& client,
                                                              std::string_view base_url,
                                                              std::string_view repo, std::string_view quant,
                                                              const std::optional<std::string>& admin_token);

// GET {base}/zurera/v1/models/pull/{job id}, the id percent-encoded after the
// same check, with the same Authorization rule.
boost::asio::awaitable<Result<PullJobRecord>> poll_cell_pull_job(
    const platform::http::Client& client, std::string_view base_url, std::string_view job_id,
    const std::optional<std::string>& admin_token);

}  // namespace zurera
