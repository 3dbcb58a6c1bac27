#pragma once
// The model hub client: the access token, the repository id check, a
// repository's file list and description, and the quantisation labels that
// file names offer. The hub's base URL is given by the caller.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"

namespace zurera {

inline constexpr std::string_view kModelHubBaseUrl = "https://huggingface.co";

struct HfSearchModel {
  std::string id;
  std::optional<std::string> modelId;
  std::optional<std::string> pipeline_tag;
  std::vector<std::string> tags;
};
const platform::json::Record<HfSearchModel>& json_record(platform::json::For<HfSearchModel>);

struct HfSibling {
  std::string rfilename;
};
const platform::json::Record<HfSibling>& json_record(platform::json::For<HfSibling>);

struct HfCardData {
  std::optional<std::string> description;
};
const platform::json::Record<HfCardData>& json_record(platform::json::For<HfCardData>);

struct HfModelInfo {
  std::vector<HfSibling> siblings;
  std::optional<HfCardData> cardData;
};
const platform::json::Record<HfModelInfo>& json_record(platform::json::For<HfModelInfo>);

// ZURERA_HF_TOKEN as set (read at each call); none when unset or blank.
std::optional<std::string> hf_token();

// owner "/" name, each part 1 to 96 characters of A-Z a-z 0-9 "-" "_" ".",
// neither "." nor "..". Fails with "invalid huggingface repo id".
Result<void> validate_hf_repo_id(std::string_view repo);

// {hub}/api/models/{owner}/{name}, each part percent-encoded.
std::string hf_model_url(std::string_view hub_base_url, std::string_view repo);

// The repository's file names in the hub's order. Fails with "invalid
// huggingface repo id", "huggingface model metadata request", "huggingface
// model metadata failed" or "parse huggingface model metadata".
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_hf_model_info(
    const platform::http::Client& client, std::string_view hub_base_url, std::string_view repo,
    const std::optional<std::string>& token);

// The model card's description when present and not blank; none on any failure.
boost::asio::awaitable<std::optional<std::string>> fetch_hf_description(
    const platform::http::Client& client, std::string_view hub_base_url, std::string_view repo,
    const std::optional<std::string>& token);

// The labels the file names offer ("mmproj" files skipped), sorted, each once.
std::vector<std::string> available_quants(const std::vector<std::string>& file_names);
// "Q4_K_M" in any case when listed, else the first label, else "Q4_K_M".
std::string default_quant(const std::vector<std::string>& labels);

}  // namespace zurera
