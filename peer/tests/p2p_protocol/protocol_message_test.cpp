/*
 * Pins the JSON text of ProtocolMessage in both directions: the text the writer prints, the input
 * forms the reader accepts and the wording of its refusals. The table tests pair an input with an
 * expectation and pass the table through check_protocol, which hands the reader and writer to a
 * shared checker. An expectation starting with = stands for text written back, and a bare = is
 * used where the input is already in written form. Errors in the JSON syntax or the type tag are
 * marked @, and errors in the fields of a message are marked !. The other tests call the reader
 * and writer directly.
 */
#include "p2p_protocol/protocol_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "peer/tests/support/message_cases.hpp"

namespace zurera {
namespace {

using test::MessageCase;

// Message tags in the order the unknown variant error lists them. The Envelope test appends this
// string to the expected error, so a tag that is added, renamed or moved in the reader has to
// change here as well, including the backquotes and the comma and space between entries.
constexpr std::string_view kProtocolTags =
    "`registered`, `updatepeerinfo`, `updatemodels`, `availablemodels`, `getpeersformodel`, `peersformodel`, "
    "`requestpeerconnect`, `connectoffer`, `respondconnectoffer`, `connectupdate`, `route`, "
    "`reporttokenusage`, "
    "`requestmodelstart`, `modelstartupdate`, `modelstartoffer`, `respondmodelstart`, "
    "`reportmodelstartprogress`, "
    "`reportpeer`, `peerreportack`, `peerbanned`";

// Lower case with hyphens is the form the writer prints. Tests that feed upper case, braced,
// urn:uuid: or unhyphenated spellings of this same id expect this text back.
constexpr std::string_view kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A gpu_host value with its optional fields and one device filled in. Key order matters because
// messages are compared as text. The memory figures agree with each other: 24576 total less 1024
// used leaves 23552 free. The golden requestmodelstart message holds the opposite case, a host
// with just six keys, which shows that the remaining ones may be absent.
constexpr std::string_view kFullGpuHost =
    R"({"available":true,"utilization_pct":50,"memory_used_mb":1024,"memory_total_mb":24576,"memory_free_mb":23552,)"
    R"("name":"NVIDIA GeForce RTX 4090","producer":"NVIDIA","architecture":"Ada Lovelace","driver_version":"550.54",)"
    R"("cuda_version":"12.4","device_count":1,"temperature_c":45,"memory_utilization_pct":3,"power_draw_w":35,)"
    R"("source":"nvidia-smi","sampled_at_unix":1700000000,"devices":[{"index":0,"name":"NVIDIA GeForce RTX 4090",)"
    R"("producer":"NVIDIA","architecture":"Ada Lovelace","driver_version":"550.54","pci_bus_id":"00000000:01:00.0",)"
    R"("utilization_pct":50,"memory_utilization_pct":3,"memory_used_mb":1024,"memory_total_mb":24576,"temperature_c":45,)"
    R"("power_draw_w":35,"power_limit_w":450,"fan_speed_pct":30}]})";

// Binds the shared table checker to this message type. The reader's result goes to the checker
// unopened, so a refused input reaches it as an error to compare instead of ending the test here.
void check_protocol(std::span<const MessageCase> cases) {
  test::check_message_cases(
      cases, [](std::string_view text) { return protocol_message_from_json(text); },
      [](const ProtocolMessage& m) { return protocol_message_to_json(m); });
}

// Joins literals and string views into one string, which + cannot do for two literals or two
// views. It is used to splice kUuid and kFullGpuHost into raw JSON text.
template <class... Parts>
std::string s(const Parts&... parts) {
  // The left fold starts from out, and each += returns out again, so the parts are appended from
  // left to right: s("a", "b", "c") builds "abc". With no parts the fold yields out itself and the
  // result is empty.
  std::string out;
  (out += ... += std::string_view(parts));
  return out;
}

// Holds at least one message for each tag in kProtocolTags, many both with and without their
// optional fields. Each text is already in written form: keys in the writer's order and absent
// optionals left out. The exception is progress_pct in reportmodelstartprogress, which is written
// as null when it has no value. Counters at 18446744073709551615, the largest 64-bit value, must
// survive digit for digit, which a detour through a double would not allow.
TEST(ProtocolMessage, GoldenTextOfEveryVariant) {
  // Neighbouring literals without a comma between them join into one element, which is how the
  // long messages are split over lines. A comma forgotten after a complete message would therefore
  // merge it with the next one into a single broken text.
  const std::string texts[] = {
      s(R"({"type":"registered","name":"alice","cluster_id":")", kUuid,
        R"(","cluster_name":"lab","required_attestation_flags":1,"ice_servers":[{"urls":["stun:stun.example.org:3478"]},)"
        R"({"urls":["turn:turn.example.org:3478?transport=udp","turns:turn.example.org:5349"],"username":"u","credential":"p"}]})"),
      s(R"({"type":"registered","name":"alice","cluster_id":")", kUuid, R"("})"),
      R"({"type":"updatepeerinfo","lat":52.5,"lon":13.25,"asn":"AS3320 Deutsche Telekom AG","city":"Berlin","country":"Germany"})",
      R"({"type":"updatepeerinfo","lat":-33.75,"lon":151.5,"asn":""})",
      s(R"({"type":"updatemodels","models":[{"_status":{"loaded":true},"name":"llama3:8b"}],"gpu_host":)",
        kFullGpuHost, R"(,"accepting_jobs":true})"),
      R"({"type":"updatemodels","models":[],"accepting_jobs":false})",
      R"({"type":"updatemodels","models":[]})",
      R"({"type":"availablemodels","models":[{"_loaded_count":1,"_peer_count":2,"name":"m"},7,"x"]})",
      R"({"type":"getpeersformodel","req_id":"r1","model":"m"})",
      R"({"type":"peersformodel","req_id":"r1","model":"m","peers":["a","b"]})",
      R"({"type":"peersformodel","req_id":"r1","model":"m","peers":[]})",
      R"({"type":"requestpeerconnect","req_id":"connect_1","model":"m"})",
      R"({"type":"connectoffer","req_id":"connect_1","model":"m","requested_by":"bob","requested_by_attestation_flags":1})",
      R"({"type":"connectoffer","req_id":"connect_1","model":"m","requested_by":"bob"})",
      R"({"type":"respondconnectoffer","req_id":"connect_1","accept":true})",
      R"({"type":"respondconnectoffer","req_id":"connect_1","accept":false})",
      R"({"type":"connectupdate","req_id":"connect_1","model":"m","status":"approved","provider_peer":"carol","message":"ok","provider_attestation_flags":18446744073709551615})",
      R"({"type":"connectupdate","req_id":"connect_1","model":"m","status":"timeout"})",
      R"({"type":"route","to":"carol","from":"bob","payload":{"cluster_id":"c","connect_req_id":"connect_1","sdp":"v=0\r\n","sdp_type":"offer"}})",
      R"({"type":"route","to":"bob","from":"carol","payload":null})",
      R"({"type":"reporttokenusage","req_id":"r1","role":"provider","peer_id":"p","remote_peer_id":"q","model":"m",)"
      R"("path":"/v1/chat/completions","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"bytes_sent":18446744073709551615,)"
      R"("bytes_received":5,"duration_ms":6})",
      s(R"({"type":"requestmodelstart","req_id":"9f1c7e0e-5d4b-4c2a-8e3f-0a1b2c3d4e5f","model":"m","cluster_id":")",
        kUuid,
        R"(","gpu_host":{"available":false,"utilization_pct":0,"memory_used_mb":0,"memory_total_mb":0,"memory_free_mb":0,"source":"unavailable"}})"),
      s(R"({"type":"requestmodelstart","req_id":"r","model":"m","cluster_id":")", kUuid, R"("})"),
      R"({"type":"modelstartupdate","req_id":"r","model":"m","status":"downloading","progress_pct":50,"provider_peer":"p","peers":["a"],"message":"x"})",
      R"({"type":"modelstartupdate","req_id":"r","model":"m","status":"submitted"})",
      R"({"type":"modelstartoffer","req_id":"r","model":"m","requested_by":"a","estimated_vram_mb":8000,"disk_size_mb":4000,"run_on_requester":false})",
      R"({"type":"modelstartoffer","req_id":"r","model":"m","requested_by":"a","estimated_vram_mb":0})",
      R"({"type":"respondmodelstart","req_id":"r","accept":true})",
      R"({"type":"reportmodelstartprogress","req_id":"r","status":"downloading","progress_pct":0,"message":"Starting model download"})",
      R"({"type":"reportmodelstartprogress","req_id":"r","status":"ready","progress_pct":null})",
      R"({"type":"reportmodelstartprogress","req_id":"ms1","status":"failed","progress_pct":null,"message":"pull failed: down"})",
      R"({"type":"reportpeer","target_peer_id":"t","reason":"spam"})",
      R"({"type":"reportpeer","target_peer_id":"t"})",
      R"({"type":"peerreportack","target_peer_id":"t","report_count":4294967295,"banned":true})",
      R"({"type":"peerbanned","peer_id":"t","report_count":5})",
  };
  std::vector<MessageCase> cases;
  // The bare = asks for the input itself back, so a new golden message needs nothing but a line in
  // texts.
  for (const auto& t : texts) cases.push_back({t, "="});
  check_protocol(cases);
}

