// Pure parts of the LLM server clients: kind classes, settings from the
// environment, load states, capability tests, advertised models, the catalogue
// merge, OpenAI model objects, text joined across chunks, the peer path allowlist.
#include <gtest/gtest.h>

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "llm_backend/advertised_models.hpp"
#include "llm_backend/backend.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_backend/chat_forward.hpp"
#include "llm_backend/model_capabilities.hpp"
#include "llm_backend/model_listing.hpp"
#include "llm_backend/utf8_chunks.hpp"
#include "llm_proxy/openai_model.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "llm_registry/llm_server_views.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/text.hpp"

namespace zurera {
namespace {

using nlohmann::json;

// Matching ignores case but nothing else: "LLAMA.CPP" is known, while " openai" with its leading
// space is not. The separator counts too, as "Devavizid_Urod" is OpenAI-compatible and the same
// words with a space are not. A word that matches nothing, the empty one included, falls back to
// Ollama.
TEST(LlmBackendKinds, KindWordsMapToTheirClass) {
  const std::vector<std::pair<std::string, LlmBackendKind>> cases{
      {"Custom", LlmBackendKind::Custom},
      {"customendpoint", LlmBackendKind::Custom},
      {"LLAMA.CPP", LlmBackendKind::OpenAiCompatible},
      {"Devavizid_Urod", LlmBackendKind::OpenAiCompatible},
      {"LocalAI", LlmBackendKind::LocalAi},
      {"devavizid urod", LlmBackendKind::Ollama},
      {"", LlmBackendKind::Ollama},
      {" openai", LlmBackendKind::Ollama}};
  for (const auto& [word, kind] : cases) EXPECT_EQ(llm_kind_class(word), kind) << word;
}

// LocalAI has a kind class of its own but shares the OpenAI-compatible variant, so the stored
// spelling has to survive in the backend's kind field to tell the two apart.
TEST(LlmBackendKinds, BackendFromEntryKeepsStoredKindAndDefaultsApiType) {
  auto client = *platform::http::Client::create();
  LlmServerEntry local{.id = "a", .kind = "LocalAI", .url = "http://h:1///"};
  const LlmBackend b = llm_backend_from_entry(local, std::nullopt, client);
  ASSERT_TRUE(std::holds_alternative<OpenAiCompatibleBackend>(b.variant));
  EXPECT_EQ(std::get<OpenAiCompatibleBackend>(b.variant).kind, "LocalAI");
  // Every trailing slash goes, not just one, so a path that begins with a slash can be appended
  // directly.
  EXPECT_EQ(b.base_url(), "http://h:1");
  // The entry gives no API type, so the backend must fill in "chat-completions". Its URL consists
  // of slashes alone, and stripping them leaves an empty base.
  LlmServerEntry custom{.id = "c", .kind = "custom", .url = "///", .models = {{.id = "m"}}};
  const LlmBackend c = llm_backend_from_entry(custom, "k", client);
  EXPECT_EQ(std::get<CustomBackend>(c.variant).api_type, "chat-completions");
  EXPECT_EQ(c.base_url(), "");
}

TEST(LlmBackendSettings, TimeoutAndTlsFromEnvironment) {
  // A leading plus is accepted and 0 is passed on as 0. A leading space, a minus, a plus without
  // digits and an empty value all give the default of 3600, and so does the last value, whose
  // twenty nines exceed the 64-bit maximum of 18446744073709551615.
  const std::vector<std::pair<std::string, std::uint64_t>> timeouts{{"+120", 120},
                                                                    {"0", 0},
                                                                    {" 5", 3600},
                                                                    {"-5", 3600},
                                                                    {"+", 3600},
                                                                    {"", 3600},
                                                                    {"99999999999999999999", 3600}};
  for (const auto& [value, secs] : timeouts) {
    test::ScopedEnv env("ZURERA_OLLAMA_HTTP_TIMEOUT_SECS", value);
    EXPECT_EQ(ollama_http_timeout_secs(), secs) << value;
  }
  ClientConfig config;
  // With the setting off in the configuration, a true result below can only come from the
  // environment.
  config.ollama_tls_insecure = false;
  // The words are compared without general case folding: "TRUE" counts but "True" does not, and
  // "on" is not one of them.
  for (const auto& [value, insecure] : std::vector<std::pair<std::string, bool>>{
           {"yes", true}, {"TRUE", true}, {"True", false}, {"on", false}}) {
    test::ScopedEnv env("ZURERA_OLLAMA_TLS_INSECURE", value);
    EXPECT_EQ(ollama_tls_insecure_enabled(config), insecure) << value;
    // The client option has the opposite sense, so insecure "yes" must give verify_tls false. The
    // client is built inside the loop because the variable is read while it is being made.
    EXPECT_EQ(make_llm_http_client(config).options().verify_tls, !insecure) << value;
  }
}

// Each silence limit of the LLM client: its default, 0 for none, seconds.
TEST(LlmBackendSettings, SilenceLimitsFromEnvironment) {
  using Limit = std::optional<std::chrono::milliseconds>;
  using platform::http::ClientOptions;
  using std::chrono::seconds;
  const ClientConfig config;
  const struct {
    const char* name;
    // A pointer to member lets one loop check both limits, each in the field that its own variable
    // controls and against its own default.
    Limit ClientOptions::*field;
    Limit fallback;
  } variables[] = {{"ZURERA_LLM_FIRST_BYTE_TIMEOUT_SECS", &ClientOptions::first_byte_timeout, seconds(300)},
                   {"ZURERA_LLM_IDLE_TIMEOUT_SECS", &ClientOptions::idle_timeout, seconds(120)}};
  for (const auto& v : variables) {
    // A missing value leaves the variable unset. "0" switches the limit off, which the options
    // show as an empty optional and not as zero milliseconds. Text that is not wholly a number,
    // such as "7s", and a negative number give the default rather than no limit.
    const std::vector<std::pair<std::optional<std::string>, Limit>> values{{std::nullopt, v.fallback},
                                                                           {"0", std::nullopt},
                                                                           {"+7", seconds(7)},
                                                                           {"7s", v.fallback},
                                                                           {"-1", v.fallback}};
    for (const auto& [value, limit] : values) {
      test::ScopedEnv env(v.name, value);
      EXPECT_EQ(make_llm_http_client(config).options().*v.field, limit)
          << v.name << "=" << value.value_or("unset");
    }
  }
}

// One suffix is removed per call and only in lower case, so "m.gguf.gguf" keeps its first ".gguf"
// and ".gguf" alone becomes empty. A custom model with an empty name is called by its id exactly
// as stored, surrounding spaces included.
TEST(LlmBackendSettings, GgufSuffixAndCustomNames) {
  EXPECT_EQ(strip_gguf_suffix(".gguf"), "");
  EXPECT_EQ(strip_gguf_suffix("m.GGUF"), "m.GGUF");
  EXPECT_EQ(strip_gguf_suffix("m.gguf.gguf"), "m.gguf");
  EXPECT_EQ(custom_model_name({.id = " x ", .name = ""}), " x ");
  EXPECT_EQ(custom_model_name({.id = "x", .name = "X"}), "X");
}

TEST(ModelListing, ProcessorSplit) {
  using Split = std::tuple<std::string, std::uint8_t, std::uint8_t>;
  // The arguments are the model's total size and the part of it in video memory; the result holds
  // the CPU share before the GPU share. Here 6 of 8 gives 75 for the GPU and the remaining 25 for
  // the CPU.
  EXPECT_EQ(processor_split(8, 6), Split("mixed", 25, 75));
  EXPECT_EQ(processor_split(8, 8), Split("gpu", 0, 100));
  // More video memory than the model's size is capped at 100 percent, which keeps the CPU share
  // from going below zero.
  EXPECT_EQ(processor_split(8, 9), Split("gpu", 0, 100));
  EXPECT_EQ(processor_split(8, 0), Split("cpu", 100, 0));
  // A size of zero must be caught before the division, and it counts as CPU whatever the second
  // number says.
  EXPECT_EQ(processor_split(0, 5), Split("cpu", 100, 0));
  EXPECT_EQ(processor_split(1000, std::nullopt), Split("cpu", 100, 0));
  // The GPU share is cut down, not rounded: 99.9 becomes 99, and the CPU gets 100 - 99 = 1.
  EXPECT_EQ(processor_split(1000, 999), Split("mixed", 1, 99));
  // The word follows from the byte counts and not from the percentages. Nine of 1000 is 0.9
  // percent, cut to 0, yet the model is still "mixed" because part of it is on the GPU.
  EXPECT_EQ(processor_split(1000, 9), Split("mixed", 100, 0));
}

TEST(ModelListing, AnnotationAndCapabilities) {
  // The first tag brings a "_status" of its own, which must be replaced. The second has "model"
  // but no "name" and is dropped, which is why two entries remain of three.
  const std::vector<json> tags{json{{"name", "a"}, {"_status", "theirs"}}, json{{"model", "b"}},
                               json{{"name", "c"}}};
  const std::map<std::string, json> loaded{{"a", json{{"size", 8}, {"size_vram", 6}, {"expires_at", "t"}}}};
  const ShowInfoCache cache{{"c", json{{"capabilities", {"embedding"}}}}};
  const auto entries = annotate_model_entries(tags, loaded, cache);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["_status"], json::parse(R"({"cpu_pct":25,"expires_at":"t","gpu_pct":75,"loaded":true,)"
                                               R"("processor":"mixed","size":8,"size_vram":6})"));
  // A model missing from the loaded map still gets a complete status. Both percentages are 0 then,
  // unlike a model loaded on the CPU, which has 100 for the CPU.
  EXPECT_EQ(entries[1]["_status"],
            json::parse(R"({"cpu_pct":0,"gpu_pct":0,"loaded":false,"processor":"cpu"})"));
  // The cached reply was attached to the entry as "_show_info", and the capability tests read it
  // from there.
  EXPECT_TRUE(is_embedding_only_model(entries[1]["_show_info"]));
  const json both{{"capabilities", {"embedding", "completion"}}};
  EXPECT_FALSE(is_embedding_only_model(both));
  EXPECT_TRUE(has_embedding_capability(both));
  EXPECT_FALSE(supports_completion(entries[1]["_show_info"]));
}

// Every caller (load and unload, the warm-up, the chat model list) reads
// capabilities through these three, so they agree on a reply that lists nothing.
TEST(ModelCapabilities, AReplyThatListsNothingCompletesAndDoesNotEmbed) {
  // Completion is assumed when the list is missing, empty or not an array, as with the bare text
  // "completion". Once the list has an element the assumption ends: ["vision"] supports neither,
  // and ["Completion", 7] fails as well, since the word is matched by exact case and the number is
  // passed over.
  const struct {
    json show;
    bool embedding_only, embedding, completion;
  } cases[] = {
      {json(), false, false, true},
      {json::array(), false, false, true},
      {json{{"capabilities", json::array()}}, false, false, true},
      {json{{"capabilities", "completion"}}, false, false, true},
      {json{{"details", {}}}, false, false, true},
      {json{{"capabilities", {"embedding"}}}, true, true, false},
      {json{{"capabilities", {"embedding", "completion"}}}, false, true, true},
      {json{{"capabilities", {"vision"}}}, false, false, false},
      {json{{"capabilities", {"Completion", 7}}}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_embedding_only_model(c.show), c.embedding_only) << c.show;
    EXPECT_EQ(has_embedding_capability(c.show), c.embedding) << c.show;
    EXPECT_EQ(supports_completion(c.show), c.completion) << c.show;
  }
}

// A model must pass each filter: its status has the JSON value true (the text "true" is not
// enough), its name is not blank, it is not hidden by exact spelling, and its server does not have
// advertising switched off. Hence "Hidden" stays while "hidden" goes.
TEST(AdvertisedModels, KeepsLoadedVisibleModelsOfAdvertisingServers) {
  ClientConfig config;
  config.hidden_models = {"hidden", ""};
  config.llm_servers = {LlmServerEntry{.id = "quiet", .advertise_to_cluster = false}};
  const json loaded{{"loaded", true}};
  const std::vector<json> entries{
      json{{"name", "keep"}, {"_status", loaded}},
      json{{"name", "Hidden"}, {"_status", loaded}},
      json{{"name", "hidden"}, {"_status", loaded}},
      json{{"name", "  "}, {"_status", loaded}},
      json{{"name", "off"}, {"_status", {{"loaded", false}}}},
      json{{"name", "text"}, {"_status", {{"loaded", "true"}}}},
      json{{"name", "q"}, {"_status", loaded}, {"_source_server", "quiet"}},
      json{{"name", "n"}, {"_status", loaded}, {"_source_server", 5}},
  };
  const AdvertisedModels out = collect_model_names(entries, config);
  EXPECT_EQ(out.names, (std::vector<std::string>{"keep", "Hidden", "n"}));
  // Elements that are not objects and names that are not texts are skipped, but duplicates stay:
  // this step does not merge.
  EXPECT_EQ(collect_json_names({json{{"name", "a"}}, json{{"name", 1}}, json("a"), json{{"name", "a"}}}),
            (std::vector<std::string>{"a", "a"}));

  // The result is a text of fixed length that is equal for equal input. It changes when a model is
  // added, and it also tells a GPU status that is absent from one that says unavailable.
  const std::string empty = advertised_models_with_gpu({}, std::nullopt);
  EXPECT_EQ(empty.size(), 64u);
  EXPECT_EQ(empty, advertised_models_with_gpu({}, std::nullopt));
  EXPECT_NE(empty, advertised_models_with_gpu({}, unavailable_gpu_status()));
  EXPECT_NE(advertised_models_with_gpu(out.entries, std::nullopt), empty);
}

TEST(CatalogueMerge, FirstServerWinsAndLaterNamesAreCollisions) {
  LlmServerEntry b{.id = "B", .kind = "ollama", .url = "http://b", .order = 1};
  LlmServerEntry a{.id = "A", .kind = "vllm", .url = "http://user:pw@a", .order = 2};
  LlmServerEntry labelled{.id = "L", .kind = "ollama", .url = "http://l", .label = ""};
  // The order of this list decides who wins. B offers "m" first and keeps it; its entry with the
  // number 3 as a name is skipped. A then loses "m" but adds "x", and its own second "x" is a
  // collision too.
  std::vector<ServerListing> listings{
      {b,
       ModelListing{std::nullopt, {json{{"name", "m"}, {"_source_server", "evil"}}, json{{"name", 3}}}, {}}},
      {a,
       ModelListing{
           unavailable_gpu_status(), {json{{"name", "m"}}, json{{"name", "x"}}, json{{"name", "x"}}}, {}}},
      {labelled, ModelListing{std::nullopt, {json{{"name", "m"}}}, {}}}};
  const LocalCatalog c = merge_server_models(std::move(listings));
  EXPECT_EQ(c.model_names, (std::vector<std::string>{"m", "x"}));
  // The listing claimed "evil" as its source; the merge overwrites that with the id of the server
  // it really came from.
  EXPECT_EQ(c.entries[0]["_source_server"], "B");
  EXPECT_EQ(c.entries[1]["_source_kind"], "vllm");
  // Entries are shown and advertised: a URL's credentials stay out of them.
  EXPECT_EQ(c.entries[1]["_source_url"], "http://***@a");
  // B has no GPU status, so the one from A is taken: a server without a status does not block a
  // later one.
  EXPECT_TRUE(c.gpu_status.has_value());
  // A collision names the losing server by its label, or by kind and masked URL if it has none.
  // The last text is empty because a label that is set but empty is still used.
  EXPECT_EQ(c.collisions, (std::vector<ModelCollision>{
                              {"m", "vllm @ http://***@a"}, {"x", "vllm @ http://***@a"}, {"m", ""}}));
  std::unordered_map<std::string, std::string> index;
  model_source_pairs(c.entries, index);
  EXPECT_EQ(index.at("m"), "B");
}

// The kind "Custom" needs at least one model, a non-blank id for each and a supported API type.
// The type is compared by exact case, and an empty one passes.
TEST(CustomModels, Validation) {
  LlmServerEntry e{.id = "c", .kind = "Custom"};
  EXPECT_EQ(validate_custom_models(e).error(), "custom endpoint requires at least one model");
  e.models = {{.id = "ok"}, {.id = "  "}};
  EXPECT_EQ(validate_custom_models(e).error(), "each custom model must have a non-empty id");
  e.models = {{.id = "ok"}};
  e.apiType = "Chat-Completions";
  EXPECT_EQ(validate_custom_models(e).error(),
            "unsupported apiType 'Chat-Completions': only chat-completions is supported");
  e.apiType = "";
  EXPECT_TRUE(validate_custom_models(e));
  // With a space in it the word is not a custom kind, so the missing models do not matter.
  EXPECT_TRUE(validate_custom_models(LlmServerEntry{.kind = "custom endpoint"}));
}

// Only the status and the source fields are copied from the entry; "_show_info" and "details" stay
// behind. The owner is the source kind, or "local" without one, and an entry whose name is not a
// text gives no object.
TEST(OpenAiModelObject, CarriesStatusAndSource) {
  const json entry{{"name", "m"},
                   {"_status", {{"loaded", true}}},
                   {"_source_kind", "ollama"},
                   {"_source_url", "u"},
                   {"_show_info", 1},
                   {"details", 2}};
  const auto object = openai_model_object(entry);
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, json::parse(R"({"_source_kind":"ollama","_source_url":"u","_status":{"loaded":true},)"
                                 R"("created":0,"id":"m","object":"model","owned_by":"ollama"})"));
  EXPECT_EQ((*openai_model_object(json{{"name", "m"}}))["owned_by"], "local");
  EXPECT_FALSE(openai_model_object(json{{"name", 1}}));
}

