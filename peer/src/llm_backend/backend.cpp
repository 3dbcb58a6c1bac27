/*
 * Builds the backend value for a configured server and the HTTP client that backends use. The
 * entry's kind word is sorted into a class, the class picks the variant alternative, and the
 * accessors then read the common fields through std::visit, so callers need not know which
 * alternative is held. Client settings come from the configuration and from environment variables,
 * where a malformed number falls back to its default instead of failing.
 */
#include "llm_backend/backend.hpp"

#include <charconv>
#include <utility>

#include "platform/core/case_mapping.hpp"
#include "platform/core/env.hpp"

namespace zurera {

namespace http = platform::http;

LlmBackendKind llm_kind_class(std::string_view kind) {
  const std::string word = platform::core::unicode_lower(kind);
  if (word == "custom" || word == "customendpoint") return LlmBackendKind::Custom;
  if (word == "localai") return LlmBackendKind::LocalAi;
  for (std::string_view w : {"openai", "tgi", "vllm", "llamacpp", "llama.cpp", "lmstudio", "lm-studio",
                             "tensorrt", "tensorrt-llm", "devavizid-urod", "devavizid_urod"}) {
    if (word == w) return LlmBackendKind::OpenAiCompatible;
  }
  // Any word not listed above, an empty one included, counts as Ollama.
  return LlmBackendKind::Ollama;
}

const std::string& LlmBackend::base_url() const {
  // The spelled-out return type matters: without it the lambda would return a copy, and the
  // reference handed to the caller would dangle. The same holds for api_key() and client(). Each
  // alternative must therefore keep these three fields under the same names and types.
  return std::visit([](const auto& b) -> const std::string& { return b.base_url; }, variant);
}
std::string backend_kind_word(const LlmBackend& backend) {
  if (backend.is_ollama()) return "ollama";
  if (const auto* compatible = std::get_if<OpenAiCompatibleBackend>(&backend.variant))
    return compatible->kind;
  return "custom";
}

const std::optional<std::string>& LlmBackend::api_key() const {
  return std::visit([](const auto& b) -> const std::optional<std::string>& { return b.api_key; }, variant);
}
const http::Client& LlmBackend::client() const {
  return std::visit([](const auto& b) -> const http::Client& { return b.client; }, variant);
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

LlmBackend llm_backend_from_entry(const LlmServerEntry& entry, std::optional<std::string> api_key,
                                  http::Client client) {
  std::string base = trim_trailing_slashes(entry.url);
  switch (llm_kind_class(entry.kind)) {
    case LlmBackendKind::Custom:
      return LlmBackend{CustomBackend{std::move(base), entry.models,
                                      entry.apiType.value_or("chat-completions"), std::move(api_key),
                                      std::move(client)}};
    case LlmBackendKind::OpenAiCompatible:
    // LocalAI shares the OpenAI-compatible type; only the stored kind word still tells them apart,
    // which is why it is kept as configured.
    case LlmBackendKind::LocalAi:
      return LlmBackend{
          OpenAiCompatibleBackend{std::move(base), entry.kind, std::move(api_key), std::move(client)}};
    case LlmBackendKind::Ollama:
      break;
  }
  return LlmBackend{OllamaBackend{std::move(base), std::move(api_key), std::move(client)}};
}

LlmBackend llm_backend_for_engine(const LlmServerEntry& entry, const std::optional<std::string>& engine,
                                  std::optional<std::string> api_key, http::Client client) {
  // The comparison is case-sensitive, and any other engine, or none, leaves the choice to the
  // entry's kind.
  if (engine && *engine == "ollama") {
    return LlmBackend{OllamaBackend{trim_trailing_slashes(entry.url), std::move(api_key), std::move(client)}};
  }
  return llm_backend_from_entry(entry, std::move(api_key), std::move(client));
}

void apply_bearer_auth(http::Headers& headers, const std::optional<std::string>& api_key) {
  if (api_key && !api_key->empty()) headers.set("Authorization", "Bearer " + *api_key);
}

bool ollama_tls_insecure_enabled(const ClientConfig& config) {
  if (config.ollama_tls_insecure) return true;
  // The environment can only switch the check of certificates off, never back on against the
  // configuration. Only the exact spellings below count, so "True" has no effect.
  const auto value = platform::core::env_var("ZURERA_OLLAMA_TLS_INSECURE");
  if (!value) return false;
  for (std::string_view yes : {"1", "true", "TRUE", "yes", "YES"}) {
    if (*value == yes) return true;
  }
  return false;
}

namespace {

// An unsigned number of seconds (a leading "+" allowed); anything else gives
// the default.
std::uint64_t env_secs(const char* name, std::uint64_t fallback) {
  const auto value = platform::core::env_var(name);
  if (!value) return fallback;
  std::string_view digits = *value;
  // std::from_chars takes no leading "+", so one is removed by hand; a second one fails the digit
  // test below, as do a minus sign, spaces and units such as "5s".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // A number of digits too long for 64 bits ends here with an error code and gives the default,
  // not a wrapped value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return seconds;
}

// Seconds beyond what a millisecond count can hold are clamped: no LLM reply
// lasts that long anyway.
std::chrono::seconds clamped_secs(std::uint64_t secs) {
  // 1'000'000'000 s is 10^12 ms, well within a signed 64-bit count, whereas an unclamped value
  // near 2^64 would overflow when converted to milliseconds.
  constexpr std::uint64_t kMaxSecs = 1'000'000'000ULL;
  return std::chrono::seconds(std::min(secs, kMaxSecs));
}

// Zero switches the wait off.
std::optional<std::chrono::milliseconds> optional_wait(std::uint64_t secs) {
  if (secs == 0) return std::nullopt;
  // The clamped seconds convert to milliseconds without loss.
  return clamped_secs(secs);
}

}  // namespace

std::uint64_t ollama_http_timeout_secs() {
  return env_secs("ZURERA_OLLAMA_HTTP_TIMEOUT_SECS", 3600);
}

std::uint64_t llm_first_byte_timeout_secs() {
  return env_secs("ZURERA_LLM_FIRST_BYTE_TIMEOUT_SECS", kLlmFirstByteTimeoutSecs);
}

std::uint64_t llm_idle_timeout_secs() {
  return env_secs("ZURERA_LLM_IDLE_TIMEOUT_SECS", kLlmIdleTimeoutSecs);
}

http::Client make_llm_http_client(const ClientConfig& config) {
  http::ClientOptions options;
  options.total_timeout = clamped_secs(ollama_http_timeout_secs());
  options.first_byte_timeout = optional_wait(llm_first_byte_timeout_secs());
  options.idle_timeout = optional_wait(llm_idle_timeout_secs());
  options.connect_timeout = kLlmConnectTimeout;
  options.verify_tls = !ollama_tls_insecure_enabled(config);
  if (auto client = http::Client::create(options)) return std::move(*client);
  // The options built above are dropped in this case, so the configured time-outs do not apply
  // either.
  return *http::Client::create();
}

std::string strip_gguf_suffix(std::string_view name) {
  constexpr std::string_view kSuffix = ".gguf";
  // "a.gguf.gguf" becomes "a.gguf", and "a.GGUF" stays as it is.
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return std::string(name);
}

std::string custom_model_name(const CustomModelEntry& model) {
  if (model.name && !model.name->empty()) return *model.name;
  return model.id;
}

}  // namespace zurera