// Covers the rules that apply before the fields of a message are looked at. The type key may stand
// anywhere in the object, but its name and its value are matched exactly: Type, "type " and
// "registered " with a trailing space are all refused. Unknown keys are skipped, yet their values
// must still be well-formed JSON, as the unterminated string shows. White space after the message
// is accepted, while a second message after it is not.
TEST(ProtocolMessage, Envelope) {
  // The whole tag list is part of the expected message. The conversion to std::string is needed
  // because kProtocolTags is a string view, which + does not take next to a string in the language
  // versions before C++26.
  const std::string unknown = "@unknown variant `Registered`, expected one of " + std::string(kProtocolTags);
  const std::string unknown_space =
      "@unknown variant `registered `, expected one of " + std::string(kProtocolTags);
  // In the array form the first element is the tag and the rest are the fields in order. Lengths
  // in errors count the fields without the tag: ["availablemodels"] has length 0 and
  // ["availablemodels",[],[]] has length 2. An empty array has no tag at all, so it is reported as
  // a missing type field and not as a wrong length.
  const MessageCase cases[] = {
      {R"({"models":[],"type":"availablemodels"})", R"(={"type":"availablemodels","models":[]})"},
      {R"({"Type":"availablemodels","models":[]})", "@missing field `type`"},
      {R"({"TYPE":"availablemodels","type ":"availablemodels","models":[]})", "@missing field `type`"},
      {R"({"type":"Registered"})", unknown},
      {R"({"type":"registered "})", unknown_space},
      {R"({"type":7,"models":[]})", "@invalid type: integer `7`, expected variant identifier"},
      {R"({"type":null,"models":[]})", "@invalid type: null, expected variant identifier"},
      {R"({"type":["availablemodels"],"models":[]})", "@invalid type: sequence, expected variant identifier"},
      {R"({"type":{},"models":[]})", "@invalid type: map, expected variant identifier"},
      {R"({"type":"availablemodels","models":[],"extra":{"a":{"b":[1,2]}}})",
       R"(={"type":"availablemodels","models":[]})"},
      {R"({"type":"availablemodels","models":[],"extra":"unterminated})", "@EOF while parsing *"},
      {R"(["availablemodels",[]])", R"(={"type":"availablemodels","models":[]})"},
      {R"(["availablemodels"])",
       "!invalid length 0, expected struct variant ProtocolMessage::AvailableModels with 1 element"},
      {R"(["availablemodels",[],[]])", "!invalid length 2, expected 1 element in sequence"},
      {R"({"type":"availablemodels","type":"availablemodels","models":[]})", "@duplicate field `type`"},
      {"{\"type\":\"availablemodels\",\"models\":[]}  \n", R"(={"type":"availablemodels","models":[]})"},
      {R"({"type":"availablemodels","models":[]}{"type":"availablemodels","models":[]})",
       "@trailing characters"},
      {R"("registered")",
       "@invalid type: string \"registered\", expected internally tagged enum ProtocolMessage"},
      {"12", "@invalid type: integer `12`, expected internally tagged enum ProtocolMessage"},
      {"-1.5", "@invalid type: floating point `-1.5`, expected internally tagged enum ProtocolMessage"},
      {"false", "@invalid type: boolean `false`, expected internally tagged enum ProtocolMessage"},
      {"null", "@invalid type: null, expected internally tagged enum ProtocolMessage"},
      {"", "@EOF while parsing a value"},
      {"   ", "@EOF while parsing a value"},
      {"[]", "@missing field `type`"},
      {"{", "@EOF while parsing an object"},
      {R"({"type":"availablemodels","models":[],})", "@trailing comma"},
      {R"({"type" "availablemodels"})", "@expected `:`"},
      {R"({1:2})", "@key must be a string"},
      {"x", "@expected value"},
  };
  check_protocol(cases);
}

