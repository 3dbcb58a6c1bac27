/*
 * Checks how a peer's model list is cut down for announcing and how an oversized catalog update is
 * shrunk to the gossip limit. The first group feeds local model entries as JSON text through the
 * compaction and compares the dumped result. The second builds updates of a chosen size, lets
 * fit_catalog_gossip edit them in place and looks at what is left. Shrinking goes in a fixed
 * order, GPU host, peer info, then halving the models, and stops as soon as the serialized text
 * fits.
 */
#include "p2p_protocol/catalog_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "p2p_protocol/gossip_message.hpp"

namespace zurera {
namespace {

using Json = nlohmann::json;

// compact_catalog_model_entry: local model entry (JSON text) -> catalog entry text, or "none".
struct EntryCase {
  std::string_view local;
  std::string_view catalog;
};

// The word "none" cannot be mistaken for an entry, whose dump starts with a brace. nlohmann::json
// keeps object keys sorted, so the expected texts list them alphabetically with "_status" first.
std::string compact(std::string_view local) {
  auto entry = compact_catalog_model_entry(Json::parse(local));
  return entry ? entry->dump() : "none";
}

// An entry survives only as an object whose name is a string, empty or not. If "_status" is
// present in whatever form, it is written with exactly three members: a missing "loaded" becomes
// false, but an explicit null stays null. "details" keeps its known keys and disappears when none
// is left, whereas a null "size" is kept.
TEST(CompactCatalogModelEntry, KeepsOnlyTheAnnouncedKeys) {
  const EntryCase cases[] = {
      {R"({"name":5})", "none"},
      {R"({"name":null})", "none"},
      {R"({"model":"m"})", "none"},
      {R"("m")", "none"},
      {R"([{"name":"m"}])", "none"},
      {R"({"name":""})", R"({"name":""})"},
      {R"({"name":"m"})", R"({"name":"m"})"},
      {R"({"name":"m","_status":{}})",
       R"({"_status":{"cpu_pct":null,"gpu_pct":null,"loaded":false},"name":"m"})"},
      {R"({"name":"m","_status":"loaded"})",
       R"({"_status":{"cpu_pct":null,"gpu_pct":null,"loaded":false},"name":"m"})"},
      {R"({"name":"m","_status":null})",
       R"({"_status":{"cpu_pct":null,"gpu_pct":null,"loaded":false},"name":"m"})"},
      {R"({"name":"m","_status":{"loaded":null,"cpu_pct":0}})",
       R"({"_status":{"cpu_pct":0,"gpu_pct":null,"loaded":null},"name":"m"})"},
      {R"({"name":"m","_status":{"loaded":true,"cpu_pct":20,"gpu_pct":80,"processor":"20%/80% CPU/GPU","size":1,"size_vram":2,"expires_at":"x"}})",
       R"({"_status":{"cpu_pct":20,"gpu_pct":80,"loaded":true},"name":"m"})"},
      {R"({"name":"m","details":{}})", R"({"name":"m"})"},
      {R"({"name":"m","details":{"quant":"x"}})", R"({"name":"m"})"},
      {R"({"name":"m","details":"x"})", R"({"name":"m"})"},
      {R"({"name":"m","details":{"format":"gguf"}})", R"({"details":{"format":"gguf"},"name":"m"})"},
      {R"({"name":"m","details":{"parent_model":"","format":"gguf","family":"llama","families":["llama"],"parameter_size":"8.0B","quantization_level":"Q4_K_M","x":1}})",
       R"({"details":{"families":["llama"],"family":"llama","format":"gguf","parameter_size":"8.0B","parent_model":"","quantization_level":"Q4_K_M"},"name":"m"})"},
      {R"({"name":"m","size":null})", R"({"name":"m","size":null})"},
      {R"({"name":"m","size":4661224676,"digest":"sha256:abc","modified_at":"2024-05-01T10:00:00+02:00"})",
       R"({"digest":"sha256:abc","modified_at":"2024-05-01T10:00:00+02:00","name":"m","size":4661224676})"},
      {R"({"name":"m","model":"m","_show_info":{"a":1},"_source_server":"s","_source_kind":"ollama","_source_url":"http://x"})",
       R"({"name":"m"})"},
      {R"({"size":1,"name":"m","_status":{"loaded":true},"details":{"family":"f"}})",
       R"({"_status":{"cpu_pct":null,"gpu_pct":null,"loaded":true},"details":{"family":"f"},"name":"m","size":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.local), c.catalog) << c.local;
}

TEST(CompactCatalogModelEntry, ListKeepsOrderAndSkipsUnnamedEntries) {
  const auto models = catalog_models_from_local(Json::parse(R"([{"name":"a"},{"model":"b"},{"name":"c"}])"));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].dump(), R"({"name":"a"})");
  EXPECT_EQ(models[1].dump(), R"({"name":"c"})");
}

// A record whose text is larger than the gossip limit, with a GPU host and a location.
GossipMessage big_update(std::size_t models, std::size_t name_length) {
  CatalogRecord record;
  record.peer_id = "12D3KooWpeer";
  record.accepting_jobs = true;
  for (std::size_t i = 0; i < models; ++i) {
    // The index in front of the name shows later which entries survived the halving.
    record.models.push_back(Json{{"name", std::to_string(i) + std::string(name_length, 'x')}});
  }
  record.peer_info = PeerInfo{48.0, 2.0, "AS1", "Paris", "France"};
  GpuHostStatus host;
  host.available = true;
  host.name = "gpu";
  record.gpu_host = host;
  return GossipMessage{GossipMessage::CatalogUpdate{record}};
}

// Counts the bytes of the serialized JSON, the size that is held against the limit.
std::size_t written_size(const GossipMessage& m) {
  return serialize_gossip_message(m)->size();
}

TEST(FitCatalogGossip, SmallUpdateIsLeftAlone) {
  auto update = big_update(3, 10);
  const auto before = update;
  fit_catalog_gossip(update);
  EXPECT_EQ(update, before);
}

TEST(FitCatalogGossip, DropsGpuHostThenPeerInfoThenHalvesModels) {
  // Each model entry is about 1 KiB; 100 of them are about 100 KiB.
  auto update = big_update(100, 1000);
  // Makes sure there is something to shrink; an update that already fits would be left alone.
  ASSERT_GT(written_size(update), kCatalogGossipLimit);
  fit_catalog_gossip(update);
  const auto& record = std::get<GossipMessage::CatalogUpdate>(update.value);
  EXPECT_FALSE(record.gpu_host.has_value());
  EXPECT_FALSE(record.peer_info.has_value());
  // 100 -> 50 -> 25 entries; 25 KiB fits.
  ASSERT_EQ(record.models.size(), 25u);
  // Halving keeps the front of the list, so entries 0 to 24 remain in their order.
  EXPECT_EQ(record.models.front()["name"], "0" + std::string(1000, 'x'));
  EXPECT_EQ(record.models.back()["name"], "24" + std::string(1000, 'x'));
  EXPECT_LE(written_size(update), kCatalogGossipLimit);
}

TEST(FitCatalogGossip, StopsAtTheFirstStepThatFits) {
  // Only the GPU host has to go: a host record with a very long name.
  auto update = big_update(1, 10);
  // The host's name alone fills the limit, so removing the host is enough and the later steps must
  // not run.
  std::get<GossipMessage::CatalogUpdate>(update.value).gpu_host->name = std::string(kCatalogGossipLimit, 'g');
  fit_catalog_gossip(update);
  const auto& record = std::get<GossipMessage::CatalogUpdate>(update.value);
  EXPECT_FALSE(record.gpu_host.has_value());
  EXPECT_TRUE(record.peer_info.has_value());
  EXPECT_EQ(record.models.size(), 1u);
}

// Halving a list of one gives 1 / 2 = 0 entries, so the loop of halvings ends with an empty list.
TEST(FitCatalogGossip, SingleHugeModelEmptiesTheList) {
  auto update = big_update(1, kCatalogGossipLimit);
  fit_catalog_gossip(update);
  const auto& record = std::get<GossipMessage::CatalogUpdate>(update.value);
  EXPECT_TRUE(record.models.empty());
  // What is left is still a complete update: the unset optional members and the empty address list
  // are simply not written.
  EXPECT_EQ(serialize_gossip_message(update).value(), [] {
    std::string t = R"({"type":"catalog_update","peer_id":"12D3KooWpeer","models":[],"accepting_jobs":true})";
    return std::vector<std::uint8_t>(t.begin(), t.end());
  }());
}

TEST(FitCatalogGossip, ExactlyAtTheLimitFits) {
  auto update = big_update(1, 0);
  auto& record = std::get<GossipMessage::CatalogUpdate>(update.value);
  // Host and peer info go first, so that the models are the only thing left to shrink and one byte
  // decides the outcome.
  record.gpu_host.reset();
  record.peer_info.reset();
  const std::size_t base = written_size(update);
  // base already counts the one-byte name "0", so a name of n bytes gives base - 1 + n. With n =
  // limit - base + 1 the total is exactly the limit.
  record.models[0]["name"] = std::string(kCatalogGossipLimit - base + 1, 'y');  // "0" was one byte
  ASSERT_EQ(written_size(update), kCatalogGossipLimit);
  const auto before = update;
  fit_catalog_gossip(update);
  EXPECT_EQ(update, before);
  // One byte more than the limit, which costs the single model.
  record.models[0]["name"] = std::string(kCatalogGossipLimit - base + 2, 'y');
  fit_catalog_gossip(update);
  EXPECT_TRUE(record.models.empty());
}

TEST(FitCatalogGossip, OtherVariantsAreUnchanged) {
  // This request is larger than the 50-entry catalog that had to be halved above, yet shrinking
  // applies to catalog updates alone.
  GossipMessage m{GossipMessage::ModelStartRequest{"r", std::string(100000, 'm'), "p"}};
  const auto before = m;
  fit_catalog_gossip(m);
  EXPECT_EQ(m, before);
}

}  // namespace
}  // namespace zurera
