#pragma once
// One attached LLM server as the peer reaches it: its kind, base URL, optional
// API key, the shared LLM HTTP client and the clock of its answers. Immutable
// once built (but for that clock); holders share it by reference count.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/client_config.hpp"
#include "config/llm_server_entry.hpp"
#include "llm_backend/answer_clock.hpp"
#include "platform/http/client.hpp"
#include "platform/http/headers.hpp"

namespace zurera {

enum class LlmBackendKind { Ollama, OpenAiCompatible, LocalAi, Custom };

// The kind class of a kind word (fully lower-cased, not trimmed).
LlmBackendKind llm_kind_class(std::string_view kind);

struct OllamaBackend {
  std::string base_url;
  std::optional<std::string> api_key;
  platform::http::Client client;
};

struct OpenAiCompatibleBackend {
  std::string base_url;
  std::string kind;  // as stored in the entry
  std::optional<std::string> api_key;
  platform::http::Client client;
};

struct CustomBackend {
  std::string base_url;
  std::vector<CustomModelEntry> models;
  std::string api_type;
  std::optional<std::string> api_key;
  platform::http::Client client;
};

struct LlmBackend {
  std::variant<OllamaBackend, OpenAiCompatibleBackend, CustomBackend> variant;
  // When the server last answered (answer_clock.hpp): a backend built again
  // for the same server takes the clock of the one before it.
  std::shared_ptr<AnswerClock> answers = std::make_shared<AnswerClock>();

  const std::string& base_url() const;
  const std::optional<std::string>& api_key() const;
  const platform::http::Client& client() const;
  bool is_ollama() const { return std::holds_alternative<OllamaBackend>(variant); }
};

using SharedBackend = std::shared_ptr<const LlmBackend>;

// The word the health view shows for a server: "ollama", the configured kind
// of an OpenAI-compatible or LocalAI server, or "custom".
std::string backend_kind_word(const LlmBackend& backend);

// The URL with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

// Builds the variant the kind class names; never probes.
LlmBackend llm_backend_from_entry(const LlmServerEntry& entry, std::optional<std::string> api_key,
                                  platform::http::Client client);

// As llm_backend_from_entry, but an inference cell whose probed engine (none
// for other kinds) is exactly "ollama" becomes an Ollama backend at the cell's own URL.
LlmBackend llm_backend_for_engine(const LlmServerEntry& entry, const std::optional<std::string>& engine,
                                  std::optional<std::string> api_key, platform::http::Client client);

// Adds "Authorization: Bearer {key}" when the key is present and not empty.
void apply_bearer_auth(platform::http::Headers& headers, const std::optional<std::string>& api_key);

// The LLM HTTP client's settings.
bool ollama_tls_insecure_enabled(const ClientConfig& config);
std::uint64_t ollama_http_timeout_secs();
inline constexpr std::chrono::seconds kLlmConnectTimeout{10};
// How long a server may stay silent, in seconds (0: no limit but the whole
// request's): before its reply head, which may take a while when it first loads a
// large model (ZURERA_LLM_FIRST_BYTE_TIMEOUT_SECS), and inside a reply body
// (ZURERA_LLM_IDLE_TIMEOUT_SECS). A value that is not an unsigned number gives
// the default.
inline constexpr std::uint64_t kLlmFirstByteTimeoutSecs = 300;
inline constexpr std::uint64_t kLlmIdleTimeoutSecs = 120;
std::uint64_t llm_first_byte_timeout_secs();
std::uint64_t llm_idle_timeout_secs();
// The LLM HTTP client: whole-request time-out ollama_http_timeout_secs, the
// two silence limits above, connect 10 s, certificates verified unless
// ollama_tls_insecure_enabled. The environment is read when it is made (once,
// at start-up). Falls back to a client with default settings (certificates
// verified) when the build fails.
platform::http::Client make_llm_http_client(const ClientConfig& config);

// "name.gguf" -> "name"; only one exact, case-sensitive suffix is removed.
std::string strip_gguf_suffix(std::string_view name);

// The model's name when present and not empty, else its id.
std::string custom_model_name(const CustomModelEntry& model);

}  // namespace zurera