// Builds an availablemodels message whose containers are nested to exactly the given number of
// levels, with the number 1 in the innermost one. It expects at least 2 levels; below that the
// loop adds no container and models would be a bare 1.
std::string deep_models(int levels) {
  // The message object is the first level; "models" the second.
  std::string open, close;
  // Even levels open an array and odd ones an object, so both kinds count towards the limit.
  // Closers are inserted at the front because the container opened last must close first. For
  // levels = 3, open becomes [{"k": and close becomes }], giving "models":[{"k":1}].
  for (int i = 2; i <= levels; ++i) {
    open += (i % 2 == 0) ? "[" : "{\"k\":";
    close.insert(0, (i % 2 == 0) ? "]" : "}");
  }
  return R"({"type":"availablemodels","models":)" + open + "1" + close + "}";
}

// Tests both sides of the limit: 127 levels are read and written back unchanged, and one more is
// refused. The count includes the message object itself, so the models value may be at most 126
// levels deep. The refusal is checked together with its position, since it arises while the text
// is being parsed.
TEST(ProtocolMessage, NestingLimitIs127Levels) {
  auto ok = protocol_message_from_json(deep_models(127));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(protocol_message_to_json(*ok), deep_models(127));
  auto deep = protocol_message_from_json(deep_models(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(test::has_position_suffix(deep.error(), "recursion limit exceeded")) << deep.error();
}

// Covers the older-style keys room_id and room_name next to cluster_id and cluster_name, the
// accepted UUID spellings, optional fields and the array form. A key and its alternative fill the
// same field, so giving both is a duplicate even when the values are equal, and the error uses the
// cluster_ name whichever key came second.
TEST(ProtocolMessage, RegistrationPeerInfoAndModels) {
  // The leading = belongs to the expectation and not to the message, so this string and minimal
  // cannot be used as input or compared with written text directly.
  const std::string canonical =
      s(R"(={"type":"registered","name":"n","cluster_id":")", kUuid, R"(","cluster_name":"c"})");
  const std::string minimal = s(R"(={"type":"registered","name":"n","cluster_id":")", kUuid, R"("})");
  // The table below refers to these texts by index. A text added anywhere but at the end shifts
  // the later ones, and their expectations have to be renumbered with them.
  const std::string in[] = {
      s(R"({"type":"registered","name":"n","room_id":")", kUuid, R"(","room_name":"c"})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid, R"(","room_id":")", kUuid, R"("})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid,
        R"(","cluster_name":"a","room_name":"b"})"),
      R"({"type":"registered","name":"n","cluster_id":"67E55044-10B1-426F-9247-BB680E5FE0C8"})",
      R"({"type":"registered","name":"n","cluster_id":"67e5504410b1426f9247bb680e5fe0c8"})",
      R"({"type":"registered","name":"n","cluster_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})",
      R"({"type":"registered","name":"n","cluster_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})",
      R"({"type":"registered","name":"n","cluster_id":"not-a-uuid"})",
      R"({"type":"registered","name":"n","cluster_id":"67e55044-10b1-426f-9247-bb680e5fe0cz"})",
      R"({"type":"registered","name":"n","cluster_id":5})",
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid, R"(","required_attestation_flags":0})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid,
        R"(","required_attestation_flags":null,"ice_servers":null,"cluster_name":null})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid, R"(","required_attestation_flags":-1})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid, R"(","required_attestation_flags":1.5})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid, R"(","ice_servers":[]})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid,
        R"(","ice_servers":[{"urls":"stun:x"}]})"),
      s(R"({"type":"registered","name":"n","cluster_id":")", kUuid, R"(","ice_servers":[{"username":"u"}]})"),
      s(R"({"type":"registered","cluster_id":")", kUuid, R"("})"),
      R"({"type":"registered"})",
      s(R"(["registered","n",")", kUuid, R"("])"),
      R"(["registered","n"])",
      s(R"(["registered","n",")", kUuid, R"(",null,null,null,null])"),
  };
  // Null and absent mean the same for an optional field, and both are left out on writing, but a
  // value of 0 or an empty ice_servers list is kept. Whole coordinates gain a fraction, so 52 is
  // written as 52.0. Free-form model entries come back with their object keys sorted. Values are
  // checked as they are met, before missing fields are looked for: an empty gpu_host is reported
  // for its missing available key although models is missing too. When several fields are missing,
  // the first in field order is named.
  const MessageCase cases[] = {
      {in[0], canonical},
      {in[1], "!duplicate field `cluster_id`"},
      {in[2], "!duplicate field `cluster_name`"},
      {in[3], minimal},
      {in[4], minimal},
      {in[5], minimal},
      {in[6], minimal},
      {in[7], "!UUID parsing failed: *"},
      {in[8], "!UUID parsing failed: *"},
      {in[9], "!invalid type: integer `5`, expected a formatted UUID string"},
      {in[10], "="},
      {in[11], minimal},
      {in[12], "!invalid value: integer `-1`, expected u64"},
      {in[13], "!invalid type: floating point `1.5`, expected u64"},
      {in[14], "="},
      {in[15], "!invalid type: string \"stun:x\", expected a sequence"},
      {in[16], "!missing field `urls`"},
      {in[17], "!missing field `name`"},
      {in[18], "!missing field `name`"},
      {in[19], minimal},
      {in[20], "!invalid length 1, expected struct variant ProtocolMessage::Registered with 5 elements"},
      {in[21], "!invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"updatepeerinfo","lat":52,"lon":13,"asn":"a"})",
       R"(={"type":"updatepeerinfo","lat":52.0,"lon":13.0,"asn":"a"})"},
      {R"({"type":"updatepeerinfo","lat":1.5,"lon":2.5,"asn":"a","city":null,"country":null})",
       R"(={"type":"updatepeerinfo","lat":1.5,"lon":2.5,"asn":"a"})"},
      {R"({"type":"updatepeerinfo","lat":"52","lon":13,"asn":"a"})",
       "!invalid type: string \"52\", expected f64"},
      {R"({"type":"updatepeerinfo","lat":null,"lon":13,"asn":"a"})", "!invalid type: null, expected f64"},
      {R"({"type":"updatepeerinfo","asn":"a"})", "!missing field `lat`"},
      {R"({"type":"updatepeerinfo","lat":1,"asn":"a"})", "!missing field `lon`"},
      {R"({"type":"updatepeerinfo","lat":1,"lon":1})", "!missing field `asn`"},
      {R"(["updatepeerinfo",1,2,"a"])", R"(={"type":"updatepeerinfo","lat":1.0,"lon":2.0,"asn":"a"})"},
      {R"(["updatepeerinfo",1,2])",
       "!invalid length 2, expected struct variant ProtocolMessage::UpdatePeerInfo with 5 elements"},
      {R"({"type":"updatemodels","models":[],"accepting_jobs":false,"gpu_host":null})",
       R"(={"type":"updatemodels","models":[],"accepting_jobs":false})"},
      {R"({"type":"updatemodels","models":null})", "!invalid type: null, expected a sequence"},
      {R"({"type":"updatemodels","models":{}})", "!invalid type: map, expected a sequence"},
      {R"({"type":"updatemodels","models":[],"accepting_jobs":"yes"})",
       "!invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"updatemodels","models":[],"accepting_jobs":null})",
       R"(={"type":"updatemodels","models":[]})"},
      {R"({"type":"updatemodels","gpu_host":{}})", "!missing field `available`"},
      {R"({"type":"updatemodels"})", "!missing field `models`"},
      {R"(["updatemodels",[]])", R"(={"type":"updatemodels","models":[]})"},
      {R"(["updatemodels"])",
       "!invalid length 0, expected struct variant ProtocolMessage::UpdateModels with 3 elements"},
      {R"({"type":"availablemodels","models":[3,"x",null,{"b":{"d":1,"c":2},"a":0}]})",
       R"(={"type":"availablemodels","models":[3,"x",null,{"a":0,"b":{"c":2,"d":1}}]})"},
  };
  check_protocol(cases);
}

