// The proxy's views of a network catalog entry: golden tags entries and show
// replies, and the defaults for members of the wrong type.
#include <gtest/gtest.h>

#include <regex>

#include "network/network_catalog.hpp"

namespace zurera {
namespace {

// Turns catalog entries into the three shapes served to clients: a tags entry, a show reply, and
// network annotations copied onto an existing model object. tags() and show() parse an entry and
// run one view each, so a test can compare what both make of the same input. kMergedEntry is the
// complete entry behind the golden tests. The later tests take members away or give them the wrong
// type to show which default steps in and which odd values pass through.
Json tags(std::string_view entry) {
  return network_model_tags_entry(Json::parse(entry));
}
Json show(std::string_view entry) {
  return network_model_show(Json::parse(entry));
}

// The format here is gguf, while the expected views all say remote, so the golden strings also
// prove that the entry's format is replaced.
constexpr const char* kMergedEntry =
    R"({"_cluster_id":"c2","_clusters":[{"cluster_id":"c2","loaded_count":0,"peer_count":5}],"_loaded_count":1,)"
    R"("_network_scope":"cluster","_peer":{"id":"p1","loaded":true},"_peer_count":1,"_peers":[{"id":"p1","loaded":true}],)"
    R"("_status":{"loaded":true},"details":{"format":"gguf","parameter_size":"8B","quantization_level":"Q4_0"},)"
    R"("digest":"sha256:ab","modified_at":"2026-01-01T00:00:00Z","name":"llama3:8b","size":100})";

TEST(NetworkCatalogViews, GoldenTagsEntry) {
  // The generated _show_info carries remote=true and repeats the details; the outer entry has no
  // remote member. Unlike the show reply, the nested object has no remote_scope.
  EXPECT_EQ(
      tags(kMergedEntry).dump(),
      R"({"_cluster_id":"c2","_clusters":[{"cluster_id":"c2","loaded_count":0,"peer_count":5}],"_loaded_count":1,)"
      R"("_network_scope":"cluster","_peer":{"id":"p1","loaded":true},"_peer_count":1,"_peers":[{"id":"p1","loaded":true}],)"
      R"("_show_info":{"capabilities":["completion"],"details":{"families":["llama3"],"family":"llama3","format":"remote",)"
      R"("parameter_size":"8B","parent_model":"","quantization_level":"Q4_0"},"digest":"sha256:ab","model":"llama3:8b",)"
      R"("modified_at":"2026-01-01T00:00:00Z","name":"llama3:8b","remote":true,"size":100},)"
      R"("_status":{"loaded":true},"details":{"families":["llama3"],"family":"llama3","format":"remote",)"
      R"("parameter_size":"8B","parent_model":"","quantization_level":"Q4_0"},"digest":"sha256:ab","model":"llama3:8b",)"
      R"("modified_at":"2026-01-01T00:00:00Z","name":"llama3:8b","size":100})");
}

TEST(NetworkCatalogViews, GoldenShowReply) {
  EXPECT_EQ(
      show(kMergedEntry).dump(),
      R"({"capabilities":["completion"],"details":{"families":["llama3"],"family":"llama3","format":"remote",)"
      R"("parameter_size":"8B","parent_model":"","quantization_level":"Q4_0"},"digest":"sha256:ab","model":"llama3:8b",)"
      R"("modified_at":"2026-01-01T00:00:00Z","name":"llama3:8b","remote":true,"remote_scope":"cluster","size":100})");
}

TEST(NetworkCatalogViews, GoldenAnnotationsOnAnOpenAiModel) {
  // The stale _peer has to be overwritten, while id and object stay as they are. The entry's size,
  // digest and details are not annotations and do not appear in the result.
  Json model = {{"id", "llama3:8b"}, {"object", "model"}, {"_peer", "stale"}};
  copy_network_annotations(model, Json::parse(kMergedEntry));
  EXPECT_EQ(
      model.dump(),
      R"({"_cluster_id":"c2","_clusters":[{"cluster_id":"c2","loaded_count":0,"peer_count":5}],"_loaded_count":1,)"
      R"("_network_scope":"cluster","_peer":{"id":"p1","loaded":true},"_peer_count":1,"_peers":[{"id":"p1","loaded":true}],)"
      R"("_status":{"loaded":true},"id":"llama3:8b","name":"llama3:8b","object":"model"})");
}

// Null members are copied because they are present, and the null _swarm_id is enough to derive the
// swarm scope. The name is copied only if it is text, so 5 is left out.
TEST(NetworkCatalogViews, AnnotationsCopyNullsAndAddNothingAbsent) {
  Json target = Json::object();
  copy_network_annotations(target,
                           Json::parse(R"({"name": 5, "_peer": null, "_swarm_id": null, "other": 1})"));
  EXPECT_EQ(target.dump(), R"({"_network_scope":"swarm","_peer":null,"_swarm_id":null})");
}

TEST(NetworkCatalogViews, EntryWithoutNameOrScope) {
  // Null is kept for size and modified_at because those keys exist, whereas a digest that is not
  // text is replaced by the default. With no cluster or swarm members there is no remote_scope.
  EXPECT_EQ(
      show(R"({"name": 7, "size": null, "modified_at": null, "digest": 5, "details": "x"})").dump(),
      R"({"capabilities":["completion"],"details":{"families":["unknown"],"family":"unknown","format":"remote",)"
      R"("parameter_size":"","parent_model":"","quantization_level":""},)"
      R"("digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("model":"unknown","modified_at":null,"name":"unknown","remote":true,"size":null})");
  // The prefix "sha256:" has 7 characters and the 64 hexadecimal digits follow, which makes 71.
  EXPECT_EQ(kZeroDigest.size(), 71u);
}

// The part after the last colon, or the whole name without one, is uppercased if it ends in b or B
// and is longer than that one letter. So "a:b:7b" gives 7B and "x:b" gives nothing. It is not
// checked for digits, which is why "bb" passes.
TEST(NetworkCatalogViews, DerivedParameterSize) {
  struct Case {
    const char* name;
    const char* size;
  } cases[] = {{"llama3:8b", "8B"},
               {"qwen2.5:1.5b", "1.5B"},
               {"deepseek:70B", "70B"},
               {"mistral:latest", ""},
               {"mistral", ""},
               {"x:b", ""},
               {"x:7b-q4", ""},
               {"x:bb", "BB"},
               {"a:b:7b", "7B"},
               {"13b", "13B"},
               {"x:", ""},
               {"x:1.5bB", "1.5BB"}};
  for (const auto& c : cases) EXPECT_EQ(derived_parameter_size(c.name), c.size) << c.name;
}

// Members of the entry override the derived ones even when empty, so parameter_size stays ""
// although the name would give 8B. Unknown members such as extra are passed on.
TEST(NetworkCatalogViews, EntryDetailsWinExceptFormat) {
  Json t = tags(
      R"({"name": "llama3:8b", "details": {"parameter_size": "", "format": "gguf", "family": "llama", "extra": 1}})");
  EXPECT_EQ(
      t["details"].dump(),
      R"({"extra":1,"families":["llama3"],"family":"llama","format":"remote","parameter_size":"","parent_model":"","quantization_level":""})");
  // The family ends at the first colon, unlike the size, which starts after the last.
  EXPECT_EQ(tags(R"({"name": "a:b:7b", "details": null})")["details"]["family"], "a");
}

// A size of any type is passed on, and only a missing one becomes 1. The digest is stricter: an
// empty one also gets the default.
TEST(NetworkCatalogViews, SizeAndDigestDefaults) {
  struct Case {
    const char* entry;
    const char* size;
    const char* digest;
  } cases[] = {
      {R"({"name": "m"})", "1",
       R"("sha256:0000000000000000000000000000000000000000000000000000000000000000")"},
      {R"({"name": "m", "size": "big", "digest": ""})", R"("big")",
       R"("sha256:0000000000000000000000000000000000000000000000000000000000000000")"},
      {R"({"name": "m", "size": 0, "digest": "d"})", "0", R"("d")"},
  };
  for (const auto& c : cases) {
    Json t = tags(c.entry);
    EXPECT_EQ(t["size"].dump(), c.size) << c.entry;
    EXPECT_EQ(t["digest"].dump(), c.digest) << c.entry;
  }
}

TEST(NetworkCatalogViews, MissingModifiedAtIsTheCurrentUtcTimeWithMicroseconds) {
  Json t = tags(R"({"name": "m"})");
  std::string stamp = t["modified_at"];
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"))) << stamp;
  // The time is taken once and used in both places; two readings of the clock could differ in the
  // microseconds.
  EXPECT_EQ(t["_show_info"]["modified_at"], stamp);
}

// An entry's own _show_info is the whole show reply, even if it is plain text, and gets no
// remote_scope; the tags entry then omits it. Null counts as not having one, so both views fall
// back to the generated reply.
TEST(NetworkCatalogViews, OwnShowInfoIsServedVerbatim) {
  const char* entry =
      R"({"name": "m", "_swarm_id": "s", "_show_info": {"template": "x", "capabilities": ["vision"]}})";
  Json t = tags(entry);
  EXPECT_FALSE(t.contains("_show_info"));
  EXPECT_EQ(show(entry).dump(), R"({"capabilities":["vision"],"template":"x"})");
  EXPECT_EQ(show(R"({"name": "m", "_show_info": "text"})"), "text");
  Json from_null = show(R"({"name": "m", "_show_info": null, "_swarms": [{"swarm_id": "s"}]})");
  EXPECT_EQ(from_null["remote_scope"], "swarm");
  EXPECT_TRUE(tags(R"({"name": "m", "_show_info": null})").contains("_show_info"));
}

}  // namespace
}  // namespace zurera
