#pragma once
// The request bodies of the model, connection and LLM server routes, read by
// read_json_body. Each may also come as an array of its values in declaration
// order; the comment of each says which leading values that array must hold.
#include <optional>
#include <string>
#include <vector>

#include "config/llm_server_entry.hpp"
#include "model_runs/run_local.hpp"
#include "platform/json/fwd.hpp"

namespace zurera {

// PATCH /api/client/models/visibility. Array: both values.
struct ModelVisibilityBody {
  std::string name;
  bool visible = false;
};

// POST /api/client/models/visibility/bulk. Array: the one value.
struct ModelVisibilityBulkBody {
  bool visible = false;
};

// POST /api/client/models/request. Array: the first value.
struct ModelRequestBody {
  std::string model;
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
};

// POST /api/client/models/respond. Array: the first two values.
struct ModelRespondBody {
  std::string req_id;
  bool accept = false;
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
};

// POST /api/client/connection/respond. Array: the first two values.
struct ConnectionRespondBody {
  std::string req_id;
  bool accept = false;
  std::optional<std::string> cluster_id;
};

// POST /api/client/models/run-local: ModelRunLocalBody (model_runs/run_local.hpp).

// POST /api/client/llm/select. Array: both values.
struct LlmSelectBody {
  std::string kind;
  std::string url;
};

// POST /api/client/llm/servers. Array: all six values (null allowed after the second).
struct AddLlmServerBody {
  std::string kind;
  std::string url;
  std::optional<std::string> label;
  std::optional<std::string> api_key;
  std::optional<std::string> api_type;
  std::optional<std::vector<CustomModelEntry>> models;
};

// PUT /api/client/llm/servers/:id/api-key. Array: the one value (null allowed).
struct PutLlmServerApiKeyBody {
  std::optional<std::string> api_key;
};

// PUT /api/client/llm/servers/:id/admin-token. Array: the one value (null allowed).
struct PutLlmServerAdminTokenBody {
  std::optional<std::string> admin_token;
};

// PATCH /api/client/llm/servers/:id. Array: the one value (null allowed).
struct PatchLlmServerBody {
  std::optional<bool> advertise_to_cluster;
};

const platform::json::Record<ModelVisibilityBody>& json_record(platform::json::For<ModelVisibilityBody>);
const platform::json::Record<ModelVisibilityBulkBody>& json_record(
    platform::json::For<ModelVisibilityBulkBody>);
const platform::json::Record<ModelRequestBody>& json_record(platform::json::For<ModelRequestBody>);
const platform::json::Record<ModelRespondBody>& json_record(platform::json::For<ModelRespondBody>);
const platform::json::Record<ConnectionRespondBody>& json_record(platform::json::For<ConnectionRespondBody>);
const platform::json::Record<LlmSelectBody>& json_record(platform::json::For<LlmSelectBody>);
const platform::json::Record<AddLlmServerBody>& json_record(platform::json::For<AddLlmServerBody>);
const platform::json::Record<PutLlmServerApiKeyBody>& json_record(
    platform::json::For<PutLlmServerApiKeyBody>);
const platform::json::Record<PutLlmServerAdminTokenBody>& json_record(
    platform::json::For<PutLlmServerAdminTokenBody>);
const platform::json::Record<PatchLlmServerBody>& json_record(platform::json::For<PatchLlmServerBody>);

}  // namespace zurera