// Covers peer lookup, connection offers and updates, and routed payloads. Null is accepted for
// optional fields such as requested_by_attestation_flags, but the required accept flag refuses
// null as well as "true" and 1, so nothing but a real JSON boolean can answer an offer.
TEST(ProtocolMessage, LookupConnectionAndRouting) {
  // In the array form a null holds the place of an optional field:
  // ["connectupdate","r","m","failed",null,"gone"] skips provider_peer so that "gone" lands in
  // message. Trailing optionals may be dropped. The length error still names the full field count,
  // so two values are reported against 6 elements although three would be enough. A route payload
  // may be any JSON value, null included as the golden texts show, but the key itself must be
  // present.
  const MessageCase cases[] = {
      {R"({"type":"connectoffer","req_id":"r","model":"m","requested_by":"b","requested_by_attestation_flags":null})",
       R"(={"type":"connectoffer","req_id":"r","model":"m","requested_by":"b"})"},
      {R"({"type":"connectoffer","req_id":"r","model":"m","requested_by":"b","requested_by_attestation_flags":-1})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"type":"connectoffer","req_id":"r","model":"m","requested_by":"b","requested_by_attestation_flags":1.5})",
       "!invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"connectupdate","status":"approved","model":"m","req_id":"r","provider_peer":null})",
       R"(={"type":"connectupdate","req_id":"r","model":"m","status":"approved"})"},
      {R"({"type":"connectupdate","req_id":"r","model":"m"})", "!missing field `status`"},
      {R"({"type":"connectupdate","model":"m"})", "!missing field `req_id`"},
      {R"({"type":"respondconnectoffer","req_id":"r","accept":"true"})",
       "!invalid type: string \"true\", expected a boolean"},
      {R"({"type":"respondconnectoffer","req_id":"r","accept":1})",
       "!invalid type: integer `1`, expected a boolean"},
      {R"({"type":"respondconnectoffer","req_id":"r","accept":null})",
       "!invalid type: null, expected a boolean"},
      {R"({"type":"peersformodel","req_id":"r","model":"m","peers":[1]})",
       "!invalid type: integer `1`, expected a string"},
      {R"({"type":"peersformodel","req_id":"r","model":"m","peers":null})",
       "!invalid type: null, expected a sequence"},
      {R"(["connectoffer","r","m","b"])",
       R"(={"type":"connectoffer","req_id":"r","model":"m","requested_by":"b"})"},
      {R"(["connectoffer","r","m"])",
       "!invalid length 2, expected struct variant ProtocolMessage::ConnectOffer with 4 elements"},
      {R"(["connectupdate","r","m","failed",null,"gone"])",
       R"(={"type":"connectupdate","req_id":"r","model":"m","status":"failed","message":"gone"})"},
      {R"(["connectupdate","r","m"])",
       "!invalid length 2, expected struct variant ProtocolMessage::ConnectUpdate with 6 elements"},
      {R"(["connectupdate","r","m","s",null,null,null,null])",
       "!invalid length 7, expected 6 elements in sequence"},
      {R"(["route","a","b"])",
       "!invalid length 2, expected struct variant ProtocolMessage::Route with 3 elements"},
      {R"(["route","a","b",[1,{"y":1,"x":2}]])",
       R"(={"type":"route","to":"a","from":"b","payload":[1,{"x":2,"y":1}]})"},
      {R"({"type":"route","to":"a","from":"b"})", "!missing field `payload`"},
      {R"({"type":"route","to":"a","from":"b","payload":"offer"})", "="},
      {R"(["getpeersformodel","r"])",
       "!invalid length 1, expected struct variant ProtocolMessage::GetPeersForModel with 2 elements"},
      {R"(["peersformodel","r","m"])",
       "!invalid length 2, expected struct variant ProtocolMessage::PeersForModel with 3 elements"},
      {R"(["requestpeerconnect","r"])",
       "!invalid length 1, expected struct variant ProtocolMessage::RequestPeerConnect with 2 elements"},
      {R"(["respondconnectoffer","r"])",
       "!invalid length 1, expected struct variant ProtocolMessage::RespondConnectOffer with 2 elements"},
      {R"(["respondconnectoffer","r",true,1])", "!invalid length 3, expected 2 elements in sequence"},
  };
  check_protocol(cases);
}

