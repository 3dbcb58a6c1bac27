/*
 * Checks the JSON form of gossip messages, which travel as bytes instead of text. Small adapters
 * turn text into a byte span for the reader and the written bytes back into text, so that the
 * shared table check can be used. The tables cover written output, accepted input and the exact
 * error texts. The last test ties the catalog update to the stream protocol's catalog sync, since
 * both carry the same record.
 */
#include "p2p_protocol/gossip_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p_protocol/stream_message.hpp"
#include "peer/tests/support/message_cases.hpp"

namespace zurera {
namespace {

using test::MessageCase;

// The expected end of each unknown-tag error, with names and order exactly as the reader prints
// them.
constexpr std::string_view kGossipTags =
    "`catalog_update`, `model_start_request`, `model_start_offer`, `model_start_progress`, "
    "`model_start_respond`";

// Views the characters as bytes without copying, so the text has to stay alive during the call. An
// empty text gives an empty span and ends in the "EOF" error.
Result<GossipMessage> decode(std::string_view text) {
  return decode_gossip_message(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string encode(const GossipMessage& m) {
  auto bytes = serialize_gossip_message(m);
  // A fatal ASSERT cannot be used in a function that returns a value. The failure is recorded
  // here, and the empty string returned below avoids reading a result that is not there.
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void check_gossip(std::span<const MessageCase> cases) {
  test::check_message_cases(cases, decode, encode);
}

TEST(GossipMessage, GoldenTextOfEveryVariant) {
  // Each row must come back byte for byte. Message members follow a fixed order, while the keys
  // within a model entry are sorted. Unset optional members are left out, but set ones are written
  // even when they are false or zero, as with "tee_capable":false, "attestation_expiry":0 and
  // "estimated_vram_mb":0.
  const MessageCase cases[] = {
      {R"({"type":"catalog_update","peer_id":"12D3KooWabc","models":[],"accepting_jobs":true})", "="},
      {R"({"type":"catalog_update","peer_id":"12D3KooWabc","models":[{"_status":{"cpu_pct":null,"gpu_pct":null,"loaded":false},)"
       R"("details":{"family":"llama","parameter_size":"8B"},"digest":"sha256:1","modified_at":"2024-05-01T10:00:00Z","name":"llama3:8b","size":4661224676}],)"
       R"("peer_info":{"lat":52.5,"lon":13.4,"asn":"AS3320"},)"
       R"("gpu_host":{"available":true,"utilization_pct":12,"memory_used_mb":2048,"memory_total_mb":8192,"memory_free_mb":6144,"name":"RTX 3070"},)"
       R"("accepting_jobs":false,"listen_addrs":["/ip4/192.168.1.5/tcp/4001"],"tee_capable":false,"gpu_model":"RTX 3070",)"
       R"("attestation_expiry":0,"trust_level":"transport",)"
       R"("provider_static_pk":"8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f"})",
       "="},
      {R"({"type":"model_start_request","req_id":"r","model":"m","requested_by":"p"})", "="},
      {R"({"type":"model_start_offer","req_id":"r","model":"m","provider_peer":"q","requested_by":"p","estimated_vram_mb":8000,"disk_size_mb":4700,"run_on_requester":true})",
       "="},
      {R"({"type":"model_start_offer","req_id":"r","model":"m","provider_peer":"q","requested_by":"p","estimated_vram_mb":0})",
       "="},
      {R"({"type":"model_start_progress","req_id":"r","status":"downloading","progress_pct":42,"provider_peer":"q","message":"x"})",
       "="},
      {R"({"type":"model_start_progress","req_id":"r","status":"s"})", "="},
      {R"({"type":"model_start_respond","req_id":"r","accept":false,"provider_peer":"q"})", "="},
  };
  check_gossip(cases);
}

TEST(GossipMessage, Reading) {
  // The smallest catalog update, expected from several inputs: members in another order, optional
  // members given as null, an empty address list, and the array form.
  const std::string minimal = R"(={"type":"catalog_update","peer_id":"p","models":[],"accepting_jobs":true})";
  // A null counts as absent for optional members, but is an error for required ones and for
  // "listen_addrs", which may be missing or empty. progress_pct ends at 255 and estimated_vram_mb
  // at 18446744073709551615; 1.0 is refused although it is a whole number. In array form, absent
  // optional values are passed over and the error gives the position of the first required one
  // missing. ["catalog_update","p",[]] therefore reports length 4: peer_info and gpu_host at 2 and
  // 3 are skipped, and accepting_jobs at 4 is missing.
  const MessageCase cases[] = {
      {R"({"peer_id":"p","models":[],"accepting_jobs":true,"type":"catalog_update"})", minimal},
      {R"({"type":"catalog_update","peer_id":"p","models":[],"accepting_jobs":true,"listen_addrs":null})",
       "!invalid type: null, expected a sequence"},
      {R"({"type":"catalog_update","peer_id":"p","models":[],"accepting_jobs":true,"listen_addrs":[],"peer_info":null,"gpu_host":null,)"
       R"("tee_capable":null,"gpu_model":null,"attestation_expiry":null,"trust_level":null,"provider_static_pk":null,"x":{"y":[1]}})",
       minimal},
      {R"({"type":"catalog_update","peer_id":null,"models":[],"accepting_jobs":true})",
       "!invalid type: null, expected a string"},
      {R"({"type":"catalog_update","peer_id":"p","models":null,"accepting_jobs":true})",
       "!invalid type: null, expected a sequence"},
      {R"({"type":"catalog_update","peer_id":"p","models":[],"accepting_jobs":null})",
       "!invalid type: null, expected a boolean"},
      {R"({"type":"catalog_update","peer_id":"p","models":[],"accepting_jobs":true,"peer_info":"x"})",
       "!invalid type: string \"x\", expected struct PeerInfo"},
      {R"({"type":"catalog_update","peer_id":"p","models":[],"accepting_jobs":true,"gpu_host":[true,1,2,3]})",
       "!invalid length 4, expected struct GpuHostStatus with 17 elements"},
      {R"({"type":"catalog_update","peer_id":"p","peer_id":"p","models":[],"accepting_jobs":true})",
       "!duplicate field `peer_id`"},
      {R"({"type":"catalog_update","type":"catalog_update"})", "@duplicate field `type`"},
      {R"({"peer_id":"p"})", "@missing field `type`"},
      {R"({"type":"catalogsync"})",
       "@unknown variant `catalogsync`, expected one of " + std::string(kGossipTags)},
      {R"({"type":"Catalog_Update"})",
       "@unknown variant `Catalog_Update`, expected one of " + std::string(kGossipTags)},
      {R"({"type":false})", "@invalid type: boolean `false`, expected variant identifier"},
      {"5", "@invalid type: integer `5`, expected internally tagged enum GossipMessage"},
      {R"("catalog_update")",
       "@invalid type: string \"catalog_update\", expected internally tagged enum GossipMessage"},
      {"null", "@invalid type: null, expected internally tagged enum GossipMessage"},
      {R"({"type":"model_start_request","req_id":"r","model":"m","requested_by":"p"} ,)",
       "@trailing characters"},
      {"\t {\"type\":\"model_start_request\",\"req_id\":\"r\",\"model\":\"m\",\"requested_by\":\"p\"} \n",
       R"(={"type":"model_start_request","req_id":"r","model":"m","requested_by":"p"})"},
      {R"({"type":"model_start_request","req_id":"r","model":null,"requested_by":"p"})",
       "!invalid type: null, expected a string"},
      {R"({"type":"model_start_respond","req_id":"r","accept":true})", "!missing field `provider_peer`"},
      {R"({"type":"model_start_respond","req_id":"r","accept":null,"provider_peer":"q"})",
       "!invalid type: null, expected a boolean"},
      {R"({"type":"model_start_offer","req_id":"r","model":"m","provider_peer":null,"requested_by":"p","estimated_vram_mb":1})",
       "!invalid type: null, expected a string"},
      {R"({"type":"model_start_progress","req_id":"r","status":"s","progress_pct":255})", "="},
      {R"({"type":"model_start_progress","req_id":"r","status":"s","progress_pct":256})",
       "!invalid value: integer `256`, expected u8"},
      {R"({"type":"model_start_progress","req_id":"r","status":null})",
       "!invalid type: null, expected a string"},
      {R"({"type":"model_start_offer","req_id":"r","model":"m","provider_peer":"q","requested_by":"p","estimated_vram_mb":18446744073709551615})",
       "="},
      {R"({"type":"model_start_offer","req_id":"r","model":"m","provider_peer":"q","requested_by":"p","estimated_vram_mb":-1})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"type":"model_start_offer","req_id":"r","model":"m","provider_peer":"q","requested_by":"p","estimated_vram_mb":1.0})",
       "!invalid type: floating point `*`, expected u64"},
      {R"(["model_start_request","r","m","p"])",
       R"(={"type":"model_start_request","req_id":"r","model":"m","requested_by":"p"})"},
      {R"(["model_start_request","r","m"])",
       "!invalid length 2, expected struct variant GossipMessage::ModelStartRequest with 3 elements"},
      {R"(["model_start_request","r","m","p","x"])", "!invalid length 4, expected 3 elements in sequence"},
      {R"(["model_start_offer","r","m","q","p"])",
       "!invalid length 4, expected struct variant GossipMessage::ModelStartOffer with 7 elements"},
      {R"(["model_start_progress","r"])",
       "!invalid length 1, expected struct variant GossipMessage::ModelStartProgress with 5 elements"},
      {R"(["model_start_respond","r",true])",
       "!invalid length 2, expected struct variant GossipMessage::ModelStartRespond with 3 elements"},
      {R"(["catalog_update","p",[]])",
       "!invalid length 4, expected struct variant GossipMessage::CatalogUpdate with 11 elements"},
      {R"(["catalog_update","p",[],null,null])",
       "!invalid length 4, expected struct variant GossipMessage::CatalogUpdate with 11 elements"},
      {R"(["catalog_update","p",[],null,null,true])", minimal},
      {R"(["catalog_update","p",[],null,null,true,[],null,null,null,null,null,null])",
       "!invalid length 12, expected 11 elements in sequence"},
      {"", "@EOF while parsing a value"},
  };
  // Once the last required value is there, the rest of the array may be left out: five values
  // after the tag are enough for a catalog update with 11 members, while a twelfth value is an
  // error.
  check_gossip(cases);
}

// Guards the two message families against drifting apart: the same members must give equal
// records, and each family must write them back with only the tag differing.
TEST(GossipMessage, CatalogUpdateAndCatalogSyncCarryTheSameBody) {
  // Serves as input and as expected output, so its members have to stand in the order in which the
  // writers put them out.
  const std::string body =
      R"("peer_id":"p","models":[{"name":"m"}],"peer_info":{"lat":1.5,"lon":2.5,"asn":"a"},"accepting_jobs":true,"listen_addrs":["/x"],"tee_capable":false,"trust_level":"host")";
  auto update = decode(R"({"type":"catalog_update",)" + body + "}");
  auto sync = deserialize_stream_message(R"({"type":"catalogsync",)" + body + "}");
  // Stops before the value is read, and prints the parse error as the reason.
  ASSERT_TRUE(update.has_value()) << update.error();
  ASSERT_TRUE(sync.has_value()) << sync.error();
  // Both variants are viewed as the record they share, which lets them be compared although their
  // own types differ.
  const CatalogRecord& a = std::get<GossipMessage::CatalogUpdate>(update->value);
  const CatalogRecord& b = std::get<CatalogSync>(sync->value);
  EXPECT_EQ(a, b);
  // The false "tee_capable" has to survive the round trip, not vanish as if it were unset.
  EXPECT_EQ(encode(*update), R"({"type":"catalog_update",)" + body + "}");
  EXPECT_EQ(stream_message_to_json(*sync), R"({"type":"catalogsync",)" + body + "}");
}

}  // namespace
}  // namespace zurera
