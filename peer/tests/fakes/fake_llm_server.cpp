/*
 * Plays an LLM server of one of two kinds, following a script that tests change through the
 * setters. A request to a registered path enters answer, which takes the mutex and lets route pick
 * the reply: first the server-wide states (hung, down, failed path, missing key), then the
 * endpoints of the kind. Chat and pull send scripted pieces when a test has set them and otherwise
 * build a reply from the request. Helpers that take a State& use it without locking, since answer
 * already holds the mutex and locking it again would deadlock.
 */
#include "peer/tests/fakes/fake_llm_server.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace zurera::test {

using nlohmann::json;

struct FakeLlmServer::State {
  std::mutex mutex;
  std::vector<FakeModel> models;
  std::optional<std::string> key;
  bool down = false;
  bool hung = false;
  std::map<std::string, FakeReply> failures;
  std::map<std::string, std::chrono::milliseconds> delays;
  // Empty selects the generated replies; cut, chat_hang and the drips are read only when this is
  // not empty.
  std::vector<std::string> chat_pieces;
  bool cut = false;
  bool chat_hang = false;
  std::string drip_text;
  std::chrono::milliseconds drip_every{0};
  int drips = 0;
  std::optional<std::string> cell_info;
  std::vector<std::string> pull_pieces;
  bool pull_cut = false;
  std::string reply_text = "hello";
  std::optional<FakeToolCall> tool_call;
  bool delete_method = true;
  std::chrono::milliseconds piece_delay{0};
  std::vector<std::string> refused_members;
  FakeRefusal refusal = FakeRefusal::openai;
};

FakeLlmServer::FakeLlmServer(FakeLlmKind kind, std::uint16_t port, std::string host)
    : kind_(kind), state_(std::make_shared<State>()), http_(port, std::move(host)) {
  // Every request goes through one handler, so state changes apply to all paths.
  http_.set_default(FakeReply::text(404, "not found"));
  // Three methods by 18 paths give 54 routes. A path missing here falls to the 404 default without
  // reaching route, so a new endpoint needs its path in this list as well as a branch there.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const char* path :
         {"/api/tags", "/api/ps", "/api/show", "/api/info", "/api/version", "/api/chat", "/api/generate",
          "/api/embed", "/api/embeddings", "/api/pull", "/api/push", "/api/create", "/api/delete",
          "/v1/models", "/v1/embeddings", "/health", "/v1/chat/completions", "/zurera/v1/info"}) {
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

void FakeLlmServer::set_hung(bool hung) {
  std::lock_guard lock(state_->mutex);
  state_->hung = hung;
}

void FakeLlmServer::fail_path(std::string path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->failures.insert_or_assign(std::move(path), std::move(reply));
}

void FakeLlmServer::delay_path(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  // Zero or a negative delay removes the entry, so the path goes back to the delay its reply
  // carries itself.
  if (delay.count() > 0) {
    state_->delays.insert_or_assign(std::move(path), delay);
  } else {
    state_->delays.erase(path);
  }
}

void FakeLlmServer::clear_failures() {
  std::lock_guard lock(state_->mutex);
  state_->failures.clear();
  state_->delays.clear();
}

void FakeLlmServer::set_chat_pieces(std::vector<std::string> pieces, bool cut, bool hang) {
  // The three settings are replaced together, so a call that leaves out cut and hang also clears
  // them from an earlier call.
  std::lock_guard lock(state_->mutex);
  state_->chat_pieces = std::move(pieces);
  state_->cut = cut;
  state_->chat_hang = hang;
}

void FakeLlmServer::set_chat_drips(std::string text, std::chrono::milliseconds every, int count) {
  std::lock_guard lock(state_->mutex);
  state_->drip_text = std::move(text);
  state_->drip_every = every;
  state_->drips = count;
}

void FakeLlmServer::set_piece_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->piece_delay = delay;
}

void FakeLlmServer::set_reply_text(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->reply_text = std::move(text);
}

void FakeLlmServer::set_tool_call(std::optional<FakeToolCall> call) {
  std::lock_guard lock(state_->mutex);
  state_->tool_call = std::move(call);
}

