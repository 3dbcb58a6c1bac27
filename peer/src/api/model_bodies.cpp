/*
 * Maps JSON request bodies onto plain structs: one json_record overload per struct returns a table
 * pairing JSON names with member pointers. The unnamed For parameter carries no data and just
 * picks the overload by type. The tables are function-local statics, built on the first call and
 * then handed out by reference, so callers share one const object. In the array form, required and
 * optional fields must have their place filled, with null accepted for optional ones, while
 * defaulted fields at the end may be left off.
 */
#include "api/model_bodies.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

// The chain follows the declaration order of the struct, which is also the order of the array
// form: ["m1", false] gives name "m1" and visible false. A new field has to keep both in step.
const json::Record<ModelVisibilityBody>& json_record(json::For<ModelVisibilityBody>) {
  static const auto record = json::Record<ModelVisibilityBody>("ModelVisibilityBody")
                                 .required("name", &ModelVisibilityBody::name)
                                 .required("visible", &ModelVisibilityBody::visible);
  return record;
}

const json::Record<ModelVisibilityBulkBody>& json_record(json::For<ModelVisibilityBulkBody>) {
  static const auto record = json::Record<ModelVisibilityBulkBody>("ModelVisibilityBulkBody")
                                 .required("visible", &ModelVisibilityBulkBody::visible);
  return record;
}

// Both ids are defaulted and come last, so the array ["m1"] is already complete.
const json::Record<ModelRequestBody>& json_record(json::For<ModelRequestBody>) {
  static const auto record = json::Record<ModelRequestBody>("ModelRequestBody")
                                 .required("model", &ModelRequestBody::model)
                                 .defaulted("cluster_id", &ModelRequestBody::cluster_id)
                                 .defaulted("swarm_id", &ModelRequestBody::swarm_id);
  return record;
}

// accept is required although the struct initialises it to false, so a body without an answer is
// refused and not read as a "no".
const json::Record<ModelRespondBody>& json_record(json::For<ModelRespondBody>) {
  static const auto record = json::Record<ModelRespondBody>("ModelRespondBody")
                                 .required("req_id", &ModelRespondBody::req_id)
                                 .required("accept", &ModelRespondBody::accept)
                                 .defaulted("cluster_id", &ModelRespondBody::cluster_id)
                                 .defaulted("swarm_id", &ModelRespondBody::swarm_id);
  return record;
}

const json::Record<ConnectionRespondBody>& json_record(json::For<ConnectionRespondBody>) {
  static const auto record = json::Record<ConnectionRespondBody>("ConnectionRespondBody")
                                 .required("req_id", &ConnectionRespondBody::req_id)
                                 .required("accept", &ConnectionRespondBody::accept)
                                 .defaulted("cluster_id", &ConnectionRespondBody::cluster_id);
  return record;
}

const json::Record<LlmSelectBody>& json_record(json::For<LlmSelectBody>) {
  static const auto record = json::Record<LlmSelectBody>("LlmSelectBody")
                                 .required("kind", &LlmSelectBody::kind)
                                 .required("url", &LlmSelectBody::url);
  return record;
}

// The last four fields are optional, not defaulted, so the array form needs six places, as in
// ["k", "u", null, null, null, null].
const json::Record<AddLlmServerBody>& json_record(json::For<AddLlmServerBody>) {
  static const auto record = json::Record<AddLlmServerBody>("AddLlmServerBody")
                                 .required("kind", &AddLlmServerBody::kind)
                                 .required("url", &AddLlmServerBody::url)
                                 .optional("label", &AddLlmServerBody::label)
                                 .optional("api_key", &AddLlmServerBody::api_key)
                                 .optional("api_type", &AddLlmServerBody::api_type)
                                 .optional("models", &AddLlmServerBody::models);
  return record;
}

const json::Record<PutLlmServerApiKeyBody>& json_record(json::For<PutLlmServerApiKeyBody>) {
  static const auto record = json::Record<PutLlmServerApiKeyBody>("PutLlmServerApiKeyBody")
                                 .optional("api_key", &PutLlmServerApiKeyBody::api_key);
  return record;
}

const json::Record<PutLlmServerAdminTokenBody>& json_record(json::For<PutLlmServerAdminTokenBody>) {
  static const auto record = json::Record<PutLlmServerAdminTokenBody>("PutLlmServerAdminTokenBody")
                                 .optional("admin_token", &PutLlmServerAdminTokenBody::admin_token);
  return record;
}

// The optional around the bool keeps a null apart from false, so the two reach the route as
// different values.
const json::Record<PatchLlmServerBody>& json_record(json::For<PatchLlmServerBody>) {
  static const auto record = json::Record<PatchLlmServerBody>("PatchLlmServerBody")
                                 .optional("advertise_to_cluster", &PatchLlmServerBody::advertise_to_cluster);
  return record;
}

}  // namespace zurera
