// The chat model list: local before network, embedding-only models out, labels.
#include <gtest/gtest.h>

#include "network/network_catalog.hpp"
#include "platform/json/json.hpp"

namespace zurera {
namespace {

// Feeds JSON model entries to build_chat_model_list and checks which models are listed, in what
// order, and with what location, kind and label. entries() turns array text into the vector the
// builder takes, and chat_list() runs the builder and joins the written records, so the golden
// test compares names, order and member layout in one string. The table tests call the builder
// directly and look at one record at a time. The only data the tests share is kServers, the
// records that an entry's _source_server id is looked up in.
std::vector<Json> entries(std::string_view text) {
  return Json::parse(text).get<std::vector<Json>>();
}

std::string chat_list(std::string_view local, std::string_view network,
                      const std::vector<ChatServerRecord>& servers = {}) {
  std::string out = "[";
  for (const auto& record : build_chat_model_list(entries(local), entries(network), servers)) {
    // The opening bracket is already in the string, so a size above 1 means an earlier record was
    // written and needs a comma after it.
    if (out.size() > 1) out += ",";
    out += platform::json::write(record);
  }
  return out + "]";
}

// s1 has no name, so its kind serves as the label; s2 has a name that wins over its kind; s3 has
// both members present but empty.
const std::vector<ChatServerRecord> kServers = {
    {"s1", "ollama", std::nullopt}, {"s2", "openai", "My GPU box"}, {"s3", "", ""}};

TEST(ChatModels, GoldenListOfLocalAndNetworkModels) {
  // The embed model is left out because embedding is its only capability. The bare entry has no
  // source members, so its kind and label both fall back to "local".
  const char* local = R"([
    {"name": "llama3", "_source_server": "s1", "_source_kind": "ollama", "_status": {"loaded": true}},
    {"name": "gpt-4o", "_source_server": "s2", "_source_kind": "OpenAI"},
    {"name": "embed", "_show_info": {"capabilities": ["embedding"]}},
    {"name": "bare"}
  ])";
  // llama3 is also a local model, so this copy and its loaded=false are dropped. The second phi
  // loses to the first, and the entry with the empty name is skipped.
  const char* network = R"([
    {"name": "llama3", "_clusters": [{"cluster_id": "c1"}], "_status": {"loaded": false}},
    {"name": "Qwen", "_clusters": [{"name": "", "cluster_id": "c9"}], "_status": {"loaded": false}},
    {"name": "phi", "_swarms": [{"name": "Lab", "swarm_id": "s"}], "_status": {}},
    {"name": "phi", "_cluster_id": "c"},
    {"name": "zeta"},
    {"name": "", "_swarm_id": "s"}
  ])";
  // Order is by bytes: Qwen comes before bare because an uppercase Q sorts below the lowercase
  // letters. The loaded member is written only when _status holds it, so phi with an empty _status
  // has none.
  EXPECT_EQ(
      chat_list(local, network, kServers),
      R"([{"name":"Qwen","location":"remote","source_kind":"cluster","source_label":"c9","loaded":false},)"
      R"({"name":"bare","location":"local","source_kind":"local","source_label":"local"},)"
      R"({"name":"gpt-4o","location":"remote","source_kind":"OpenAI","source_label":"My GPU box"},)"
      R"({"name":"llama3","location":"local","source_kind":"ollama","source_label":"ollama","loaded":true},)"
      R"({"name":"phi","location":"remote","source_kind":"swarm","source_label":"Lab"},)"
      R"({"name":"zeta","location":"remote","source_kind":"network","source_label":"Network"}])");
}

TEST(ChatModels, EmptyInputsGiveAnEmptyList) {
  EXPECT_EQ(chat_list("[]", "[]"), "[]");
}