TEST(ServerViews, CatalogSourceAndNewEntries) {
  // An Ollama server uses the Ollama catalogue whatever the second argument says. For the other
  // kind the second argument decides if it is given, even against the flag, and the flag decides
  // only when it is absent.
  EXPECT_EQ(catalog_source_for_server("ollama", "x", false), "ollama");
  EXPECT_EQ(catalog_source_for_server("Devavizid-Urod", "ollama", false), "ollama");
  EXPECT_EQ(catalog_source_for_server("devavizid_urod", "llamacpp", true), "huggingface");
  EXPECT_EQ(catalog_source_for_server("devavizid-urod", std::nullopt, true), "ollama");
  EXPECT_EQ(catalog_source_for_server("devavizid-urod", std::nullopt, false), "huggingface");

  ClientConfig config;
  // The unattached entry has the highest order on purpose. The new entry gets 3 + 1 = 4, so only
  // attached servers count towards the next position.
  config.llm_servers = {
      LlmServerEntry{.id = "x", .kind = "ollama", .url = "u0", .attached = true, .order = 3},
      LlmServerEntry{.id = "y", .kind = "ollama", .url = "u1", .attached = false, .order = 9}};
  const std::string id = new_server_entry(config, LlmServerEntry{.kind = "Llama.CPP", .url = "http://h///"});
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(config.llm_servers.back().kind, "llamacpp");
  EXPECT_EQ(config.llm_servers.back().url, "http://h");
  EXPECT_EQ(config.llm_servers.back().order, 4u);
  // Kind and URL are normalised before the lookup, so a different spelling of the same server
  // finds the existing entry. Its id is returned and nothing is added.
  EXPECT_EQ(new_server_entry(config, LlmServerEntry{.kind = "llama.cpp", .url = "http://h/"}), id);
  EXPECT_EQ(config.llm_servers.size(), 3u);
}