// Covers peer reports, bans and token usage. A key counts as seen even when its value was null, so
// a null reason followed by "x" is a duplicate and not a replacement.
TEST(ProtocolMessage, UsageReportAndModeration) {
  // report_count is an unsigned 32-bit value: the golden texts accept 4294967295, and 4294967296
  // is one too many. A number written with a fraction is refused by type even when it is whole, as
  // with 3.0. The usage report has no optional fields, so its array form needs all 12 values: six
  // strings and six counters pass, while five counters give length 11.
  const MessageCase cases[] = {
      {R"({"type":"reportpeer","target_peer_id":"t","reason":null})",
       R"(={"type":"reportpeer","target_peer_id":"t"})"},
      {R"({"type":"reportpeer","target_peer_id":"t","reason":null,"reason":"x"})",
       "!duplicate field `reason`"},
      {R"(["reportpeer","t"])", R"(={"type":"reportpeer","target_peer_id":"t"})"},
      {R"(["reportpeer"])",
       "!invalid length 0, expected struct variant ProtocolMessage::ReportPeer with 2 elements"},
      {R"(["peerbanned","t"])",
       "!invalid length 1, expected struct variant ProtocolMessage::PeerBanned with 2 elements"},
      {R"({"type":"reporttokenusage","req_id":"r","peer_id":"p"})", "!missing field `role`"},
      {R"({"type":"peerbanned","peer_id":"t","report_count":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"peerbanned","peer_id":"t","report_count":-1})",
       "!invalid value: integer `-1`, expected u32"},
      {R"({"type":"peerbanned","peer_id":"t","report_count":3.0})",
       "!invalid type: floating point `*`, expected u32"},
      {R"({"type":"peerreportack","target_peer_id":"t","report_count":1,"banned":"true"})",
       "!invalid type: string \"true\", expected a boolean"},
      {R"({"type":"peerreportack","target_peer_id":"t","report_count":1,"banned":false,"note":{"a":[1]}})",
       R"(={"type":"peerreportack","target_peer_id":"t","report_count":1,"banned":false})"},
      {R"(["peerreportack","t",1,true])",
       R"(={"type":"peerreportack","target_peer_id":"t","report_count":1,"banned":true})"},
      {R"(["peerreportack","t",1])",
       "!invalid length 2, expected struct variant ProtocolMessage::PeerReportAck with 3 elements"},
      {R"(["reporttokenusage","r","consumer","p","q","m","/x",0,0,0,0,0])",
       "!invalid length 11, expected struct variant ProtocolMessage::ReportTokenUsage with 12 elements"},
      {R"(["reporttokenusage","r","consumer","p","q","m","/x",0,0,0,0,0,0])",
       R"(={"type":"reporttokenusage","req_id":"r","role":"consumer","peer_id":"p","remote_peer_id":"q","model":"m","path":"/x",)"
       R"("prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"bytes_sent":0,"bytes_received":0,"duration_ms":0})"},
  };
  check_protocol(cases);
}

