#pragma once
// The request bodies of the client API's core routes (setup, registration,
// beta sign-up, settings, chat sessions), read by read_json_body. Keys are
// matched exactly; undeclared keys are skipped; a key given twice is refused.
// Each record may also come as an array of its values in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/clearable.hpp"
#include "platform/json/fwd.hpp"
#include "tx_db/views.hpp"

namespace zurera {

// POST /api/client/register. The array form must hold the first two values.
struct RegisterBody {
  bool registered = false;
  bool has_existing_service = false;  // required
  std::optional<std::string> service_name;
  std::optional<std::string> service_password;
  std::optional<std::string> peer_id;
  std::optional<std::string> cluster_name;
  std::optional<std::string> contact_email;
  bool terms_accepted = false;
};

// POST /api/client/beta-signup. The array form must hold the first three values.
struct BetaSignupBody {
  std::string email;
  std::string service_name;
  std::string service_password;
  bool terms_accepted = false;
};

// PUT /api/client/settings: a partial update; absent and null leave a setting
// alone, except for the two request defaults, where null clears. The array
// form must hold all fourteen values.
struct SettingsUpdateBody {
  std::optional<bool> auto_approve_run_model_request;
  std::optional<bool> auto_approve_inference_connections;
  std::optional<bool> allow_unattested_peers;
  std::optional<bool> ollama_tls_insecure;
  platform::json::Clearable<std::uint64_t> default_num_predict;
  platform::json::Clearable<std::uint64_t> default_num_ctx;
  std::optional<bool> default_schedule_enabled;
  std::optional<std::string> default_schedule_start;
  std::optional<std::string> default_schedule_end;
  std::optional<bool> gpu_thermal_guard_enabled;
  std::optional<std::uint8_t> gpu_thermal_threshold_c;
  std::optional<std::uint64_t> gpu_thermal_duration_secs;
  std::optional<std::uint8_t> gpu_thermal_cooldown_c;
  std::optional<bool> gpu_thermal_auto_resume;
};

// POST /api/client/chat/sessions. Both values may be left off the array form.
struct CreateChatSessionBody {
  std::optional<std::string> model;
  std::optional<std::string> title;
};

// A list that remembers whether its key was given at all: an absent key reads
// as an empty list that was not given; null is refused like any list.
struct GivenMessages {
  bool given = false;
  std::vector<ChatMessage> items;
};

// PUT /api/client/chat/sessions/:id. All three values may be left off the array form.
struct PutChatSessionBody {
  std::optional<std::string> title;
  std::optional<std::string> model;
  GivenMessages messages;
};

const platform::json::Record<RegisterBody>& json_record(platform::json::For<RegisterBody>);
const platform::json::Record<BetaSignupBody>& json_record(platform::json::For<BetaSignupBody>);
const platform::json::Record<SettingsUpdateBody>& json_record(platform::json::For<SettingsUpdateBody>);
const platform::json::Record<CreateChatSessionBody>& json_record(platform::json::For<CreateChatSessionBody>);
const platform::json::Record<PutChatSessionBody>& json_record(platform::json::For<PutChatSessionBody>);

}  // namespace zurera

namespace zurera::platform::json {

template <class T>
struct Codec;
class Reader;
class Writer;

template <>
struct Codec<zurera::GivenMessages> {
  static bool read(Reader& r, zurera::GivenMessages& out);
  static void write(Writer& w, const zurera::GivenMessages& value);
};

}  // namespace zurera::platform::json
