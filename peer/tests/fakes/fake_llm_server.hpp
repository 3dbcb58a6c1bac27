#pragma once
// Fake LLM servers for tests, speaking the Ollama API (tags, ps, show, info,
// version, chat and generate as NDJSON or one object, embed, embeddings,
// delete, pull, push and create, OpenAI chat as SSE) or the
// OpenAI-compatible API (models, health, chat as SSE or whole JSON, embeddings;
// a model set loaded reports "_status": {"loaded": true}, so it is lent). They run
// on FakeHttpServer (127.0.0.1 unless told otherwise, own thread). A server can require an API key,
// be taken down (every request 503) or hung (no request answered) and brought
// back, fail single paths (any status, a hung reply) or answer them late, and send chat replies in
// chosen chunks (split anywhere, even inside a character; CRLF; no final
// newline) or cut short.
//
// Chat completions (both kinds serve POST /v1/chat/completions) answer the way
// an OpenAI-compatible server does: whole JSON unless "stream" is true, else
// SSE chunks (role, one chunk per word, finish) and, when the request asks for
// stream_options.include_usage, a usage chunk, then "data: [DONE]". With a tool
// call set and tools in the request, the reply is that structured call.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "peer/tests/fakes/fake_http_server.hpp"

namespace zurera::test {

enum class FakeLlmKind { ollama, openai };

// How a strict server refuses a request member it does not know:
//   openai    400 {"error":{"message":"Unrecognized request argument supplied:
//   <member>","type":"invalid_request_error"}} pydantic  422
//   {"detail":[{"type":"extra_forbidden","loc":["body","<member>"],"msg":"Extra inputs are not
//   permitted",…}]}
//             (a FastAPI server whose request model forbids extra members)
//   axum      422 text/plain "Failed to deserialize the JSON body into the target type: unknown field
//   `<member>`, …"
//             (a Rust server whose request type denies unknown fields)
enum class FakeRefusal { openai, pydantic, axum };

struct FakeToolCall {
  std::string name;
  std::string arguments;  // JSON text
};

// Token counts of every chat completion reply.
inline constexpr std::uint32_t kFakePromptTokens = 11;
inline constexpr std::uint32_t kFakeCompletionTokens = 7;

struct FakeModel {
  std::string name;
  bool loaded = false;
  std::uint64_t size = 1000;
  std::optional<std::uint64_t> size_vram{};
  nlohmann::json show = nlohmann::json{{"capabilities", {"completion"}}};
};

class FakeLlmServer {
 public:
  // Port 0 lets the system pick one; host is the address it listens on.
  explicit FakeLlmServer(FakeLlmKind kind, std::uint16_t port = 0, std::string host = "127.0.0.1");

  std::string base_url() const { return http_.url(); }
  FakeHttpServer& http() { return http_; }
  std::vector<RecordedRequest> requests() const { return http_.requests(); }

  void set_models(std::vector<FakeModel> models);
  // Requests without "Authorization: Bearer <key>" get 401; an empty key lifts it.
  void require_key(std::string key);
  // Down: every request is answered 503 until brought up again.
  void set_down(bool down);
  // Hung: every request is read and never answered (a server busy loading a
  // large model, or stuck) until let go again; replies already hanging stay so.
  void set_hung(bool hung);
  // Replaces one path's reply (any method) with this one.
  void fail_path(std::string path, FakeReply reply);
  // One path answers as usual, each reply after `delay` (none: at once again):
  // a server slow to list its models (a busy disk) that chats at once.
  void delay_path(std::string path, std::chrono::milliseconds delay);
  // Every path answers as before fail_path and delay_path.
  void clear_failures();
  // The pieces of every chat or generate reply (raw bytes, sent as chunks);
  // empty: a reply made of the words of `chat_text`. With `hang`, the reply
  // sends them (and the drips) and then goes silent, never ending.
  void set_chat_pieces(std::vector<std::string> pieces, bool cut = false, bool hang = false);
  // After the chat pieces, `count` pieces of `text`, each `every` after the
  // one before (a server that dribbles: a keep-alive, or a stuck model).
  void set_chat_drips(std::string text, std::chrono::milliseconds every, int count);
  // The reply text of chat completions (default "hello").
  void set_reply_text(std::string text);
  // Requests that offer tools get this call as a structured tool call.
  void set_tool_call(std::optional<FakeToolCall> call);
  // A strict server: a chat completion request that carries one of these
  // top-level members is refused, naming the member, in the given style.
  void refuse_members(std::vector<std::string> members, FakeRefusal style = FakeRefusal::openai);
  // False: DELETE /api/delete is answered 405 (an older server); POST still deletes.
  void allow_delete_method(bool allowed);
  // The pieces of the /api/pull reply (NDJSON bytes, sent as chunks, cut short
  // when asked); empty: a short download that ends with "success" and adds the
  // pulled model to the server's list.
  void set_pull_pieces(std::vector<std::string> pieces, bool cut = false);
  // The NDJSON lines of a pull of `total` bytes in `steps` progress lines,
  // ending with {"status":"success"}.
  static std::string pull_stream(std::uint64_t total, int steps);
  // The pause before each piece of the chat and pull pieces above (default
  // none); with a pause, the default pull sends one progress line per piece.
  void set_piece_delay(std::chrono::milliseconds delay);
  // The body of GET /zurera/v1/info (404 when unset).
  void set_cell_info(std::string body);

  // SSE and NDJSON bodies of a chat reply that says `text`.
  static std::string sse_chat(const std::string& model, const std::string& text);
  static std::string ndjson_chat(const std::string& model, const std::string& text);
  // A chat completion reply as an OpenAI-compatible server sends it.
  static std::string whole_chat(const std::string& model, const std::string& text,
                                const std::optional<FakeToolCall>& call);
  static std::vector<std::string> sse_chat_events(const std::string& model, const std::string& text,
                                                  const std::optional<FakeToolCall>& call, bool with_usage);

 private:
  struct State;
  FakeReply answer(const RecordedRequest& request);
  FakeReply route(const RecordedRequest& request, State& state);
  FakeReply chat_completion(const RecordedRequest& request, State& state);
  FakeReply model_change(const RecordedRequest& request, State& state);
  FakeReply pull(const RecordedRequest& request, State& state);

  FakeLlmKind kind_;
  std::shared_ptr<State> state_;
  FakeHttpServer http_;
};

}  // namespace zurera::test