// A usage report can be written by its own function or wrapped in a ProtocolMessage, and both ways
// must give the same text. Otherwise what a receiver sees would depend on which path the sender
// used.
TEST(ProtocolMessage, TokenUsageReportIsTheReportTokenUsageText) {
  // The values all differ from one another, so a writer that swapped two fields, such as
  // bytes_sent and bytes_received, would change the text and fail the comparison.
  TokenUsageReport report;
  report.req_id = "r1";
  report.role = "provider";
  report.peer_id = "p";
  report.remote_peer_id = "q";
  report.model = "unknown";
  report.path = "/v1/chat/completions";
  report.prompt_tokens = 10;
  report.completion_tokens = 20;
  report.total_tokens = 30;
  report.bytes_sent = 1000;
  report.bytes_received = 200;
  report.duration_ms = 1234;
  const std::string text = token_usage_report_to_json(report);
  EXPECT_EQ(
      text,
      R"({"type":"reporttokenusage","req_id":"r1","role":"provider","peer_id":"p","remote_peer_id":"q","model":"unknown",)"
      R"("path":"/v1/chat/completions","prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"bytes_sent":1000,)"
      R"("bytes_received":200,"duration_ms":1234})");
  // The literal above pins the text itself, and this line ties the general writer to it. With this
  // check alone, both writers could drift in the same way unnoticed.
  EXPECT_EQ(text, protocol_message_to_json(ProtocolMessage{report}));
}