void FakeLlmServer::refuse_members(std::vector<std::string> members, FakeRefusal style) {
  std::lock_guard lock(state_->mutex);
  state_->refused_members = std::move(members);
  state_->refusal = style;
}

void FakeLlmServer::allow_delete_method(bool allowed) {
  std::lock_guard lock(state_->mutex);
  state_->delete_method = allowed;
}

void FakeLlmServer::set_pull_pieces(std::vector<std::string> pieces, bool cut) {
  std::lock_guard lock(state_->mutex);
  state_->pull_pieces = std::move(pieces);
  state_->pull_cut = cut;
}

// Multiplying before dividing keeps the steps exact: total 1000 in 4 steps gives 250, 500, 750 and
// 1000, and total 10 in 3 steps gives 3, 6 and 10, so the last line reaches the total. The product
// total * steps has to fit in 64 bits. With steps 0 the loop is skipped, and only the manifest and
// success lines remain.
std::string FakeLlmServer::pull_stream(std::uint64_t total, int steps) {
  std::string out = json{{"status", "pulling manifest"}}.dump() + "\n";
  for (int i = 1; i <= steps; ++i) {
    out += json{{"status", "pulling layer"},
                {"digest", "sha256:abc"},
                {"total", total},
                {"completed", total * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(steps)}}
               .dump() +
           "\n";
  }
  return out + json{{"status", "success"}}.dump() + "\n";
}

// Runs with the mutex held by answer. Only the default download touches the model list; with
// scripted pieces the list stays as it is, even if they report success.
FakeReply FakeLlmServer::pull(const RecordedRequest& r, State& s) {
  std::vector<FakePiece> pieces;
  if (s.pull_pieces.empty()) {
    const json body = json::parse(r.body, nullptr, false);
    const std::string name = body.is_object() ? body.value("name", "") : "";
    // The model joins the list while the reply is being built, so a listing can show it before a
    // slow download has sent its last line. A name already listed is not added twice.
    if (!name.empty() && std::ranges::find(s.models, name, &FakeModel::name) == s.models.end()) {
      FakeModel pulled;
      pulled.name = name;
      s.models.push_back(std::move(pulled));
    }
    // With a piece delay the download goes out line by line, so its progress can be watched.
    if (s.piece_delay.count() == 0) {
      pieces.push_back({pull_stream(1000, 4)});
    } else {
      const std::string stream = pull_stream(1000, 4);
      // Each line that pull_stream makes ends in a newline, so find always succeeds here. Without
      // one it would return npos, end would wrap to 0 and the loop would not move on. The 4-step
      // stream becomes 6 pieces: manifest, four layers, success.
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t end = stream.find('\n', at) + 1;
        pieces.push_back({stream.substr(at, end - at), s.piece_delay});
        at = end;
      }
    }
  }
  // Adds nothing when the default download was built above, as the script is then empty.
  for (const std::string& p : s.pull_pieces) pieces.push_back({p, s.piece_delay});
  FakeReply reply = FakeReply::chunked(200, "application/x-ndjson", std::move(pieces));
  reply.cut = s.pull_cut;
  return reply;
}

void FakeLlmServer::set_cell_info(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->cell_info = std::move(body);
}

