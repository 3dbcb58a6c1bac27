#include "fake_llm_server.hpp"

#include <map>
#include <utility>

namespace zurera::test {

using nlohmann::json;

struct FakeLlmServer::State {
  std::mutex mutex;
  std::vector<FakeModel> models;
  std::optional<std::string> key;
  bool down = false;
  std::map<std::string, FakeReply> failures;
  std::vector<std::string> chat_pieces;
  bool cut = false;
  std::optional<std::string> cell_info;
};

FakeLlmServer::FakeLlmServer(FakeLlmKind kind) : kind_(kind), state_(std::make_shared<State>()) {
  // Every request goes through one handler, so state changes apply to all paths.
  http_.set_default(FakeReply::text(404, "not found"));
  for (const char* method : {"GET", "POST"}) {
    for (const char* path : {"/api/tags", "/api/ps", "/api/show", "/api/info", "/api/version", "/api/chat",
                             "/api/generate", "/api/embed", "/api/pull", "/v1/models", "/health",
                             "/v1/chat/completions", "/zurera/v1/info"}) {
      http_.on(method, path, [this](const RecordedRequest& r) { return answer(r); });
    }
  }
}

void FakeLlmServer::set_models(std::vector<FakeModel> models) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::move(models);
}

void FakeLlmServer::require_key(std::string key) {
  std::lock_guard lock(state_->mutex);
  if (key.empty()) {
    state_->key.reset();
  } else {
    state_->key = std::move(key);
  }
}

void FakeLlmServer::set_down(bool down) {
  std::lock_guard lock(state_->mutex);
  state_->down = down;
}

void FakeLlmServer::fail_path(std::string path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->failures.insert_or_assign(std::move(path), std::move(reply));
}

void FakeLlmServer::set_chat_pieces(std::vector<std::string> pieces, bool cut) {
  std::lock_guard lock(state_->mutex);
  state_->chat_pieces = std::move(pieces);
  state_->cut = cut;
}

void FakeLlmServer::set_cell_info(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->cell_info = std::move(body);
}

std::string FakeLlmServer::sse_chat(const std::string& model, const std::string& text) {
  std::string out;
  out += "data: " + json{{"model", model}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n";
  out += "data: " + json{{"model", model}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() + "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

std::string FakeLlmServer::ndjson_chat(const std::string& model, const std::string& text) {
  return json{{"model", model}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}.dump() +
         "\n" + json{{"model", model}, {"done", true}, {"prompt_eval_count", 1}, {"eval_count", 1}}.dump() + "\n";
}

FakeReply FakeLlmServer::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  return route(request, *state_);
}

FakeReply FakeLlmServer::route(const RecordedRequest& r, State& s) {
  if (s.down) return FakeReply::text(503, "down");
  if (const auto f = s.failures.find(r.path); f != s.failures.end()) return f->second;
  if (s.key && r.headers.get("Authorization") != "Bearer " + *s.key) {
    return FakeReply::json(401, json{{"error", "unauthorized"}});
  }
  const bool ollama = kind_ == FakeLlmKind::ollama;
  if (r.path == "/zurera/v1/info") {
    return s.cell_info ? FakeReply::text(200, *s.cell_info, "application/json") : FakeReply::text(404, "");
  }
  if (ollama && r.path == "/api/tags") {
    json models = json::array();
    for (const FakeModel& m : s.models) models.push_back({{"name", m.name}, {"model", m.name}, {"size", m.size}});
    return FakeReply::json(200, json{{"models", models}});
  }
  if (ollama && r.path == "/api/ps") {
    json models = json::array();
    for (const FakeModel& m : s.models) {
      if (!m.loaded) continue;
      json p{{"name", m.name}, {"model", m.name}, {"size", m.size}, {"expires_at", "2030-01-01T00:00:00Z"}};
      if (m.size_vram) p["size_vram"] = *m.size_vram;
      models.push_back(std::move(p));
    }
    return FakeReply::json(200, json{{"models", models}});
  }
  if (ollama && r.path == "/api/show") {
    const json body = json::parse(r.body, nullptr, false);
    for (const FakeModel& m : s.models) {
      if (body.is_object() && body.value("name", "") == m.name) return FakeReply::json(200, m.show);
    }
    return FakeReply::json(404, json{{"error", "model not found"}});
  }
  if (ollama && r.path == "/api/info") return FakeReply::json(200, json{{"gpus", json::array()}});
  if (ollama && r.path == "/api/version") return FakeReply::json(200, json{{"version", "0.6.0"}});
  if (!ollama && r.path == "/v1/models") {
    json data = json::array();
    for (const FakeModel& m : s.models) data.push_back({{"id", m.name}, {"object", "model"}});
    return FakeReply::json(200, json{{"object", "list"}, {"data", data}});
  }
  if (!ollama && r.path == "/health") return FakeReply::json(200, json{{"status", "ok"}});
  const bool chat = r.path == "/v1/chat/completions" || (ollama && (r.path == "/api/chat" || r.path == "/api/generate"));
  if (!chat || r.method != "POST") return FakeReply::text(404, "not found");
  const json body = json::parse(r.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  const bool sse = r.path == "/v1/chat/completions";
  const std::string type = sse ? "text/event-stream" : "application/x-ndjson";
  std::vector<FakePiece> pieces;
  if (s.chat_pieces.empty()) {
    pieces.push_back({sse ? sse_chat(model, "hello") : ndjson_chat(model, "hello")});
  } else {
    for (const std::string& p : s.chat_pieces) pieces.push_back({p});
  }
  FakeReply reply = FakeReply::chunked(200, type, std::move(pieces));
  reply.cut = s.cut;
  return reply;
}

}  // namespace zurera::test
