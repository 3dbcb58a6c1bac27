/*
 * Talks to the model hub about single repositories and draws quantisation labels from their file
 * names. Both fetches check the repository id, build the same metadata URL and parse the same
 * record; they differ in that the file list reports its failures and the description treats them
 * as absent. The labels are worked out without any request: the file names go through
 * available_quants, and its sorted result goes to default_quant. The JSON records are
 * function-local statics, built on first use and shared by later reads.
 */
#include "model_runs/hub_client.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "llm_backend/backend.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "platform/http/query.hpp"

namespace zurera {

namespace pjson = platform::json;
namespace http = platform::http;
using platform::core::ascii_lower;
using platform::core::ascii_upper;

const pjson::Record<HfSearchModel>& json_record(pjson::For<HfSearchModel>) {
  static const auto record = pjson::Record<HfSearchModel>("HfSearchModel")
                                 .required("id", &HfSearchModel::id)
                                 .optional("modelId", &HfSearchModel::modelId)
                                 .optional("pipeline_tag", &HfSearchModel::pipeline_tag)
                                 .defaulted("tags", &HfSearchModel::tags);
  return record;
}

const pjson::Record<HfSibling>& json_record(pjson::For<HfSibling>) {
  static const auto record =
      pjson::Record<HfSibling>("HfSibling").required("rfilename", &HfSibling::rfilename);
  return record;
}

const pjson::Record<HfCardData>& json_record(pjson::For<HfCardData>) {
  static const auto record =
      pjson::Record<HfCardData>("HfCardData").optional("description", &HfCardData::description);
  return record;
}

const pjson::Record<HfModelInfo>& json_record(pjson::For<HfModelInfo>) {
  static const auto record = pjson::Record<HfModelInfo>("HfModelInfo")
                                 .defaulted("siblings", &HfModelInfo::siblings)
                                 .optional("cardData", &HfModelInfo::cardData);
  return record;
}

namespace {

// Applies to the owner and the name separately, not to the whole id.
constexpr std::size_t kRepoPartLimit = 96;
// The order matters when a name holds several labels, because the scan stops at the first match in
// this table: "x-Q4_0-Q8_0.gguf" counts as Q8_0.
constexpr std::array<std::string_view, 16> kQuantLabels{
    "Q8_0", "Q6_K", "Q5_K_M", "Q5_K_S", "Q5_1",   "Q5_0", "Q4_K_M", "Q4_K_S",
    "Q4_1", "Q4_0", "Q3_K_L", "Q3_K_M", "Q3_K_S", "Q2_K", "F16",    "F32"};

// "." and ".." consist of allowed characters but would act as path steps in the URL, so they are
// refused by name.
bool repo_part_ok(std::string_view part) {
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  return !part.empty() && part.size() <= kRepoPartLimit && part != "." && part != ".." &&
         std::ranges::all_of(part, allowed);
}

http::Headers hub_headers(const std::optional<std::string>& token) {
  http::Headers headers;
  if (token) headers.set("Authorization", "Bearer " + *token);
  return headers;
}

}  // namespace

// A blank value or one that is not UTF-8 counts as unset, and requests then carry no Authorization
// header. A usable value is returned untrimmed.
std::optional<std::string> hf_token() {
  auto value = platform::core::env_var("ZURERA_HF_TOKEN");
  if (!value || platform::core::is_blank(*value) || !platform::core::is_valid_utf8(*value))
    return std::nullopt;
  return value;
}

// Splits at the first slash. In "a/b/c" the second part is "b/c", which fails because a slash is
// not an allowed character; "gpt2" fails for having no slash.
Result<void> validate_hf_repo_id(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !repo_part_ok(repo.substr(0, slash)) ||
      !repo_part_ok(repo.substr(slash + 1))) {
    return fail("invalid huggingface repo id");
  }
  return {};
}

