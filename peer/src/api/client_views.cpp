/*
 * Turns configuration and status data into the JSON that the client API sends. The status reply is
 * written by hand, key by key, through small helpers that decide whether an unset value becomes
 * null or is left out. The nested and the remaining types are described by json_record tables,
 * which pair each key with a field. Clusters and swarms share part of their writer, and the same
 * functions serve both the full status and the replies for a single one.
 */
#include "api/client_views.hpp"

#include <algorithm>

#include "p2p_protocol/gpu_wire.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;
namespace http = platform::http;

// Copies the settings one to one and keeps unset optionals unset, so a reader can tell "not
// configured" from a chosen value. Designated initialisers must follow the order in which
// SettingsView declares its fields. A new setting has to be added here, in serialize_client_status
// and in the SettingsView record to show up in both forms.
SettingsView settings_view(const ClientConfig& c) {
  return SettingsView{
      .auto_approve_run_model_request = c.auto_approve_run_model_request,
      .auto_approve_inference_connections = c.auto_approve_inference_connections,
      .allow_unattested_peers = c.allow_unattested_peers,
      .ollama_tls_insecure = c.ollama_tls_insecure,
      .default_num_predict = c.default_num_predict,
      .default_num_ctx = c.default_num_ctx,
      .default_schedule_enabled = c.default_schedule_enabled,
      .default_schedule_start = c.default_schedule_start,
      .default_schedule_end = c.default_schedule_end,
      .gpu_thermal_guard_enabled = c.gpu_thermal_guard_enabled,
      .gpu_thermal_threshold_c = c.gpu_thermal_threshold_c,
      .gpu_thermal_duration_secs = c.gpu_thermal_duration_secs,
      .gpu_thermal_cooldown_c = c.gpu_thermal_cooldown_c,
      .gpu_thermal_auto_resume = c.gpu_thermal_auto_resume,
  };
}

// Works out from the configuration alone how far the setup has come. config_kept_aside is not
// filled here.
SetupState setup_state(const ClientConfig& config) {
  SetupState state;
  state.complete = config.setup_complete;
  // Both ids are needed: a configuration with a peer id but no service id still counts as having
  // no peer.
  state.has_peer = config.peer_id.has_value() && config.service_id.has_value();
  state.has_clusters = !config.clusters.empty();
  state.has_swarms = !config.swarms.empty();
  state.p2p_mode = config.p2p_mode;
  state.has_llm = has_attached_llm_server(config);
  // The first unmet condition decides, so a missing peer gives step 1 even when setup_complete is
  // set. A peer without any cluster or swarm gives 2, and one membership of either kind leads on
  // to 3, or to 4 once setup is complete. has_llm is reported but does not influence the step.
  if (!state.has_peer) {
    state.step = 1;
  } else if (!state.has_clusters && !state.has_swarms) {
    state.step = 2;
  } else {
    state.step = state.complete ? 4 : 3;
  }
  return state;
}

// For successful replies only, since the status is fixed at 200. The body must already be JSON
// text; it is passed on as it is.
http::Response json_reply(std::string body) {
  return http::Response::text(200, std::move(body), http::kApplicationJson);
}

namespace {

// Writes one key and its value. The codec is chosen at compile time from the deduced type of the
// field, so changing a field's type can change its JSON form without any change at the call.
template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  json::Codec<T>::write(w, value);
}

// The key is written in either case, with null for an unset value. Use it where readers expect the
// key to be present.
template <class T>
void member_or_null(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  w.key(key);
  if (value) {
    json::Codec<T>::write(w, *value);
  } else {
    w.null();
  }
}

// The counterpart of member_or_null: an unset value leaves out the key as well.
template <class T>
void member_if(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  if (value) member(w, key, *value);
}

// The list is held through a handle that can be empty. An empty handle and an empty list both come
// out as [], so readers need no null case.
void network_models(json::Writer& w, const SharedModelList& models) {
  w.key("network_models");
  w.begin_array();
  if (models) {
    for (const auto& entry : *models) w.value(entry);
  }
  w.end_array();
}

