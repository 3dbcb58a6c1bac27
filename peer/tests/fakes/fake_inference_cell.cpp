/*
 * Plays a scripted inference cell: the constructor points five routes at one handler, and the
 * setters change what that handler will say. Setters and handler share one state under its mutex,
 * so a test may change the script while requests are being answered. Only the pull routes ask for
 * the admin token; info, health and the model list are answered before it is checked.
 */
#include "peer/tests/fakes/fake_inference_cell.hpp"

#include <nlohmann/json.hpp>

namespace zurera::test {

using nlohmann::json;

struct FakeInferenceCell::State {
  std::mutex mutex;
  std::optional<std::string> token;
  std::vector<std::string> statuses{"ok"};
  std::optional<std::string> error;
  std::size_t polls = 0;
  std::vector<std::string> models;
};

FakeInferenceCell::FakeInferenceCell(std::string job_id)
    : state_(std::make_shared<State>()), job_id_(std::move(job_id)) {
  http_.set_default(FakeReply::text(404, "not found"));
  const auto handler = [this](const RecordedRequest& r) { return answer(r); };
  http_.on("GET", "/zurera/v1/info", handler);
  http_.on("GET", "/v1/models", handler);
  http_.on("GET", "/health", handler);
  http_.on("POST", "/zurera/v1/models/pull", handler);
  // Built from the member job_id_, because the parameter job_id has already been moved from.
  http_.on("GET", "/zurera/v1/models/pull/" + job_id_, handler);
}

void FakeInferenceCell::require_admin_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->token = std::move(token);
}

void FakeInferenceCell::set_job_statuses(std::vector<std::string> statuses,
                                         std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->statuses = std::move(statuses);
  state_->error = std::move(error);
  // Restarts the script, so the next status request gets the first word of the new list.
  state_->polls = 0;
}

void FakeInferenceCell::set_models(std::vector<std::string> models) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::move(models);
}

FakeReply FakeInferenceCell::answer(const RecordedRequest& r) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (r.path == "/zurera/v1/info")
    return FakeReply::json(200, json{{"engine", "llamacpp"}, {"version", "1"}});
  if (r.path == "/health") return FakeReply::json(200, json{{"status", "ok"}});
  if (r.path == "/v1/models") {
    json data = json::array();
    for (const std::string& m : s.models) data.push_back({{"id", m}, {"object", "model"}});
    return FakeReply::json(200, json{{"object", "list"}, {"data", data}});
  }
  if (s.token && r.headers.get("Authorization") != "Bearer " + *s.token) {
    return FakeReply::text(401, "admin token required");
  }
  if (r.method == "POST") return FakeReply::json(200, json{{"job_id", job_id_}});
  // With statuses {"queued", "running"}, polls 0, 1 and 2 read indexes 0, 1 and 1, so the last
  // word repeats. The empty check comes first because size() - 1 would wrap around.
  const std::string status = s.statuses.empty() ? "ok" : s.statuses[std::min(s.polls, s.statuses.size() - 1)];
  ++s.polls;
  json record{{"id", job_id_}, {"status", status}, {"repo", "owner/name"}, {"started_at", 1700000000}};
  if (status == "failed" && s.error) record["error"] = *s.error;
  return FakeReply::json(200, record);
}

}  // namespace zurera::test
