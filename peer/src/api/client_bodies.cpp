/*
 * Ties the JSON keys of each client API request body to the fields of its struct, which is how
 * read_json_body fills them. Each json_record builds its table once, on first use, and returns a
 * reference that stays valid for the rest of the program. The order of the entries matters as well
 * as their names, since a body may come as an array of values in that order. The message list of a
 * chat save has its own codec, because the route must tell a missing list from an empty one.
 */
#include "api/client_bodies.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<RegisterBody>& json_record(json::For<RegisterBody>) {
  // The required key stands second, so the array form cannot leave out "registered" although the
  // object form can: [false, true] is the shortest array. Moving an entry changes what existing
  // arrays mean.
  static const auto record = json::Record<RegisterBody>("RegisterBody")
                                 .defaulted("registered", &RegisterBody::registered)
                                 .required("has_existing_service", &RegisterBody::has_existing_service)
                                 .defaulted("service_name", &RegisterBody::service_name)
                                 .defaulted("service_password", &RegisterBody::service_password)
                                 .defaulted("peer_id", &RegisterBody::peer_id)
                                 .defaulted("cluster_name", &RegisterBody::cluster_name)
                                 .defaulted("contact_email", &RegisterBody::contact_email)
                                 .defaulted("terms_accepted", &RegisterBody::terms_accepted);
  return record;
}

const json::Record<BetaSignupBody>& json_record(json::For<BetaSignupBody>) {
  // The three required values come first, so only the last can be left off an array. Missing terms
  // read as false, the field's initial value.
  static const auto record = json::Record<BetaSignupBody>("BetaSignupBody")
                                 .required("email", &BetaSignupBody::email)
                                 .required("service_name", &BetaSignupBody::service_name)
                                 .required("service_password", &BetaSignupBody::service_password)
                                 .defaulted("terms_accepted", &BetaSignupBody::terms_accepted);
  return record;
}

const json::Record<SettingsUpdateBody>& json_record(json::For<SettingsUpdateBody>) {
  using B = SettingsUpdateBody;
  // These entries are declared optional rather than defaulted: an object may name just the
  // settings to change, but an array must hold a value for all fourteen. The two request defaults
  // are Clearable fields so that null, which clears them, stays distinct from an absent key, which
  // leaves them alone.
  static const auto record =
      json::Record<B>("SettingsUpdateBody")
          .optional("auto_approve_run_model_request", &B::auto_approve_run_model_request)
          .optional("auto_approve_inference_connections", &B::auto_approve_inference_connections)
          .optional("allow_unattested_peers", &B::allow_unattested_peers)
          .optional("ollama_tls_insecure", &B::ollama_tls_insecure)
          .optional("default_num_predict", &B::default_num_predict)
          .optional("default_num_ctx", &B::default_num_ctx)
          .optional("default_schedule_enabled", &B::default_schedule_enabled)
          .optional("default_schedule_start", &B::default_schedule_start)
          .optional("default_schedule_end", &B::default_schedule_end)
          .optional("gpu_thermal_guard_enabled", &B::gpu_thermal_guard_enabled)
          .optional("gpu_thermal_threshold_c", &B::gpu_thermal_threshold_c)
          .optional("gpu_thermal_duration_secs", &B::gpu_thermal_duration_secs)
          .optional("gpu_thermal_cooldown_c", &B::gpu_thermal_cooldown_c)
          .optional("gpu_thermal_auto_resume", &B::gpu_thermal_auto_resume);
  return record;
}

const json::Record<CreateChatSessionBody>& json_record(json::For<CreateChatSessionBody>) {
  // The model comes before the title here, the reverse of the save body below: the array ["a"]
  // sets the model in this record but the title in that one.
  static const auto record = json::Record<CreateChatSessionBody>("CreateChatSessionBody")
                                 .defaulted("model", &CreateChatSessionBody::model)
                                 .defaulted("title", &CreateChatSessionBody::title);
  return record;
}

const json::Record<PutChatSessionBody>& json_record(json::For<PutChatSessionBody>) {
  // A new key belongs at the end, so that arrays sent in the present order keep their meaning.
  // Absent keys leave title and model empty, and the save route then falls back on the stored
  // values.
  static const auto record = json::Record<PutChatSessionBody>("PutChatSessionBody")
                                 .defaulted("title", &PutChatSessionBody::title)
                                 .defaulted("model", &PutChatSessionBody::model)
                                 .defaulted("messages", &PutChatSessionBody::messages);
  return record;
}

}  // namespace zurera

namespace zurera::platform::json {

bool Codec<zurera::GivenMessages>::read(Reader& r, zurera::GivenMessages& out) {
  // Reached only when the key is present, so the flag records that fact, whatever the list holds.
  // For "messages": [] it is true with no items, and the save route empties the conversation;
  // without the key it stays false and the stored messages are kept.
  out.given = true;
  return Codec<std::vector<zurera::ChatMessage>>::read(r, out.items);
}

void Codec<zurera::GivenMessages>::write(Writer& w, const zurera::GivenMessages& value) {
  // The flag is not written. A list that was not given comes out as an empty one and would read
  // back as given.
  Codec<std::vector<zurera::ChatMessage>>::write(w, value.items);
}

}  // namespace zurera::platform::json