// Puts the schedule flat into the surrounding object under prefixed keys instead of nesting it.
// The two flags are written in every case, the start, the end and the next transition only when
// they are set.
void schedule_members(json::Writer& w, const ScheduleStatus& schedule) {
  member(w, "schedule_enabled", schedule.enabled);
  member_if(w, "schedule_start", schedule.start);
  member_if(w, "schedule_end", schedule.end);
  if (schedule.next_transition_at) {
    w.key("schedule_next_transition_at");
    // The time is signed but written as unsigned, so it is raised to 0 first. Without that, -5
    // would be converted to 18446744073709551611.
    w.unsigned_integer(static_cast<std::uint64_t>(std::max<std::int64_t>(0, *schedule.next_transition_at)));
  }
  member(w, "schedule_inside_window", schedule.inside_window);
}

// The members that cluster and swarm views share, from outbound_peers to thermal_paused.
template <class View>
void shared_network_members(json::Writer& w, const View& v) {
  // A template rather than a base class: any view type with these field names fits. The caller
  // must have opened the object and closes it afterwards, and a key added here appears in clusters
  // and swarms alike.
  member(w, "outbound_peers", v.outbound_peers);
  member(w, "inbound_peers", v.inbound_peers);
  member(w, "accepting_jobs", v.accepting_jobs);
  member(w, "connected", v.connected);
  network_models(w, v.network_models);
  schedule_members(w, v.schedule);
  member(w, "thermal_paused", v.thermal_paused);
}

// An unset name or visibility is shown as null, while last_error is left out when there is none,
// so the presence of that key already tells of an error.
void write_cluster(json::Writer& w, const ClusterStatusView& v) {
  w.begin_object();
  member(w, "cluster_id", v.cluster_id);
  member_or_null(w, "name", v.name);
  member_or_null(w, "visibility", v.visibility);
  member(w, "lobby_connected", v.lobby_connected);
  shared_network_members(w, v);
  member_if(w, "last_error", v.last_error);
  w.end_object();
}

// Differs from a cluster in its own members: it has p2p_connected where the cluster has
// lobby_connected, and neither visibility nor last_error.
void write_swarm(json::Writer& w, const SwarmStatusView& v) {
  w.begin_object();
  member(w, "swarm_id", v.swarm_id);
  member_or_null(w, "name", v.name);
  member(w, "p2p_connected", v.p2p_connected);
  shared_network_members(w, v);
  w.end_object();
}

// Supplies only the key and the array brackets; write_one must write exactly one complete value
// per item. An empty vector gives [].
template <class T, class F>
void list(json::Writer& w, std::string_view key, const std::vector<T>& items, F write_one) {
  w.key(key);
  w.begin_array();
  for (const auto& item : items) write_one(w, item);
  w.end_array();
}

// Wraps the connections in an object with a count for each direction. With three outbound peers
// and one inbound the counts are 3 and 1 and peers holds four entries. The counts are taken from
// the same vector that is written, so they cannot lag behind it.
void connections(json::Writer& w, const std::vector<ConnectionView>& peers) {
  // Matches the exact direction text. An entry with any other direction would appear in peers but
  // in neither count.
  const auto count = [&](std::string_view direction) {
    return static_cast<std::uint64_t>(
        std::ranges::count_if(peers, [&](const ConnectionView& c) { return c.direction == direction; }));
  };
  w.key("connections");
  w.begin_object();
  member(w, "outbound_count", count("outbound"));
  member(w, "inbound_count", count("inbound"));
  member(w, "peers", peers);
  w.end_object();
}

}  // namespace

// Writes one cluster into the caller's string with the same function as the full status, so a
// cluster looks the same in both.
void serialize_cluster_status(std::string& out, const ClusterStatusView& view) {
  json::Writer w(out);
  write_cluster(w, view);
}

// The same arrangement for a single swarm, through write_swarm.
void serialize_swarm_status(std::string& out, const SwarmStatusView& view) {
  json::Writer w(out);
  write_swarm(w, view);
}

