// The JSON forms of the server list's records: members in their fixed order,
// absent members as null or left out as each record says.
#include "llm_registry/llm_server_views.hpp"

#include <gtest/gtest.h>

namespace zurera {
namespace {

// Two ways of being absent are checked on one record: an unset label is still written, as null,
// while an unset api_type or inference_engine drops its key altogether.
TEST(LlmServerViewJson, OptionalMembersAreLeftOutOrNull) {
  // The initializer does not name waiting, so it keeps its default, and with that default the
  // expected text has no "waiting" key.
  LlmServerView bare{.id = "s1",
                     .kind = "ollama",
                     .url = "http://127.0.0.1:11434",
                     .label = std::nullopt,
                     .attached = true,
                     .connected = false,
                     .order = 2,
                     .source = "manual",
                     .model_count = 3,
                     .has_api_key = false,
                     .has_admin_token = true,
                     .api_type = std::nullopt,
                     .models = {},
                     .advertise_to_cluster = true,
                     .inference_engine = std::nullopt,
                     .catalog_source = "ollama"};
  // Comparing the whole dump checks order and absence together: an extra, missing or moved member
  // changes the text. The empty models list stays as [].
  EXPECT_EQ(to_json_value(bare).dump(),
            R"({"id":"s1","kind":"ollama","url":"http://127.0.0.1:11434","label":null,"attached":true,)"
            R"("connected":false,"order":2,"source":"manual","model_count":3,"has_api_key":false,)"
            R"("has_admin_token":true,"models":[],"advertise_to_cluster":true,"catalog_source":"ollama"})");

  LlmServerView full = bare;
  full.label = "lab";
  full.api_type = "chat-completions";
  full.inference_engine = "vllm";
  full.waiting = true;
  const auto json = to_json_value(full);
  EXPECT_EQ(json["label"], "lab");
  // Keys are gathered in iteration order and the vectors compare by position, so api_type must
  // land between has_admin_token and models, not at the end. A JSON object that sorts its keys
  // would put advertise_to_cluster first and fail.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "url", "label", "attached", "connected", "order",
                                            "source", "model_count", "has_api_key", "has_admin_token",
                                            "api_type", "models", "advertise_to_cluster", "inference_engine",
                                            "catalog_source", "waiting"}));
  EXPECT_EQ(json["waiting"], true);
}

// Here the optional member keeps its key in both states: null when unset, the string once set.
TEST(HfCatalogEntryJson, DescriptionIsNullWhenAbsent) {
  HfCatalogEntry entry{.name = "Qwen 7B",
                       .description = std::nullopt,
                       .repo = "org/qwen-7b-gguf",
                       .quants = {"Q4_K_M", "Q8_0"},
                       .default_quant = "Q4_K_M",
                       .catalog = "huggingface"};
  // The quants array must keep the order of the record's list.
  EXPECT_EQ(to_json_value(entry).dump(),
            R"({"name":"Qwen 7B","description":null,"repo":"org/qwen-7b-gguf","quants":["Q4_K_M","Q8_0"],)"
            R"("default_quant":"Q4_K_M","catalog":"huggingface"})");
  entry.description = "chat model";
  EXPECT_EQ(to_json_value(entry)["description"], "chat model");
}

}  // namespace
}  // namespace zurera