// Expects an id that passed validate_hf_repo_id, since the split relies on a slash being there.
// The halves are encoded separately so that the slash between them stays a path separator.
std::string hf_model_url(std::string_view hub_base_url, std::string_view repo) {
  const std::size_t slash = repo.find('/');
  return trim_trailing_slashes(hub_base_url) + "/api/models/" + http::percent_encode(repo.substr(0, slash)) +
         "/" + http::percent_encode(repo.substr(slash + 1));
}

// The client, views and token are borrowed across the request, so the caller must keep them alive
// until the await is over.
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_hf_model_info(
    const http::Client& client, std::string_view hub_base_url, std::string_view repo,
    const std::optional<std::string>& token) {
  if (auto valid = validate_hf_repo_id(repo); !valid) co_return std::unexpected(std::move(valid.error()));
  auto reply = co_await client.get(hf_model_url(hub_base_url, repo), hub_headers(token));
  if (!reply) co_return fail("huggingface model metadata request");
  if (!reply->ok()) co_return fail("huggingface model metadata failed");
  auto info = pjson::read<HfModelInfo>(reply->body);
  if (!info) co_return fail("parse huggingface model metadata");
  std::vector<std::string> names;
  names.reserve(info->siblings.size());
  for (HfSibling& sibling : info->siblings) names.push_back(std::move(sibling.rfilename));
  co_return names;
}

// Requests the metadata again instead of reusing the reply of fetch_hf_model_info. A failure of
// any kind, or a blank text, gives no description.
boost::asio::awaitable<std::optional<std::string>> fetch_hf_description(
    const http::Client& client, std::string_view hub_base_url, std::string_view repo,
    const std::optional<std::string>& token) {
  if (!validate_hf_repo_id(repo)) co_return std::nullopt;
  auto reply = co_await client.get(hf_model_url(hub_base_url, repo), hub_headers(token));
  if (!reply || !reply->ok()) co_return std::nullopt;
  auto info = pjson::read<HfModelInfo>(reply->body);
  if (!info || !info->cardData || !info->cardData->description) co_return std::nullopt;
  if (platform::core::is_blank(*info->cardData->description)) co_return std::nullopt;
  co_return std::move(info->cardData->description);
}

std::vector<std::string> available_quants(const std::vector<std::string>& file_names) {
  // The set merges files that share a label, such as the parts of a split model, and sorts the
  // result, which puts F16 and F32 before the Q labels.
  std::set<std::string> labels;
  for (const std::string& name : file_names) {
    // Such files add no label, so a repository holding only "mmproj-F16.gguf" offers nothing.
    if (ascii_lower(name).find("mmproj") != std::string::npos) continue;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = name.find_first_of("-_", start);
      if (end == std::string::npos) end = name.size();
      const std::string token = ascii_upper(std::string_view(name).substr(start, end - start));
      // Looks for whole pieces between "-" and "_", so F16 is added even when the table scan below
      // stops at another label: "x-Q8_0-f16-1.gguf" gives both. In "x-f16.gguf" the piece is
      // "F16.GGUF", and only the table scan finds the label.
      if (token == "F16" || token == "F32") labels.insert(token);
      // Stepping past the separator also ends the loop: after the last piece, start is size + 1.
      start = end + 1;
    }
    const std::string upper = ascii_upper(name);
    for (std::string_view label : kQuantLabels) {
      if (upper.find(label) != std::string::npos) {
        labels.insert(std::string(label));
        break;
      }
    }
  }
  return {labels.begin(), labels.end()};
}

std::string default_quant(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (platform::core::equals_ignore_ascii_case(label, "Q4_K_M")) return label;
  }
  // Without Q4_K_M the first label is taken, which for sorted input such as F16, Q8_0 is F16. An
  // empty list still yields a name, though search_hf_catalog skips such repositories beforehand.
  return labels.empty() ? std::string("Q4_K_M") : labels.front();
}

}  // namespace zurera
