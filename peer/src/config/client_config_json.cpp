/*
 * Maps the configuration types to and from JSON. Each json_record or json_words overload describes
 * one type in a table, chosen by its For tag; the read and write functions at the end hand the
 * whole text or record to the JSON library, which works from these tables. ClientConfig's table
 * holds members of the other types, so reading it also uses theirs. The tables are function-local
 * statics: built at the first call, once even with several threads, and then shared by reference.
 */
#include "config/client_config_json.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Words<NetworkScope>& json_words(json::For<NetworkScope>) {
  // The same words that network_scope_word gives. The two lists are separate, so a new scope or a
  // changed word has to be entered in both.
  static const json::Words<NetworkScope> words{
      {NetworkScope::cluster, "cluster"}, {NetworkScope::swarm, "swarm"}, {NetworkScope::both, "both"}};
  return words;
}

// Fields that are not required may be left off the end of the array form, so
// they are declared defaulted; an absent optional keeps its none state.
const json::Record<CustomModelEntry>& json_record(json::For<CustomModelEntry>) {
  using M = CustomModelEntry;
  // The strings are the keys in the file. Changing one would leave values saved under the old key
  // unread, unless the old key stays as an alias. These keys are in camel case, unlike most others
  // here, and have to match exactly.
  static const auto record = json::Record<M>("CustomModelEntry")
                                 .required("id", &M::id)
                                 .defaulted("name", &M::name)
                                 .defaulted("url", &M::url)
                                 .defaulted("toolCalling", &M::toolCalling)
                                 .defaulted("vision", &M::vision)
                                 .defaulted("maxInputTokens", &M::maxInputTokens)
                                 .defaulted("maxOutputTokens", &M::maxOutputTokens);
  return record;
}

const json::Record<LlmServerEntry>& json_record(json::For<LlmServerEntry>) {
  using E = LlmServerEntry;
  // The three required fields are the ones that make a server usable, and both cli_server and
  // migrate_legacy_llm_server fill them. The rest may be missing, so an entry with just id, kind
  // and url can be read.
  static const auto record = json::Record<E>("LlmServerEntry")
                                 .required("id", &E::id)
                                 .required("kind", &E::kind)
                                 .required("url", &E::url)
                                 .defaulted("label", &E::label)
                                 .defaulted("attached", &E::attached)
                                 .defaulted("order", &E::order)
                                 .defaulted("source", &E::source)
                                 .defaulted("apiType", &E::apiType)
                                 .defaulted("models", &E::models)
                                 .defaulted("advertise_to_cluster", &E::advertise_to_cluster);
  return record;
}

const json::Record<SwarmMembership>& json_record(json::For<SwarmMembership>) {
  using S = SwarmMembership;
  // A missing required key makes the read fail, and load_client_config then moves the whole
  // configuration file aside. A field added later should therefore be defaulted, or files saved
  // before it would no longer load. Here p2p_token is required but follows the defaulted name, so
  // an array form has to reach at least its third place.
  static const auto record = json::Record<S>("SwarmMembership")
                                 .required("swarm_id", &S::swarm_id)
                                 .defaulted("name", &S::name)
                                 .required("p2p_token", &S::p2p_token)
                                 .defaulted("bootnodes", &S::bootnodes)
                                 .defaulted("accepting_jobs", &S::accepting_jobs)
                                 .defaulted("connected", &S::connected)
                                 .defaulted("require_e2ee", &S::require_e2ee)
                                 .defaulted("require_tee", &S::require_tee)
                                 .defaulted("required_attestation_flags", &S::required_attestation_flags)
                                 .defaulted("schedule_enabled", &S::schedule_enabled)
                                 .defaulted("schedule_start", &S::schedule_start)
                                 .defaulted("schedule_end", &S::schedule_end);
  return record;
}

const json::Record<ClusterMembership>& json_record(json::For<ClusterMembership>) {
  using C = ClusterMembership;
  // A modifier belongs to the field declared just before it: alias("room_id") goes with
  // cluster_id, so an entry holding only "room_id" still fills the required field. room_secret has
  // no alias; it is read and written under that one key.
  static const auto record = json::Record<C>("ClusterMembership")
                                 .required("cluster_id", &C::cluster_id)
                                 .alias("room_id")
                                 .defaulted("name", &C::name)
                                 .defaulted("visibility", &C::visibility)
                                 .defaulted("accepting_jobs", &C::accepting_jobs)
                                 .defaulted("connected", &C::connected)
                                 .defaulted("room_secret", &C::room_secret)
                                 .defaulted("cluster_password", &C::cluster_password)
                                 .defaulted("require_e2ee", &C::require_e2ee)
                                 .defaulted("require_tee", &C::require_tee)
                                 .defaulted("required_attestation_flags", &C::required_attestation_flags)
                                 .defaulted("schedule_enabled", &C::schedule_enabled)
                                 .defaulted("schedule_start", &C::schedule_start)
                                 .defaulted("schedule_end", &C::schedule_end);
  return record;
}

