/*
 * Turns a delete request into one call to the Ollama server that holds the model, and hands that
 * server's reply back whole. The steps run as a chain of checks in which a failure returns its own
 * error response, so nothing is deleted before setup is complete, a name is known and a server is
 * chosen.
 */
#include "llm_proxy/ollama_delete.hpp"

#include "llm_backend/model_delete.hpp"
#include "llm_proxy/server_choice.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// "model" when the key is there (its text, else none), otherwise "name".
std::optional<std::string> delete_name(const std::string& body) {
  const Json parsed = parse_json_value(body).value_or(Json());
  const char* key = json_member(parsed, "model") != nullptr ? "model" : "name";
  return body_text_member(parsed, key);
}

}  // namespace

asio::awaitable<http::Response> handle_ollama_delete(std::shared_ptr<ProxyContext> state, std::string body) {
  const std::optional<std::string> name = delete_name(body);
  if (!state->setup_complete->load()) co_return error_response({503, std::string(kSetupNotCompleteText)});
  // Checked before a server is chosen, because ollama_server_for also accepts a missing name, and
  // *name is read below.
  if (!name) co_return error_response({400, std::string(kDeleteNeedsNameText)});
  auto chosen = ollama_server_for(*state, name);
  if (!chosen) co_return error_response(chosen.error());
  auto reply = co_await delete_backend_model(**chosen, *name);
  if (!reply)
    co_return error_response(backend_timeout_or(reply.error(), unreachable_backend_error(reply.error())));
  co_return relay_whole_reply(*reply);
}

}  // namespace zurera