// Writes the members in a fixed order into one flat object. The writer works on out by reference,
// so the text is complete only after end_object and is returned after that.
std::string serialize_client_status(const ClientStatusView& v) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  member(w, "peer_id", v.peer_id);
  member(w, "service_id", v.service_id);
  member(w, "service_name", v.service_name);
  member(w, "lobby_host", v.lobby_host);
  member(w, "lobby_api_url", v.lobby_api_url);
  member(w, "proxy_port", v.proxy_port);
  member(w, "proxy_bind", v.proxy_bind);
  member(w, "client_url", v.client_url);
  // Clusters and swarms go through the hand-written functions because they mix shared, flattened
  // and optional members. The other vectors in this object are handed to their codecs.
  list(w, "clusters", v.clusters, write_cluster);
  list(w, "swarms", v.swarms, write_swarm);
  member(w, "p2p_mode", v.p2p_mode);
  member(w, "credit_balance", v.credit_balance);
  member(w, "lobby_connected", v.lobby_connected);
  member(w, "setup_complete", v.setup_complete);
  member(w, "llm_servers", v.llm_servers);
  member(w, "attached_server_count", v.attached_server_count);
  member(w, "local_model_collisions", v.local_model_collisions);
  member(w, "local_models", v.local_models);
  member(w, "network_models", v.network_models);
  member(w, "hidden_models", v.hidden_models);
  // An unset value is written as null here, so the key is there on a machine for which no GPU data
  // was found.
  member_or_null(w, "gpu_host", v.gpu_host);
  member(w, "gpu_history", v.gpu_history);
  // Not a plain array: the function adds the counts around the peers.
  connections(w, v.connections);
  member(w, "model_start_requests", v.model_start_requests);
  member(w, "incoming_model_offers", v.incoming_model_offers);
  member(w, "incoming_connection_offers", v.incoming_connection_offers);
  member(w, "local_model_runs", v.local_model_runs);
  // The settings are spread over the top level of the status, not nested under a key of their own.
  // They come in two groups with the network flags and the thermal guard status between them.
  const SettingsView& settings = v.settings;
  member(w, "auto_approve_run_model_request", settings.auto_approve_run_model_request);
  member(w, "auto_approve_inference_connections", settings.auto_approve_inference_connections);
  member(w, "allow_unattested_peers", settings.allow_unattested_peers);
  member(w, "ollama_tls_insecure", settings.ollama_tls_insecure);
  // Null stands for a default that has not been configured. Leaving out the key would make that
  // case look like a reply that does not know the setting.
  member_or_null(w, "default_num_predict", settings.default_num_predict);
  member_or_null(w, "default_num_ctx", settings.default_num_ctx);
  member(w, "network_paused", v.network_paused);
  member(w, "network_disconnected", v.network_disconnected);
  member(w, "gpu_thermal_guard", v.gpu_thermal_guard);
  // These defaults and guard settings follow the same rule as the two above: an unset one appears
  // as null.
  member_or_null(w, "default_schedule_enabled", settings.default_schedule_enabled);
  member_or_null(w, "default_schedule_start", settings.default_schedule_start);
  member_or_null(w, "default_schedule_end", settings.default_schedule_end);
  member_or_null(w, "gpu_thermal_guard_enabled", settings.gpu_thermal_guard_enabled);
  member_or_null(w, "gpu_thermal_threshold_c", settings.gpu_thermal_threshold_c);
  member_or_null(w, "gpu_thermal_duration_secs", settings.gpu_thermal_duration_secs);
  member_or_null(w, "gpu_thermal_cooldown_c", settings.gpu_thermal_cooldown_c);
  member_or_null(w, "gpu_thermal_auto_resume", settings.gpu_thermal_auto_resume);
  w.end_object();
  return out;
}

// The empty json::For tag selects the overload for a type, and the functions below follow the same
// pattern. This record gives the settings as an object of their own, with the same keys that the
// status spreads over its top level.
const json::Record<SettingsView>& json_record(json::For<SettingsView>) {
  using V = SettingsView;
  // A local static is built once, on the first call, and the language guards that first
  // construction against concurrent callers. nulls_written at the end covers the whole record, so
  // its unset optionals match the nulls in the status.
  static const auto record =
      json::Record<V>("SettingsView")
          .required("auto_approve_run_model_request", &V::auto_approve_run_model_request)
          .required("auto_approve_inference_connections", &V::auto_approve_inference_connections)
          .required("allow_unattested_peers", &V::allow_unattested_peers)
          .required("ollama_tls_insecure", &V::ollama_tls_insecure)
          .optional("default_num_predict", &V::default_num_predict)
          .optional("default_num_ctx", &V::default_num_ctx)
          .optional("default_schedule_enabled", &V::default_schedule_enabled)
          .optional("default_schedule_start", &V::default_schedule_start)
          .optional("default_schedule_end", &V::default_schedule_end)
          .optional("gpu_thermal_guard_enabled", &V::gpu_thermal_guard_enabled)
          .optional("gpu_thermal_threshold_c", &V::gpu_thermal_threshold_c)
          .optional("gpu_thermal_duration_secs", &V::gpu_thermal_duration_secs)
          .optional("gpu_thermal_cooldown_c", &V::gpu_thermal_cooldown_c)
          .optional("gpu_thermal_auto_resume", &V::gpu_thermal_auto_resume)
          .nulls_written();
  // Returning a reference is valid because the static lives until the program ends.
  return record;
}

