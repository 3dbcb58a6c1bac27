#pragma once
// Fake LLM servers for tests, speaking the Ollama API (tags, ps, show, info,
// version, chat and generate as NDJSON, OpenAI chat as SSE) or the
// OpenAI-compatible API (models, health, chat as SSE or whole JSON). They run
// on FakeHttpServer (127.0.0.1, own thread). A server can require an API key,
// be taken down (every request 503) and brought back, fail single paths, and
// send chat replies in chosen chunks (split anywhere, even inside a character)
// or cut short.
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.hpp"

namespace zurera::test {

enum class FakeLlmKind { ollama, openai };

struct FakeModel {
  std::string name;
  bool loaded = false;
  std::uint64_t size = 1000;
  std::optional<std::uint64_t> size_vram;
  nlohmann::json show = nlohmann::json{{"capabilities", {"completion"}}};
};

class FakeLlmServer {
 public:
  explicit FakeLlmServer(FakeLlmKind kind);

  std::string base_url() const { return http_.url(); }
  FakeHttpServer& http() { return http_; }
  std::vector<RecordedRequest> requests() const { return http_.requests(); }

  void set_models(std::vector<FakeModel> models);
  // Requests without "Authorization: Bearer <key>" get 401; an empty key lifts it.
  void require_key(std::string key);
  // Down: every request is answered 503 until brought up again.
  void set_down(bool down);
  // Replaces one path's reply (any method) with this one.
  void fail_path(std::string path, FakeReply reply);
  // The pieces of every chat or generate reply (raw bytes, sent as chunks);
  // empty: a reply made of the words of `chat_text`.
  void set_chat_pieces(std::vector<std::string> pieces, bool cut = false);
  // The body of GET /zurera/v1/info (404 when unset).
  void set_cell_info(std::string body);

  // SSE and NDJSON bodies of a chat reply that says `text`.
  static std::string sse_chat(const std::string& model, const std::string& text);
  static std::string ndjson_chat(const std::string& model, const std::string& text);

 private:
  struct State;
  FakeReply answer(const RecordedRequest& request);
  FakeReply route(const RecordedRequest& request, State& state);

  FakeLlmKind kind_;
  std::shared_ptr<State> state_;
  FakeHttpServer http_;
};

}  // namespace zurera::test