// The list in _show_info is read first and the top-level one only when the first is missing, so
// completion there outweighs embedding outside. Matching is case-sensitive, elements that are not
// text are ignored, and a capabilities value that is not an array leaves the model listed.
TEST(ChatModels, EmbeddingOnlyTest) {
  struct Case {
    const char* entry;
    bool listed;
  } cases[] = {
      {R"({"name": "m", "_show_info": {"capabilities": ["embedding"]}})", false},
      {R"({"name": "m", "_show_info": {"capabilities": ["embedding", "completion"]}})", true},
      {R"({"name": "m", "_show_info": {}, "capabilities": ["embedding"]})", false},
      {R"({"name": "m", "_show_info": {"capabilities": ["completion"]}, "capabilities": ["embedding"]})",
       true},
      {R"({"name": "m", "capabilities": ["Embedding"]})", true},
      {R"({"name": "m", "capabilities": "embedding"})", true},
      {R"({"name": "m", "capabilities": [1, "embedding"]})", false},
      {R"({"name": "m"})", true},
  };
  for (const auto& c : cases) {
    std::string list = std::string("[") + c.entry + "]";
    // Each entry goes in once as a local and once as a network model, since the filter has to hold
    // on both paths.
    EXPECT_EQ(build_chat_model_list(entries(list), {}, {}).size(), c.listed ? 1u : 0u) << c.entry;
    EXPECT_EQ(build_chat_model_list({}, entries(list), {}).size(), c.listed ? 1u : 0u) << c.entry;
  }
}

// The kind decides the location: custom kinds are remote, others such as vllm are local. An
// unknown server id leaves the entry's own kind as label. An empty kind is kept as it is, while a
// number counts as missing, which gives kind "local" but still the label of server s1.
TEST(ChatModels, LocalLocationAndLabel) {
  struct Case {
    const char* entry;
    const char* location;
    const char* kind;
    const char* label;
  } cases[] = {
      {R"({"name": "m", "_source_kind": "CustomEndpoint"})", "remote", "CustomEndpoint", "CustomEndpoint"},
      {R"({"name": "m", "_source_kind": "custom"})", "remote", "custom", "custom"},
      {R"({"name": "m", "_source_kind": "vllm", "_source_server": "nope"})", "local", "vllm", "vllm"},
      {R"({"name": "m", "_source_kind": "", "_source_server": "s3"})", "local", "", ""},
      {R"({"name": "m", "_source_kind": 5, "_source_server": "s1"})", "local", "local", "ollama"},
  };
  for (const auto& c : cases) {
    auto list = build_chat_model_list(entries(std::string("[") + c.entry + "]"), {}, kServers);
    ASSERT_EQ(list.size(), 1u) << c.entry;
    EXPECT_EQ(list[0].location, c.location) << c.entry;
    EXPECT_EQ(list[0].source_kind, c.kind) << c.entry;
    EXPECT_EQ(list[0].source_label, c.label) << c.entry;
  }
}

// Among local entries the last of a name wins, the reverse of network duplicates, where the golden
// list keeps the first phi.
TEST(ChatModels, LaterLocalEntryOfTheSameNameReplacesTheEarlier) {
  auto list = build_chat_model_list(
      entries(R"([{"name": "m", "_source_kind": "a"}, {"name": "m", "_source_kind": "b"}])"), {}, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source_kind, "b");
}

// Clusters are tried before swarms, and "network" is left when neither gives anything. Within a
// kind the label is the name, then the id, then the kind itself: an empty name yields c9, an empty
// object yields "cluster". Ids that are not text do not count, so _cluster_id 4 lets the swarm
// through.
TEST(ChatModels, NetworkLabels) {
  struct Case {
    const char* entry;
    const char* kind;
    const char* label;
  } cases[] = {
      {R"({"name": "m", "_clusters": [{"name": "", "cluster_id": "c9"}]})", "cluster", "c9"},
      {R"({"name": "m", "_clusters": [{}]})", "cluster", "cluster"},
      {R"({"name": "m", "_clusters": [], "_cluster_id": "c"})", "cluster", "c"},
      {R"({"name": "m", "_cluster_id": 4, "_swarms": [{"swarm_id": 3}]})", "swarm", "swarm"},
      {R"({"name": "m", "_swarm_id": "s"})", "swarm", "s"},
      {R"({"name": "m", "_swarm_id": null})", "network", "Network"},
  };
  for (const auto& c : cases) {
    auto list = build_chat_model_list({}, entries(std::string("[") + c.entry + "]"), {});
    ASSERT_EQ(list.size(), 1u) << c.entry;
    EXPECT_EQ(list[0].source_kind, c.kind) << c.entry;
    EXPECT_EQ(list[0].source_label, c.label) << c.entry;
  }
}

}  // namespace
}  // namespace zurera