const json::Record<ClientConfig>& json_record(json::For<ClientConfig>) {
  using C = ClientConfig;
  // Nothing is required here, so "{}" is a valid file and gives the initialisers of ClientConfig,
  // such as the cluster scope. write_null keeps peer_id and service_id in the file as null when
  // they are not set, and omit_empty leaves out an empty hidden_models. The read_only fields,
  // cluster, llm_backend and llm_url, are taken from older files but never written, so what a
  // start-up override puts in llm_url does not reach the file. Each modifier must stay right after
  // its field: moved down a line, it would apply to another one.
  static const auto record =
      json::Record<C>("ClientConfig")
          .defaulted("peer_id", &C::peer_id)
          .write_null()
          .defaulted("service_id", &C::service_id)
          .write_null()
          .defaulted("service_name", &C::service_name)
          .defaulted("clusters", &C::clusters)
          .alias("rooms")
          .defaulted("swarms", &C::swarms)
          .defaulted("p2p_mode", &C::p2p_mode)
          .defaulted("cluster", &C::cluster)
          .alias("room")
          .read_only()
          .defaulted("lobby_host", &C::lobby_host)
          .defaulted("setup_complete", &C::setup_complete)
          .defaulted("llm_backend", &C::llm_backend)
          .read_only()
          .defaulted("llm_url", &C::llm_url)
          .read_only()
          .defaulted("llm_servers", &C::llm_servers)
          .defaulted("hidden_models", &C::hidden_models)
          .omit_empty()
          .defaulted("auto_approve_run_model_request", &C::auto_approve_run_model_request)
          .defaulted("auto_approve_inference_connections", &C::auto_approve_inference_connections)
          .defaulted("allow_unattested_peers", &C::allow_unattested_peers)
          .defaulted("ollama_tls_insecure", &C::ollama_tls_insecure)
          .defaulted("default_num_predict", &C::default_num_predict)
          .defaulted("default_num_ctx", &C::default_num_ctx)
          .defaulted("proxy_token", &C::proxy_token)
          .defaulted("require_tee_for_inference", &C::require_tee_for_inference)
          .defaulted("gpu_cc_mode", &C::gpu_cc_mode)
          .defaulted("default_schedule_enabled", &C::default_schedule_enabled)
          .defaulted("default_schedule_start", &C::default_schedule_start)
          .defaulted("default_schedule_end", &C::default_schedule_end)
          .defaulted("gpu_thermal_guard_enabled", &C::gpu_thermal_guard_enabled)
          .defaulted("gpu_thermal_threshold_c", &C::gpu_thermal_threshold_c)
          .defaulted("gpu_thermal_duration_secs", &C::gpu_thermal_duration_secs)
          .defaulted("gpu_thermal_cooldown_c", &C::gpu_thermal_cooldown_c)
          .defaulted("gpu_thermal_auto_resume", &C::gpu_thermal_auto_resume);
  return record;
}

const json::Record<LegacyPeerConfig>& json_record(json::For<LegacyPeerConfig>) {
  // Required means the key must be there, not that its text is non-empty. That is why
  // from_legacy_identity_file still checks both ids for emptiness before it marks the set-up
  // complete.
  static const auto record = json::Record<LegacyPeerConfig>("LegacyPeerConfig")
                                 .required("peer_id", &LegacyPeerConfig::peer_id)
                                 .required("service_id", &LegacyPeerConfig::service_id);
  return record;
}

// A failure comes back as an error text, not as a partly filled record; load_client_config shows
// that text as the reason when it moves the file aside.
Result<ClientConfig> read_client_config(std::string_view text) {
  return json::read<ClientConfig>(text);
}

// Reading the result back need not give an equal record, since the read_only fields are left out:
// a record with llm_url set comes back without it.
std::string write_client_config(const ClientConfig& config) {
  return json::write(config, json::Layout::indented);
}

// An error here is not reported further: the caller treats it like a missing legacy file and
// starts with the defaults.
Result<LegacyPeerConfig> read_legacy_peer_config(std::string_view text) {
  return json::read<LegacyPeerConfig>(text);
}

}  // namespace zurera