// config_kept_aside is the one optional member, and it is not marked to be written as null. The
// other values are computed by setup_state and are present in each reply.
const json::Record<SetupState>& json_record(json::For<SetupState>) {
  static const auto record = json::Record<SetupState>("SetupState")
                                 .required("complete", &SetupState::complete)
                                 .required("step", &SetupState::step)
                                 .required("has_peer", &SetupState::has_peer)
                                 .required("has_clusters", &SetupState::has_clusters)
                                 .required("has_swarms", &SetupState::has_swarms)
                                 .required("p2p_mode", &SetupState::p2p_mode)
                                 .required("has_llm", &SetupState::has_llm)
                                 .optional("config_kept_aside", &SetupState::config_kept_aside);
  return record;
}

// Describes the value behind SetupState's config_kept_aside. All three members are required, so
// the object comes complete or not at all.
const json::Record<ConfigKeptAside>& json_record(json::For<ConfigKeptAside>) {
  static const auto record = json::Record<ConfigKeptAside>("ConfigKeptAside")
                                 .required("path", &ConfigKeptAside::path)
                                 .required("kept_as", &ConfigKeptAside::kept_as)
                                 .required("reason", &ConfigKeptAside::reason);
  return record;
}

const json::Record<StatusMessage>& json_record(json::For<StatusMessage>) {
  static const auto record = json::Record<StatusMessage>("StatusMessage")
                                 .required("status", &StatusMessage::status)
                                 .required("message", &StatusMessage::message);
  return record;
}

// Reports the identity after registration together with the balance, and created_new_service tells
// a new service from one that already existed.
const json::Record<RegisterResult>& json_record(json::For<RegisterResult>) {
  static const auto record = json::Record<RegisterResult>("RegisterResult")
                                 .required("peer_id", &RegisterResult::peer_id)
                                 .required("service_id", &RegisterResult::service_id)
                                 .required("service_name", &RegisterResult::service_name)
                                 .required("credit_balance", &RegisterResult::credit_balance)
                                 .required("created_new_service", &RegisterResult::created_new_service);
  return record;
}

// The list sits under a "sessions" key instead of being a bare array, which leaves room for
// further members beside it.
const json::Record<ChatSessionList>& json_record(json::For<ChatSessionList>) {
  static const auto record =
      json::Record<ChatSessionList>("ChatSessionList").required("sessions", &ChatSessionList::sessions);
  return record;
}

// The short form for lists: it has the same first five keys as ChatSessionView but gives
// message_count in place of the messages, so a listing does not carry whole conversations.
const json::Record<ChatSessionSummary>& json_record(json::For<ChatSessionSummary>) {
  using V = ChatSessionSummary;
  static const auto record = json::Record<V>("ChatSessionSummary")
                                 .required("id", &V::id)
                                 .required("title", &V::title)
                                 .required("model", &V::model)
                                 .required("created_at_unix", &V::created_at_unix)
                                 .required("updated_at_unix", &V::updated_at_unix)
                                 .required("message_count", &V::message_count);
  return record;
}

// The full form of one session. It has no message_count, since the reader can count the messages
// themselves.
const json::Record<ChatSessionView>& json_record(json::For<ChatSessionView>) {
  using V = ChatSessionView;
  static const auto record = json::Record<V>("ChatSessionView")
                                 .required("id", &V::id)
                                 .required("title", &V::title)
                                 .required("model", &V::model)
                                 .required("created_at_unix", &V::created_at_unix)
                                 .required("updated_at_unix", &V::updated_at_unix)
                                 .required("messages", &V::messages);
  return record;
}

// Names the peers from two angles: counterparty_peer_id is relative to this peer, while
// consumer_peer_id and provider_peer_id are absolute. All keys are required, settled_at_unix among
// them, so each transaction has the same set of keys.
const json::Record<LocalTransactionView>& json_record(json::For<LocalTransactionView>) {
  using V = LocalTransactionView;
  static const auto record = json::Record<V>("LocalTransactionView")
                                 .required("req_id", &V::req_id)
                                 .required("role", &V::role)
                                 .required("counterparty_peer_id", &V::counterparty_peer_id)
                                 .required("consumer_peer_id", &V::consumer_peer_id)
                                 .required("provider_peer_id", &V::provider_peer_id)
                                 .required("model", &V::model)
                                 .required("total_tokens", &V::total_tokens)
                                 .required("local_credit_delta", &V::local_credit_delta)
                                 .required("status", &V::status)
                                 .required("reported_at_unix", &V::reported_at_unix)
                                 .required("settled_at_unix", &V::settled_at_unix);
  return record;
}