// Puts the whole text in one delta, followed by an empty delta with the finish reason and the end
// marker; sse_chat_events is the one that splits by word. The blank line after each "data:" line
// is what ends an SSE event.
std::string FakeLlmServer::sse_chat(const std::string& model, const std::string& text) {
  std::string out;
  out += "data: " +
         json{{"model", model}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() +
         "\n\n";
  out += "data: " +
         json{{"model", model},
              {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}
             .dump() +
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// Two lines: the full text with done false, then an empty message with done true. The counts here
// are 1 and 1, not the kFake token constants that the generated replies use.
std::string FakeLlmServer::ndjson_chat(const std::string& model, const std::string& text) {
  return json{{"model", model}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}
             .dump() +
         "\n" +
         json{{"model", model},
              {"message", {{"role", "assistant"}, {"content", ""}}},
              {"done", true},
              {"prompt_eval_count", 1},
              {"eval_count", 1}}
             .dump() +
         "\n";
}

namespace {

// Fixed rather than read from a clock, so equal requests get equal bytes.
constexpr std::uint64_t kFakeCreated = 1700000000;

// The total is derived, 11 + 7 = 18, so it follows when either constant changes.
json usage_object() {
  return {{"prompt_tokens", kFakePromptTokens},
          {"completion_tokens", kFakeCompletionTokens},
          {"total_tokens", kFakePromptTokens + kFakeCompletionTokens}};
}

// The frame shared by all chunks of a stream. The id is the same in each, which lets a client see
// them as parts of one completion.
json chunk(const std::string& model, json choices) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", kFakeCreated},
          {"model", model},
          {"choices", std::move(choices)}};
}

// Wraps one delta as a one-element choices array. The finish reason is sent as null until the
// closing chunk names one.
json choice(json delta, json finish_reason = nullptr) {
  return json::array(
      {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}});
}

// The words of the text, each with the space that follows it.
std::vector<std::string> words(const std::string& text) {
  // Joining the pieces gives back the exact text: "a  b" with two spaces becomes "a ", " " and
  // "b". An empty text gives no pieces at all.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace

// A tool call takes the place of the text: content becomes null and the finish reason
// "tool_calls". The arguments go out as a string, not as nested JSON, so they are not parsed here
// and even malformed ones reach the client.
std::string FakeLlmServer::whole_chat(const std::string& model, const std::string& text,
                                      const std::optional<FakeToolCall>& call) {
  json message = {{"role", "assistant"}, {"content", text}};
  if (call) {
    message["content"] = nullptr;
    message["tool_calls"] =
        json::array({{{"id", "call_fake0"},
                      {"type", "function"},
                      {"function", {{"name", call->name}, {"arguments", call->arguments}}}}});
  }
  return json{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", kFakeCreated},
      {"model", model},
      {"choices",
       json::array({{{"index", 0}, {"message", message}, {"finish_reason", call ? "tool_calls" : "stop"}}})},
      {"usage", usage_object()}}
      .dump();
}

// The order is role, content or tool call, finish, optional usage, end marker. The text "hello"
// gives 4 events, or 5 with usage; a tool call gives 6, or 7 with usage.
std::vector<std::string> FakeLlmServer::sse_chat_events(const std::string& model, const std::string& text,
                                                        const std::optional<FakeToolCall>& call,
                                                        bool with_usage) {
  std::vector<std::string> events;
  const auto add = [&](const json& value) { events.push_back("data: " + value.dump() + "\n\n"); };
  add(chunk(model, choice({{"role", "assistant"}, {"content", ""}})));
  if (call) {
    add(chunk(model, choice({{"tool_calls",
                              json::array({{{"index", 0},
                                            {"id", "call_fake0"},
                                            {"type", "function"},
                                            {"function", {{"name", call->name}, {"arguments", ""}}}}})}})));
    // The arguments are sent in two halves so that a client has to join them: {"a":1} has 7 bytes,
    // so it goes out as {"a and ":1}. The first call chunk carries the id and name, while these
    // carry only the index that ties them to it.
    const std::size_t half = call->arguments.size() / 2;
    for (const std::string& part : {call->arguments.substr(0, half), call->arguments.substr(half)}) {
      add(chunk(model, choice({{"tool_calls",
                                json::array({{{"index", 0}, {"function", {{"arguments", part}}}}})}})));
    }
    add(chunk(model, choice(json::object(), "tool_calls")));
  } else {
    for (const std::string& word : words(text)) add(chunk(model, choice({{"content", word}})));
    add(chunk(model, choice(json::object(), "stop")));
  }
  // The usage chunk has an empty choices array and comes after the finish reason, so a client
  // can't stop reading at the finish or assume that a first choice exists.
  if (with_usage) {
    json last = chunk(model, json::array());
    last["usage"] = usage_object();
    add(last);
  }
  events.push_back("data: [DONE]\n\n");
  return events;
}

FakeReply FakeLlmServer::chat_completion(const RecordedRequest& r, State& s) {
  // With exceptions turned off, a malformed body parses to a discarded value that is not an
  // object. It then gets a whole reply with an empty model name instead of an error.
  const json body = json::parse(r.body, nullptr, false);
  const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                ? body["model"].get<std::string>()
                                : "";
  // Only the JSON value true turns streaming on; a missing member, null or the string "true" gets
  // the whole reply.
  const bool stream = body.is_object() && body.value("stream", json()) == json(true);
  const bool tools =
      body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
  // The scripted call is used only if the request offers a non-empty tools array; otherwise the
  // client gets plain text.
  const std::optional<FakeToolCall> call = tools ? s.tool_call : std::nullopt;
  if (!stream) return FakeReply::text(200, whole_chat(model, s.reply_text, call), "application/json");
  // The body is known to be an object here, since stream could not be true otherwise. The contains
  // check is needed because operator[] on a const json must not be given a missing key.
  const json* options = body.contains("stream_options") ? &body["stream_options"] : nullptr;
  const bool with_usage =
      options != nullptr && options->is_object() && options->value("include_usage", false) == true;
  std::vector<FakePiece> pieces;
  for (std::string& event : sse_chat_events(model, s.reply_text, call, with_usage))
    pieces.push_back({std::move(event)});
  return FakeReply::chunked(200, "text/event-stream", std::move(pieces));
}

namespace {

// These values are exact in binary floating point, so a test can compare them for equality after
// the trip through JSON.
const json kFakeEmbedding = json::array({0.25, -0.5, 1});

// A strict server's refusal of a member of the request body (FakeRefusal).
FakeReply refusal_reply(FakeRefusal style, const std::string& member, const json& body) {
  // The caller has checked that body is an object holding member; the pydantic style depends on
  // that, as it echoes the member's value from a const json.
  switch (style) {
    case FakeRefusal::openai:
      return FakeReply::json(400, json{{"error",
                                        {{"message", "Unrecognized request argument supplied: " + member},
                                         {"type", "invalid_request_error"}}}});
    case FakeRefusal::pydantic:
      return FakeReply::json(422, json{{"detail", json::array({{{"type", "extra_forbidden"},
                                                                {"loc", json::array({"body", member})},
                                                                {"msg", "Extra inputs are not permitted"},
                                                                {"input", body[member]}}})}});
    case FakeRefusal::axum:
      // The column is the length of the body as dumped again without whitespace, so a body sent
      // with spaces or line breaks was longer than this number says.
      return FakeReply::text(
          422, "Failed to deserialize the JSON body into the target type: unknown field `" + member +
                   "`, expected one of `model`, `messages`, `stream` at line 1 column " +
                   std::to_string(body.dump().size()));
  }
  // Reached only by a value outside the enum, as each named style returns above.
  return FakeReply::text(400, "refused");
}

// /api/chat and /api/generate as an Ollama server answers them: NDJSON, one
// line per word and a closing line with the counts, unless "stream" is false
// (Ollama streams by default), then one JSON object.
FakeReply ollama_native_reply(const RecordedRequest& r, const std::string& text) {
  const json body = json::parse(r.body, nullptr, false);
  const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                ? body["model"].get<std::string>()
                                : "";
  // The reverse of chat_completion's test: anything but the JSON value false streams, including a
  // missing member or a body that can't be parsed.
  const bool stream = !(body.is_object() && body.value("stream", json()) == json(false));
  const bool chat = r.path == "/api/chat";
  // Builds a line for both endpoints: chat nests the text in a message, generate puts it in
  // "response". A line with done set also carries the reason and the token counts.
  const auto line = [&](const std::string& piece, bool done) {
    json out = {{"model", model}, {"created_at", "2026-01-01T00:00:00Z"}, {"done", done}};
    if (chat) {
      out["message"] = {{"role", "assistant"}, {"content", piece}};
    } else {
      out["response"] = piece;
    }
    if (done) {
      out["done_reason"] = "stop";
      out["prompt_eval_count"] = kFakePromptTokens;
      out["eval_count"] = kFakeCompletionTokens;
    }
    return out.dump();
  };
  // Text and counts share one object here, whereas the stream below keeps the counts for a last
  // line with empty text. "hello" therefore streams as two lines.
  if (!stream) return FakeReply::text(200, line(text, true), "application/json; charset=utf-8");
  std::vector<FakePiece> pieces;
  for (const std::string& word : words(text)) pieces.push_back({line(word, false) + "\n"});
  pieces.push_back({line("", true) + "\n"});
  return FakeReply::chunked(200, "application/x-ndjson", std::move(pieces));
}

}  // namespace

// Of the four paths sent here only delete changes the model list; the others get a fixed progress
// report. A pull sent by POST does not arrive here, because route hands it to pull first.
FakeReply FakeLlmServer::model_change(const RecordedRequest& r, State& s) {
  const json body = json::parse(r.body, nullptr, false);
  if (r.path == "/api/delete") {
    // Only the DELETE method is refused, and before the model is looked up, so the list is
    // untouched and a client can try again with POST.
    if (r.method == "DELETE" && !s.delete_method) return FakeReply::text(405, "method not allowed");
    // "model" wins over "name" when both are given. A body that is not an object leaves the name
    // empty, which ends in the 404 below unless a model with an empty name is listed.
    const std::string name = body.is_object() ? body.value("model", body.value("name", "")) : "";
    const auto found =
        std::find_if(s.models.begin(), s.models.end(), [&](const FakeModel& m) { return m.name == name; });
    if (found == s.models.end())
      return FakeReply::json(404, json{{"error", "model '" + name + "' not found"}});
    s.models.erase(found);
    return FakeReply::text(200, "", "application/json");
  }
  // Pull, push and create report their progress as NDJSON.
  return FakeReply::text(200, "{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n",
                         "application/x-ndjson");
}

// The lock covers the whole choice of a reply, so a setter can't change the script halfway through
// one. A delay is only noted in the reply, and nothing sleeps here while the lock is held.
FakeReply FakeLlmServer::answer(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  FakeReply reply = route(request, *state_);
  // The longer delay wins rather than the sum: a fail_path reply with 50 ms on a path delayed by
  // 200 ms waits 200 ms.
  if (const auto late = state_->delays.find(request.path); late != state_->delays.end())
    reply.delay = std::max(reply.delay, late->second);
  return reply;
}

// The order of the first checks is the rule for combined settings: hung beats down, down beats a
// failed path, and a failed path is answered without looking at the key. Below them the first
// matching branch wins, so narrower cases must stay above wider ones.
FakeReply FakeLlmServer::route(const RecordedRequest& r, State& s) {
  if (s.hung) {
    FakeReply never;
    never.hang = true;
    return never;
  }
  if (s.down) return FakeReply::text(503, "down");
  // Returns a copy, so the path keeps failing until clear_failures is called.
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
    for (const FakeModel& m : s.models)
      models.push_back({{"name", m.name}, {"model", m.name}, {"size", m.size}});
    return FakeReply::json(200, json{{"models", models}});
  }
  if (ollama && r.path == "/api/ps") {
    json models = json::array();
    for (const FakeModel& m : s.models) {
      // Only loaded models appear here, while /api/tags lists them all. A model without size_vram
      // leaves the member out rather than sending zero.
      if (!m.loaded) continue;
      json p{{"name", m.name}, {"model", m.name}, {"size", m.size}, {"expires_at", "2030-01-01T00:00:00Z"}};
      if (m.size_vram) p["size_vram"] = *m.size_vram;
      models.push_back(std::move(p));
    }
    return FakeReply::json(200, json{{"models", models}});
  }
  if (ollama && r.path == "/api/show") {
    const json body = json::parse(r.body, nullptr, false);
    const std::string name = body.is_object() ? body.value("model", body.value("name", "")) : "";
    for (const FakeModel& m : s.models) {
      if (name == m.name) return FakeReply::json(200, m.show);
    }
    return FakeReply::json(404, json{{"error", "model not found"}});
  }
  if (ollama && r.path == "/api/info") return FakeReply::json(200, json{{"gpus", json::array()}});
  if (ollama && r.path == "/api/version") return FakeReply::json(200, json{{"version", "0.6.0"}});
  // Must stay above the model_change branch, which also accepts /api/pull and would answer without
  // adding the model.
  if (ollama && r.path == "/api/pull" && r.method == "POST") return pull(r, s);
  if (!ollama && r.path == "/v1/models") {
    json data = json::array();
    // A model set loaded reports its load state, as servers that lend their models do.
    for (const FakeModel& m : s.models) {
      json item = {{"id", m.name}, {"object", "model"}};
      if (m.loaded) item["_status"] = {{"loaded", true}};
      data.push_back(std::move(item));
    }
    return FakeReply::json(200, json{{"object", "list"}, {"data", data}});
  }
  if (!ollama && r.path == "/health") return FakeReply::json(200, json{{"status", "ok"}});
  if (ollama && r.path == "/api/embed") {
    return FakeReply::json(200, json{{"model", json::parse(r.body, nullptr, false).value("model", "")},
                                     {"embeddings", json::array({kFakeEmbedding})}});
  }
  if (ollama && r.path == "/api/embeddings") return FakeReply::json(200, json{{"embedding", kFakeEmbedding}});
  // Served by both kinds, with one vector whatever the input holds.
  if (r.path == "/v1/embeddings") {
    return FakeReply::json(
        200, json{{"object", "list"},
                  {"data",
                   json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", kFakeEmbedding}}})}});
  }
  if (ollama && (r.path == "/api/delete" || r.path == "/api/pull" || r.path == "/api/push" ||
                 r.path == "/api/create")) {
    return model_change(r, s);
  }
  // Takes native chats only while no pieces are scripted; with pieces set they go on to the raw
  // reply at the end. Methods other than POST fall through to the 404.
  if (ollama && (r.path == "/api/chat" || r.path == "/api/generate") && s.chat_pieces.empty() &&
      r.method == "POST") {
    return ollama_native_reply(r, s.reply_text);
  }
  const bool chat =
      r.path == "/v1/chat/completions" || (ollama && (r.path == "/api/chat" || r.path == "/api/generate"));
  // Also catches paths that belong to the other kind, such as /api/tags on an openai server.
  if (!chat || r.method != "POST") return FakeReply::text(404, "not found");
  // Checked before the scripted pieces, so a refusal wins over them. The first match in the order
  // of refused_members is named, not the first in the body, and the native chat paths are not
  // checked.
  if (r.path == "/v1/chat/completions" && !s.refused_members.empty()) {
    const json body = json::parse(r.body, nullptr, false);
    for (const std::string& member : s.refused_members) {
      if (body.is_object() && body.contains(member)) return refusal_reply(s.refusal, member, body);
    }
  }
  if (r.path == "/v1/chat/completions" && s.chat_pieces.empty()) return chat_completion(r, s);
  const json body = json::parse(r.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  const bool sse = r.path == "/v1/chat/completions";
  const std::string type = sse ? "text/event-stream" : "application/x-ndjson";
  std::vector<FakePiece> pieces;
  if (s.chat_pieces.empty()) {
    pieces.push_back({ndjson_chat(model, "hello")});  // the SSE case was answered above
  } else {
    // Pieces go out as given, so the model name and the stream member of the request have no
    // effect on them. Two pieces and three drips make five chunks, the first two spaced by
    // piece_delay and the rest by drip_every.
    for (const std::string& p : s.chat_pieces) pieces.push_back({p, s.piece_delay});
    for (int n = 0; n < s.drips; ++n) pieces.push_back({s.drip_text, s.drip_every});
  }
  FakeReply reply = FakeReply::chunked(200, type, std::move(pieces));
  reply.cut = s.cut;
  reply.hang = s.chat_hang;
  return reply;
}

}  // namespace zurera::test