TEST(Utf8Chunks, EverySplitGivesTheSameText) {
  // The text has characters of one, two, three and four bytes, 16 bytes in all. The loops cut it
  // at each pair of positions, inside characters too, and equal positions give empty pieces.
  const std::string text = "a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end";  // é € 😀
  for (std::size_t first = 0; first <= text.size(); ++first) {
    for (std::size_t second = first; second <= text.size(); ++second) {
      Utf8ChunkJoiner joiner;
      std::string out;
      for (const std::string& piece :
           {text.substr(0, first), text.substr(first, second - first), text.substr(second)}) {
        const std::string ready = joiner.push(piece);
        // Joining correctly at the end is not enough: each partial result must be valid by itself.
        // After a cut in the middle of é, push returns "a" and holds the byte C3 until A9 arrives.
        EXPECT_TRUE(platform::core::is_valid_utf8(ready)) << first << "/" << second;
        out += ready;
      }
      out += joiner.finish();
      EXPECT_EQ(out, text);
    }
  }
  // The limit counts characters, not bytes: two of them are four bytes here.
  EXPECT_EQ(first_characters("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
}

TEST(ChatForwardPaths, OnlyInferencePathsOnTheServersOwnOrigin) {
  for (const char* refused :
       {"@evil.example/x", "/api/pull", "/../admin", "/api/delete", "/v1/chat/completions/../x", "api/chat",
        "//evil.example/v1/chat/completions", "/api/chat?x=1", ""}) {
    EXPECT_FALSE(is_forwardable_inference_path(refused)) << refused;
    EXPECT_FALSE(inference_url("http://127.0.0.1:1", refused)) << refused;
  }
  // The base keeps its own path, and its trailing slash does not double the one that starts the
  // appended path.
  EXPECT_EQ(*inference_url("http://127.0.0.1:9/base/", "/api/chat"), "http://127.0.0.1:9/base/api/chat");
  EXPECT_EQ(*inference_url("https://Host.example", "/v1/responses"), "https://Host.example/v1/responses");
  // Port 80 is filled in for http and the host is compared without case, while the path plays no
  // part. A different port or scheme makes a different origin.
  EXPECT_TRUE(same_origin("http://h:80/a", "http://H/b"));
  EXPECT_FALSE(same_origin("http://h:81/a", "http://h/b"));
  EXPECT_FALSE(same_origin("https://h/a", "http://h/a"));
}

}  // namespace
}  // namespace zurera
