/*
 * Checks the JSON text of data channel messages in both directions: what each variant looks like
 * when written, and what is accepted or refused when read. Tables of input and expected outcome go
 * through one helper that is given the reader and the writer. The golden table is used twice, the
 * second time to show that the stream message codec writes the same text for the same variant.
 */
#include "p2p_protocol/data_channel_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p_protocol/stream_message.hpp"
#include "peer/tests/support/message_cases.hpp"

namespace zurera {
namespace {

using test::MessageCase;

// The variant names in the order and quoting of the error text; unknown-tag messages are compared
// with this list word for word.
constexpr std::string_view kTags =
    "`proxyrequest`, `proxyrequeststart`, `proxyrequestchunk`, `proxyrequestend`, `proxyresponsechunk`, "
    "`proxyresponsedone`, `proxyresponseerror`, `ping`, `pong`";

// The two lambdas give the shared table check this message type's own reader and writer.
void check(std::span<const MessageCase> cases) {
  test::check_message_cases(
      cases, [](std::string_view text) { return deserialize_data_channel_message(text); },
      [](const DataChannelMessage& m) { return serialize_data_channel_message(m); });
}

// "=" expects the input text back unchanged, so these rows also fix the member order, and the
// sorted keys inside "body". A null body is written out, not dropped.
const MessageCase kGoldens[] = {
    {R"({"type":"proxyrequest","req_id":"r1","path":"/v1/chat/completions","body":{"messages":[],"model":"m"}})",
     "="},
    {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":null})", "="},
    {R"({"type":"proxyrequeststart","req_id":"r1","path":"/x"})", "="},
    {R"({"type":"proxyrequestchunk","req_id":"r7","seq":0,"chunk":"ab"})", "="},
    {R"({"type":"proxyrequestend","req_id":"r1"})", "="},
    {R"({"type":"proxyresponsechunk","req_id":"r1","chunk":"hi"})", "="},
    {R"({"type":"proxyresponsedone","req_id":"r1"})", "="},
    {R"({"type":"proxyresponseerror","req_id":"r1","error":""})", "="},
    {R"({"type":"ping"})", "="},
    {R"({"type":"pong"})", "="},
};

TEST(DataChannelMessage, GoldenTextOfEveryVariant) {
  check(kGoldens);
}

TEST(DataChannelMessage, SameTextAsTheStreamMessageOfTheSameVariant) {
  for (const auto& c : kGoldens) {
    auto frame = deserialize_data_channel_message(c.input);
    auto stream = deserialize_stream_message(c.input);
    // Both results are dereferenced next, so a failed parse has to end the test here.
    ASSERT_TRUE(frame.has_value() && stream.has_value()) << c.input;
    EXPECT_EQ(serialize_data_channel_message(*frame), stream_message_to_json(*stream));
  }
}

TEST(DataChannelMessage, Reading) {
  // Tags match by exact spelling: "Ping" is unknown although "ping" is listed. "catalogsync",
  // which the stream message reader knows, is refused here too.
  auto unknown = [](std::string_view tag) {
    return "@unknown variant `" + std::string(tag) + "`, expected one of " + std::string(kTags);
  };
  const std::string u[] = {unknown("proxyresponse"), unknown("catalogsync"),
                           unknown("encryptedproxyresponse"), unknown("proxyauth"), unknown("Ping")};
  // After "=" stands the text to be written back, "@" marks errors in the outer value, its tag or
  // trailing text, and "!" errors in a variant's members. Unknown members are ignored, but a
  // repeated known one is an error. seq takes up to 4294967295; one more is out of range, and a
  // number beyond 64 bits is reported as floating point. In the array form the tag comes first and
  // is not counted, so ["pong",null] has length 1 where 0 is expected.
  const MessageCase cases[] = {
      {R"({"type":"proxyrequest","req_id":"r","path":"/x","body":{"stream":true,"model":"m"}})",
       R"(={"type":"proxyrequest","req_id":"r","path":"/x","body":{"model":"m","stream":true}})"},
      {R"({"chunk":"ab","type":"proxyrequestchunk","seq":4294967295,"req_id":"r7","x":null})",
       R"(={"type":"proxyrequestchunk","req_id":"r7","seq":4294967295,"chunk":"ab"})"},
      {R"({"type":"proxyresponse","req_id":"r","body":"b"})", u[0]},
      {R"({"type":"catalogsync","peer_id":"p","models":[],"accepting_jobs":true})", u[1]},
      {R"({"type":"encryptedproxyresponse"})", u[2]},
      {R"({"type":"proxyauth"})", u[3]},
      {R"({"type":"Ping"})", u[4]},
      {"null", "@invalid type: null, expected internally tagged enum DataChannelMessage"},
      {R"("x")", "@invalid type: string \"x\", expected internally tagged enum DataChannelMessage"},
      {R"({"type":true})", "@invalid type: boolean `true`, expected variant identifier"},
      {R"({})", "@missing field `type`"},
      {R"({"type":"ping","type":"ping"})", "@duplicate field `type`"},
      {R"({"type":"ping"} x)", "@trailing characters"},
      {" {\"type\":\"pong\",\"a\":[{}]}\n", R"(={"type":"pong"})"},
      {R"(["pong",null])", "!invalid length 1, expected 0 elements in sequence"},
      {R"(["proxyrequestchunk","r",1,"c"])",
       R"(={"type":"proxyrequestchunk","req_id":"r","seq":1,"chunk":"c"})"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":4294967296,"chunk":"c"})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":-3,"chunk":"c"})",
       "!invalid value: integer `-3`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":2.5,"chunk":"c"})",
       "!invalid type: floating point `2.5`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":99999999999999999999,"chunk":"c"})",
       "!invalid type: floating point `*`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":1})", "!missing field `chunk`"},
      {R"({"type":"proxyresponseerror","req_id":"r","error":null})",
       "!invalid type: null, expected a string"},
      {R"({"type":"proxyresponsedone","req_id":"r","req_id":"s"})", "!duplicate field `req_id`"},
      {R"(["proxyrequest","r","/x"])",
       "!invalid length 2, expected struct variant DataChannelMessage::ProxyRequest with 3 elements"},
      {R"(["proxyrequeststart","r"])",
       "!invalid length 1, expected struct variant DataChannelMessage::ProxyRequestStart with 2 elements"},
      {R"(["proxyrequestchunk","r",1])",
       "!invalid length 2, expected struct variant DataChannelMessage::ProxyRequestChunk with 3 elements"},
      {R"(["proxyrequestend"])",
       "!invalid length 0, expected struct variant DataChannelMessage::ProxyRequestEnd with 1 element"},
      {R"(["proxyresponsechunk","r"])",
       "!invalid length 1, expected struct variant DataChannelMessage::ProxyResponseChunk with 2 elements"},
      {R"(["proxyresponsedone"])",
       "!invalid length 0, expected struct variant DataChannelMessage::ProxyResponseDone with 1 element"},
      {R"(["proxyresponseerror","r"])",
       "!invalid length 1, expected struct variant DataChannelMessage::ProxyResponseError with 2 elements"},
      {R"(["proxyresponseerror","r","e","x"])", "!invalid length 3, expected 2 elements in sequence"},
  };
  check(cases);
}

}  // namespace
}  // namespace zurera
