#pragma once
// GET /api/client/models/hf-catalog/quants?repo=owner/name[&server_id=id]:
// the quantisation labels that a model hub repository's GGUF files offer,
// sorted, each once (a bare JSON array). A named server must be an attached
// inference cell that does not run Ollama. The repository id is checked and
// percent-encoded before it reaches the hub URL that carries the hub token.
#include <optional>
#include <string>
#include <vector>

#include "model_runs/model_run_context.hpp"
#include "platform/core/result.hpp"
#include "platform/http/query.hpp"
#include "platform/http/router.hpp"

namespace zurera {

struct HfQuantsQuery {
  std::string repo;
  std::optional<std::string> server_id;
};

// "repo" required, each key at most once; the error is the reason that follows
// "Failed to deserialize query string: ".
Result<HfQuantsQuery> read_hf_quants_query(const platform::http::QueryParams& query);

// The names that end in ".gguf" and do not hold "mmproj" in any letter case.
std::vector<std::string> gguf_model_files(const std::vector<std::string>& file_names);

void add_quant_routes(platform::http::Router& router, SharedModelRunContext context);

}  // namespace zurera