// Covers the request, offer, answer and progress messages for starting a model. As in
// registration, room_id may stand for cluster_id but not beside it, and the UUID is rewritten in
// lower case with hyphens. Here the id is required, and an empty string fails as a malformed UUID,
// not as a missing field.
TEST(ProtocolMessage, ModelStart) {
  const std::string canonical =
      s(R"(={"type":"requestmodelstart","req_id":"r","model":"m","cluster_id":")", kUuid, R"("})");
  // Each of these texts is matched with its expectation by index in the table below, so the order
  // of the two must stay in step.
  const std::string in[] = {
      s(R"({"type":"requestmodelstart","req_id":"r","model":"m","room_id":")", kUuid, R"("})"),
      s(R"({"type":"requestmodelstart","req_id":"r","model":"m","room_id":")", kUuid, R"(","cluster_id":")",
        kUuid, R"("})"),
      R"({"type":"requestmodelstart","req_id":"r","model":"m","cluster_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})",
      R"({"type":"requestmodelstart","req_id":"r","model":"m","cluster_id":"urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8"})",
      R"({"type":"requestmodelstart","req_id":"r","model":"m","cluster_id":"67E5504410B1426F9247BB680E5FE0C8","gpu_host":null})",
      s(R"(["requestmodelstart","r","m",")", kUuid, R"("])"),
      R"({"type":"requestmodelstart","req_id":"r","model":"m"})",
      R"({"type":"requestmodelstart","req_id":"r","model":"m","cluster_id":""})",
  };
  // progress_pct is an unsigned 8-bit value and is not held to 100: 255 passes and 256 is refused.
  // Integers must be written as integers, so 1e3 is refused for estimated_vram_mb although it
  // equals 1000. A null progress_pct disappears from modelstartupdate but stays as null in
  // reportmodelstartprogress, so the two messages cannot share one rule for writing it. The array
  // forms count fields after the tag: five values after reportmodelstartprogress exceed its 4.
  const MessageCase cases[] = {
      {in[0], canonical},
      {in[1], "!duplicate field `cluster_id`"},
      {in[2], canonical},
      {in[3], canonical},
      {in[4], canonical},
      {in[5], canonical},
      {in[6], "!missing field `cluster_id`"},
      {in[7], "!UUID parsing failed: *"},
      {R"({"type":"modelstartupdate","req_id":"r","model":"m","status":"s","progress_pct":255})", "="},
      {R"({"type":"modelstartupdate","req_id":"r","model":"m","status":"s","progress_pct":256})",
       "!invalid value: integer `256`, expected u8"},
      {R"({"type":"modelstartupdate","req_id":"r","model":"m","status":"s","progress_pct":-1})",
       "!invalid value: integer `-1`, expected u8"},
      {R"({"type":"modelstartupdate","req_id":"r","model":"m","status":"s","progress_pct":50.0})",
       "!invalid type: floating point `*`, expected u8"},
      {R"({"type":"modelstartupdate","req_id":"r"})", "!missing field `model`"},
      {R"({"type":"modelstartupdate","req_id":"r","model":"m","status":"s","peers":null,"message":null,"provider_peer":null,"progress_pct":null})",
       R"(={"type":"modelstartupdate","req_id":"r","model":"m","status":"s"})"},
      {R"({"type":"modelstartoffer","req_id":"r","model":"m","requested_by":"a","estimated_vram_mb":18446744073709551615})",
       "="},
      {R"({"type":"modelstartoffer","req_id":"r","model":"m","requested_by":"a","estimated_vram_mb":-1})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"type":"modelstartoffer","req_id":"r","model":"m","requested_by":"a","estimated_vram_mb":1e3})",
       "!invalid type: floating point `*`, expected u64"},
      {R"({"type":"modelstartoffer","req_id":"r","model":"m","requested_by":"a","estimated_vram_mb":null})",
       "!invalid type: null, expected u64"},
      {R"({"type":"respondmodelstart","req_id":"r","accept":null})",
       "!invalid type: null, expected a boolean"},
      {R"({"type":"respondmodelstart","req_id":"r","accept":"true"})",
       "!invalid type: string \"true\", expected a boolean"},
      {R"(["respondmodelstart","r"])",
       "!invalid length 1, expected struct variant ProtocolMessage::RespondModelStart with 2 elements"},
      {R"(["reportmodelstartprogress","r","s",1,"m","x"])",
       "!invalid length 5, expected 4 elements in sequence"},
      {R"(["reportmodelstartprogress","r","failed",null,"boom"])",
       R"(={"type":"reportmodelstartprogress","req_id":"r","status":"failed","progress_pct":null,"message":"boom"})"},
      {R"(["reportmodelstartprogress","r"])",
       "!invalid length 1, expected struct variant ProtocolMessage::ReportModelStartProgress with 4 "
       "elements"},
      {R"(["modelstartupdate","r","m"])",
       "!invalid length 2, expected struct variant ProtocolMessage::ModelStartUpdate with 7 elements"},
      {R"(["modelstartoffer","r","m","a"])",
       "!invalid length 3, expected struct variant ProtocolMessage::ModelStartOffer with 6 elements"},
      {R"(["requestmodelstart","r","m"])",
       "!invalid length 2, expected struct variant ProtocolMessage::RequestModelStart with 4 elements"},
      {R"({"type":"respondmodelstart","req_id":"r","accept":true,"x":[{"y":[]}]})",
       R"(={"type":"respondmodelstart","req_id":"r","accept":true})"},
  };
  check_protocol(cases);
}