// Keeps consumed and earned apart instead of giving a net figure: 100 consumed and 40 earned
// remain two numbers and are not reduced to 60.
const json::Record<ModelUsage>& json_record(json::For<ModelUsage>) {
  static const auto record = json::Record<ModelUsage>("ModelUsage")
                                 .required("model", &ModelUsage::model)
                                 .required("consumed", &ModelUsage::consumed)
                                 .required("earned", &ModelUsage::earned);
  return record;
}

// The same pair of figures as ModelUsage, but grouped by peer, so only the first key differs.
const json::Record<PeerUsage>& json_record(json::For<PeerUsage>) {
  static const auto record = json::Record<PeerUsage>("PeerUsage")
                                 .required("peer_id", &PeerUsage::peer_id)
                                 .required("consumed", &PeerUsage::consumed)
                                 .required("earned", &PeerUsage::earned);
  return record;
}

// Gives the usage in two groupings, by model and by peer, beside separate totals for local and
// swarm tokens. Since both groupings are views of usage, a reader should not add one to the other.
const json::Record<TransactionStats>& json_record(json::For<TransactionStats>) {
  static const auto record = json::Record<TransactionStats>("TransactionStats")
                                 .required("by_model", &TransactionStats::by_model)
                                 .required("by_peer", &TransactionStats::by_peer)
                                 .required("local_tokens", &TransactionStats::local_tokens)
                                 .required("swarm_tokens", &TransactionStats::swarm_tokens);
  return record;
}

const json::Record<BlockedPeerRecord>& json_record(json::For<BlockedPeerRecord>) {
  static const auto record = json::Record<BlockedPeerRecord>("BlockedPeerRecord")
                                 .required("peer_id", &BlockedPeerRecord::peer_id)
                                 .required("blocked_at_unix", &BlockedPeerRecord::blocked_at_unix)
                                 .required("source", &BlockedPeerRecord::source)
                                 .required("reason", &BlockedPeerRecord::reason);
  return record;
}

// Utilisation and used memory belong to each sample. The last three readings are optional, so a
// reader must be ready for samples without a temperature, for example.
const json::Record<GpuHistorySample>& json_record(json::For<GpuHistorySample>) {
  using V = GpuHistorySample;
  static const auto record = json::Record<V>("GpuHistorySample")
                                 .required("ts_unix", &V::ts_unix)
                                 .required("utilization_pct", &V::utilization_pct)
                                 .required("memory_used_mb", &V::memory_used_mb)
                                 .optional("memory_utilization_pct", &V::memory_utilization_pct)
                                 .optional("temperature_c", &V::temperature_c)
                                 .optional("power_draw_w", &V::power_draw_w);
  return record;
}

// The keys are "short" and "long", but these words are reserved in C++, so the fields need longer
// names. Renaming a field does not change the JSON, while changing the string does.
const json::Record<GpuHistory>& json_record(json::For<GpuHistory>) {
  static const auto record = json::Record<GpuHistory>("GpuHistory")
                                 .required("short", &GpuHistory::short_samples)
                                 .required("long", &GpuHistory::long_samples);
  return record;
}

// triggered_at and peak_temp_c are optional, whereas the threshold is given in each case. active
// is the flag that build_client_status also passes on when it builds the membership views;
// caused_pause is separate from it, so the one should not be read as the other.
const json::Record<GpuThermalGuardStatus>& json_record(json::For<GpuThermalGuardStatus>) {
  using V = GpuThermalGuardStatus;
  static const auto record = json::Record<V>("GpuThermalGuardStatus")
                                 .required("active", &V::active)
                                 .optional("triggered_at", &V::triggered_at)
                                 .optional("peak_temp_c", &V::peak_temp_c)
                                 .required("threshold_c", &V::threshold_c)
                                 .required("caused_pause", &V::caused_pause);
  return record;
}