// Writing and reading differ on purpose here: the writer replaces NaN and infinity with null to
// keep the text valid JSON, while lat and lon are required numbers, so the reader refuses that
// text. A message with such a coordinate can be written but does not survive the trip.
TEST(ProtocolMessage, NonFiniteCoordinatesAreWrittenAsNullAndRefused) {
  ProtocolMessage::UpdatePeerInfo info;
  info.lat = std::numeric_limits<double>::quiet_NaN();
  info.lon = std::numeric_limits<double>::infinity();
  info.asn = "a";
  const std::string text = protocol_message_to_json(ProtocolMessage{info});
  EXPECT_EQ(text, R"({"type":"updatepeerinfo","lat":null,"lon":null,"asn":"a"})");
  auto back = protocol_message_from_json(text);
  ASSERT_FALSE(back.has_value());
  // The whole error is compared, which also shows that field errors carry no position in the text,
  // unlike the recursion limit error above.
  EXPECT_EQ(back.error(), "invalid type: null, expected f64");
}

// The values sit at the edges of what a double can hold: 5e-324 is the smallest positive one and
// 1.7976931348623157e308 the largest finite one. 0.1 and 48.8566 have no exact binary form, so the
// writer must print enough digits for the reader to land on the same double again.
TEST(ProtocolMessage, CoordinatesReadBackExactly) {
  for (const double v : {0.1, -0.0, 1e-300, 123456.789, 5e-324, 1.7976931348623157e308, 48.8566}) {
    ProtocolMessage::UpdatePeerInfo info;
    info.lat = v;
    // The negated value goes into the other coordinate, so each magnitude is tried with both signs
    // in one pass.
    info.lon = -v;
    info.asn = "a";
    auto back = protocol_message_from_json(protocol_message_to_json(ProtocolMessage{info}));
    ASSERT_TRUE(back.has_value()) << back.error();
    // std::get throws if the message read back holds another variant, so a wrongly chosen type
    // fails the test before any coordinate is compared.
    const auto& got = std::get<ProtocolMessage::UpdatePeerInfo>(back->value);
    // The comparison is exact and not within a tolerance, so a result that is off by one in the
    // last bit already fails.
    EXPECT_EQ(got.lat, v);
    EXPECT_EQ(got.lon, -v);
  }
}

}  // namespace
}  // namespace zurera