// Used for the stats of a connection. Apart from last_model every member is required, so a
// connection with stats but no traffic yet shows its counters and is not missing keys.
const json::Record<TokenStatsView>& json_record(json::For<TokenStatsView>) {
  using V = TokenStatsView;
  static const auto record = json::Record<V>("TokenStatsView")
                                 .required("tokens_per_sec", &V::tokens_per_sec)
                                 .required("requests_per_min", &V::requests_per_min)
                                 .required("session_tokens", &V::session_tokens)
                                 .required("lifetime_tokens", &V::lifetime_tokens)
                                 .required("total_requests", &V::total_requests)
                                 .required("active_requests", &V::active_requests)
                                 .required("error_count", &V::error_count)
                                 .required("bytes_sent", &V::bytes_sent)
                                 .required("bytes_received", &V::bytes_received)
                                 .required("avg_duration_ms", &V::avg_duration_ms)
                                 .optional("last_model", &V::last_model)
                                 .required("token_mismatch_count", &V::token_mismatch_count)
                                 .required("warnings", &V::warnings);
  return record;
}

// cluster_id and swarm_id are optional because a connection need not have both. direction is the
// text that the counts in connections() compare with, so a new spelling has to be changed there
// too. stats can be absent as a whole, which differs from stats whose counters are 0.
const json::Record<ConnectionView>& json_record(json::For<ConnectionView>) {
  using V = ConnectionView;
  static const auto record = json::Record<V>("ConnectionView")
                                 .required("peer_id", &V::peer_id)
                                 .optional("cluster_id", &V::cluster_id)
                                 .optional("swarm_id", &V::swarm_id)
                                 .required("direction", &V::direction)
                                 .required("since_secs", &V::since_secs)
                                 .required("data_channel_open", &V::data_channel_open)
                                 .required("blocked", &V::blocked)
                                 .required("attestation_flags", &V::attestation_flags)
                                 .optional("stats", &V::stats);
  return record;
}

// Names a model and the server that was passed over for it, so the client can show why that
// server's entry is not listed.
const json::Record<ModelCollision>& json_record(json::For<ModelCollision>) {
  static const auto record = json::Record<ModelCollision>("ModelCollision")
                                 .required("name", &ModelCollision::name)
                                 .required("skipped_server", &ModelCollision::skipped_server);
  return record;
}

// Reports only whether an API key or an admin token exists; neither value has a key here, and a
// new field should keep to that. write_null applies to the member just before it, so an unset
// label is written as null, while api_type, inference_engine and waiting carry no such mark. The
// order of the calls in this chain therefore matters.
const json::Record<LlmServerView>& json_record(json::For<LlmServerView>) {
  using V = LlmServerView;
  static const auto record = json::Record<V>("LlmServerView")
                                 .required("id", &V::id)
                                 .required("kind", &V::kind)
                                 .required("url", &V::url)
                                 .optional("label", &V::label)
                                 .write_null()
                                 .required("attached", &V::attached)
                                 .required("connected", &V::connected)
                                 .required("order", &V::order)
                                 .required("source", &V::source)
                                 .required("model_count", &V::model_count)
                                 .required("has_api_key", &V::has_api_key)
                                 .required("has_admin_token", &V::has_admin_token)
                                 .optional("api_type", &V::api_type)
                                 .required("models", &V::models)
                                 .required("advertise_to_cluster", &V::advertise_to_cluster)
                                 .optional("inference_engine", &V::inference_engine)
                                 .required("catalog_source", &V::catalog_source)
                                 .optional("waiting", &V::waiting);
  return record;
}

// Each optional member has its own write_null, so a cluster without a name or continent still has
// both keys, with null as their value.
const json::Record<PublicClusterView>& json_record(json::For<PublicClusterView>) {
  static const auto record = json::Record<PublicClusterView>("PublicClusterView")
                                 .required("cluster_id", &PublicClusterView::cluster_id)
                                 .optional("name", &PublicClusterView::name)
                                 .write_null()
                                 .optional("continent", &PublicClusterView::continent)
                                 .write_null();
  return record;
}

// A separate, smaller type than LlmServerView: a scanned server has no id, order or attached flag.
// healthy is a member of its own, so an entry in the scan result does not by itself mean that the
// server is usable.
const json::Record<ScannedLlmServer>& json_record(json::For<ScannedLlmServer>) {
  static const auto record = json::Record<ScannedLlmServer>("ScannedLlmServer")
                                 .required("kind", &ScannedLlmServer::kind)
                                 .required("url", &ScannedLlmServer::url)
                                 .required("model_count", &ScannedLlmServer::model_count)
                                 .required("latency_ms", &ScannedLlmServer::latency_ms)
                                 .required("healthy", &ScannedLlmServer::healthy);
  return record;
}

}  // namespace zurera
