/*
 * Pins down the JSON text form of `StreamMessage`: what the reader accepts, what the writer
 * produces, and the exact error text for bad input. Most tests build a table of `MessageCase`
 * rows, an input paired with an expected outcome, and hand it to `check_stream`, which runs the
 * reader and writer on them through the shared table checker. The tables go from one written text
 * per variant, through the envelope and strings, to the members of single variants. The last tests
 * call the reader, the writer or the debug text function directly, for results that are built in a
 * loop or need a search rather than a full comparison. The tests share no mutable state, so they
 * can run in any order.
 */
#include "p2p_protocol/stream_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peer/tests/support/message_cases.hpp"

namespace zurera {
namespace {

using test::MessageCase;

// Tag list as it appears at the end of the "unknown variant" error. It is compared as literal
// text, so order, backquotes and separators all count: adding, renaming or moving a variant in the
// reader's list means making the same change here. The order is the same as that of the rows in
// the golden table below.
constexpr std::string_view kStreamTags =
    "`proxyrequest`, `proxyresponse`, `proxyrequeststart`, `proxyrequestchunk`, `proxyrequestend`, "
    "`proxyresponsechunk`, `proxyresponsedone`, `proxyresponseerror`, `ping`, `pong`, `catalogsync`, "
    "`encryptedproxyrequest`, `encryptedproxyrequeststart`, `encryptedproxyrequestchunk`, "
    "`encryptedproxyrequestend`, `encryptedproxyresponse`, `encryptedproxystreamchunk`, `proxyauth`";

// Binds the generic table checker to this message type. A test passes its local array directly,
// since an array converts to a span; the span only refers to the rows, so they must stay alive for
// the duration of the call.
void check_stream(std::span<const MessageCase> cases) {
  // Outcome notation used in the tables: a bare `=` expects the input itself to be written back,
  // and `=` followed by text expects that text instead. `!` and `@` both introduce an expected
  // error. The rows use `@` for failures in the JSON text or in finding the tag, and `!` for
  // failures while filling the members of a variant already chosen. A `*` stands where the exact
  // wording is left open.
  test::check_message_cases(
      cases, [](std::string_view text) { return deserialize_stream_message(text); },
      [](const StreamMessage& m) { return stream_message_to_json(m); });
}

// One written text per variant (and per optional field present or absent): each reads
// and writes back byte for byte.
TEST(StreamMessage, GoldenTextOfEveryVariant) {
  // Since input and output must be equal here, each row also fixes the order in which members are
  // written. Several rows show what is not checked on reading: `provider_static_pk` may be any
  // string, and byte arrays may have any length, including zero. The paired rows with and without
  // `error`, `stream` or `auth` show that an absent optional leaves no key behind, while an empty
  // string or `false` is a present value and is kept.
  const MessageCase cases[] = {
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":{"messages":[],"model":"m"}})", "="},
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":null})", "="},
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":"text"})", "="},
      {R"({"type":"proxyresponse","req_id":"r1","body":"hi"})", "="},
      {R"({"type":"proxyresponse","req_id":"r1","body":"","error":"busy"})", "="},
      {R"({"type":"proxyresponse","req_id":"r1","body":"","error":""})", "="},
      {R"({"type":"proxyrequeststart","req_id":"r1","path":"/x"})", "="},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":7,"chunk":"ab"})", "="},
      {R"({"type":"proxyrequestend","req_id":"r1"})", "="},
      {R"({"type":"proxyresponsechunk","req_id":"r1","chunk":"hi"})", "="},
      {R"({"type":"proxyresponsedone","req_id":"r1"})", "="},
      {R"({"type":"proxyresponseerror","req_id":"r1","error":"busy"})", "="},
      {R"({"type":"ping"})", "="},
      {R"({"type":"pong"})", "="},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true})", "="},
      {R"({"type":"catalogsync","peer_id":"p1","models":[{"_status":{"cpu_pct":0,"gpu_pct":100,"loaded":true},"name":"m"}],)"
       R"("peer_info":{"lat":48.5,"lon":-3.25,"asn":"AS1"},)"
       R"("gpu_host":{"available":true,"utilization_pct":5,"memory_used_mb":1,"memory_total_mb":2,"memory_free_mb":1,"name":"G"},)"
       R"("accepting_jobs":false,"listen_addrs":["/ip4/10.0.0.1/tcp/4001","/ip4/10.0.0.1/udp/4001/quic-v1"],)"
       R"("tee_capable":false,"gpu_model":"G","attestation_expiry":18446744073709551615,"trust_level":"host",)"
       R"("provider_static_pk":"not hex at all"})",
       "="},
      {R"({"type":"encryptedproxyrequest","req_id":"r1","path":"/v1/chat/completions","room_id":"room",)"
       R"("consumer_ephemeral_pk":[1,2,255],"nonce":[0,0,0,0,0,0,0,0,0,0,0,1],"ciphertext":[9],"aad_version":1,)"
       R"("auth":{"peer_id":"p1","timestamp":5,"mac":"m1"}})",
       "="},
      {R"({"type":"encryptedproxyrequest","req_id":"","path":"","room_id":"","consumer_ephemeral_pk":[],"nonce":[],"ciphertext":[],"aad_version":0})",
       "="},
      {R"({"type":"encryptedproxyrequeststart","req_id":"r1","path":"/x","room_id":"room","consumer_ephemeral_pk":[7],"aad_version":1,)"
       R"("auth":{"peer_id":"","timestamp":0,"mac":""}})",
       "="},
      {R"({"type":"encryptedproxyrequeststart","req_id":"r1","path":"/x","room_id":"room","consumer_ephemeral_pk":[],"aad_version":255})",
       "="},
      {R"({"type":"encryptedproxyrequestchunk","req_id":"r1","seq":0,"nonce":[1],"ciphertext":[2,3],"aad_version":1})",
       "="},
      {R"({"type":"encryptedproxyrequestend","req_id":"r1"})", "="},
      {R"({"type":"encryptedproxyresponse","req_id":"r1","nonce":[1],"ciphertext":[2],"aad_version":1})",
       "="},
      {R"({"type":"encryptedproxyresponse","req_id":"r1","nonce":[],"ciphertext":[],"aad_version":1,"error":"nope"})",
       "="},
      {R"({"type":"encryptedproxyresponse","req_id":"r1","nonce":[],"ciphertext":[],"aad_version":1,"stream":true})",
       "="},
      {R"({"type":"encryptedproxyresponse","req_id":"r1","nonce":[],"ciphertext":[],"aad_version":2,"error":"","stream":false})",
       "="},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r1","seq":4294967295,"nonce":[1],"ciphertext":[2],"aad_version":1,"done":false})",
       "="},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r1","seq":0,"nonce":[],"ciphertext":[],"aad_version":1,"done":true})",
       "="},
      {R"({"type":"proxyauth","proof":{"peer_id":"p1","timestamp":18446744073709551615,"mac":"m1"}})", "="},
  };
  // A new variant needs its row in this table as well as its tag in `kStreamTags`; nothing here
  // ties the two together, so a forgotten row would not make the test fail.
  check_stream(cases);
}

// Covers what happens before any variant's members matter: finding the tag, choosing the variant
// and rejecting text that is not exactly one JSON value. A message may be an object with a `type`
// member or an array whose first element is the tag.
TEST(StreamMessage, Envelope) {
  // Tags are matched exactly, so a difference in letter case alone makes a tag unknown. The error
  // quotes the tag as it was received, not a lowercased form.
  const std::string unknown =
      "unknown variant `ProxyRequestEnd`, expected one of " + std::string(kStreamTags);
  // The trailing space belongs to the received tag: it is neither trimmed before matching nor
  // dropped from the error text.
  const std::string unknown_space =
      "unknown variant `proxyrequestend `, expected one of " + std::string(kStreamTags);
  // The two forms differ in strictness. An object may hold unknown members, which are dropped, so
  // a pong with `seq` and `x` is written back as a plain pong. An array may not have surplus
  // elements: `["ping",1]` has one element after the tag where none is allowed, hence length 1.
  // Lengths in these errors leave out the tag. In an object the tag may follow other members, so
  // members met before it must not be lost. A dropped member must still be valid JSON, as the
  // `tru` row shows.
  const MessageCase cases[] = {
      {R"({"type":"pong","seq":1,"x":[true,null]})", R"(={"type":"pong"})"},
      {R"(["ping"])", R"(={"type":"ping"})"},
      {R"(["ping",1])", "!invalid length 1, expected 0 elements in sequence"},
      {R"({"req_id":"r1","type":"proxyrequestend"})", R"(={"type":"proxyrequestend","req_id":"r1"})"},
      {R"({"type":"proxyrequestend","type":"proxyrequestend","req_id":"r1"})", "@duplicate field `type`"},
      {R"({"req_id":"r1"})", "@missing field `type`"},
      {R"([])", "@missing field `type`"},
      {R"({"Type":"ping"})", "@missing field `type`"},
      {R"({"type":"ProxyRequestEnd","req_id":"r1"})", "@" + unknown},
      {R"({"type":"proxyrequestend ","req_id":"r1"})", "@" + unknown_space},
      {R"({"type":5})", "@invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "@invalid type: null, expected variant identifier"},
      {R"([5])", "@invalid type: integer `5`, expected variant identifier"},
      {"null", "@invalid type: null, expected internally tagged enum StreamMessage"},
      {"true", "@invalid type: boolean `true`, expected internally tagged enum StreamMessage"},
      {"5", "@invalid type: integer `5`, expected internally tagged enum StreamMessage"},
      {"-5", "@invalid type: integer `-5`, expected internally tagged enum StreamMessage"},
      {"1.5", "@invalid type: floating point `1.5`, expected internally tagged enum StreamMessage"},
      {R"("ping")", "@invalid type: string \"ping\", expected internally tagged enum StreamMessage"},
      {R"({"type":"proxyrequestend","req_id":"r1","extra":{"a":1}})",
       R"(={"type":"proxyrequestend","req_id":"r1"})"},
      {R"({"type":"proxyrequestend","req_id":"r1","req_id":"r1"})", "!duplicate field `req_id`"},
      {R"({"type":"proxyrequestend"})", "!missing field `req_id`"},
      {R"(["proxyrequestend","r1"])", R"(={"type":"proxyrequestend","req_id":"r1"})"},
      {R"(["proxyrequestend"])",
       "!invalid length 0, expected struct variant StreamMessage::ProxyRequestEnd with 1 element"},
      {R"(["proxyrequestend","r1","r2"])", "!invalid length 2, expected 1 element in sequence"},
      {" \n\t{\"type\":\"ping\"}\r\n ", R"(={"type":"ping"})"},
      {R"({"type":"ping"}x)", "@trailing characters"},
      {R"({"type":"ping"} {"type":"ping"})", "@trailing characters"},
      {"", "@EOF while parsing a value"},
      {" \n ", "@EOF while parsing a value"},
      {R"({"type":"ping")", "@*"},
      {R"({"type":"ping",})", "@*"},
      {R"({"type":"ping","x":tru})", "@*"},
      // An unknown tag fails at once, before the rest of the text is looked at.
      {R"({"type":"nope",)", "@unknown variant `nope`, expected one of " + std::string(kStreamTags)},
  };
  // A repeated `type` is an error even when both values agree, and a second value after the
  // message counts as trailing characters rather than as a second message.
  check_stream(cases);
}

// Covers both directions of string handling: which escapes are understood on reading, and which
// characters are escaped again on writing.
TEST(StreamMessage, StringsAreEscapedAndNeverHoldRawControls) {
  const MessageCase cases[] = {
      {R"({"type":"proxyresponsechunk","req_id":"\/r","chunk":"a\nb\tc\"d\\e\b\f\r\u0001\u001f\u00e9\u20ac\ud83d\ude00"})",
       "={\"type\":\"proxyresponsechunk\",\"req_id\":\"/"
       "r\",\"chunk\":\"a\\nb\\tc\\\"d\\\\e\\b\\f\\r\\u0001\\u001f\xC3\xA9"
       "\xE2\x82\xAC\xF0\x9F\x98\x80\"}"},
      {"{\"type\":\"proxyresponsechunk\",\"req_id\":\"r\",\"chunk\":\"\x7F\xC3\xA9/\"}", "="},
      {"{\"type\":\"proxyresponsechunk\",\"req_id\":\"r\",\"chunk\":\"\n\"}", "@*"},
  };
  check_stream(cases);

  // Holds the 32 bytes 0x00 to 0x1F in order. It is built byte by byte because the first one is
  // NUL, at which a string made from a plain C literal would end.
  const std::string all_controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  // Starts from a message built in memory rather than from JSON, so the writer gets the raw
  // control bytes without the reader having handled them first.
  const std::string text = stream_message_to_json(StreamMessage{ProxyResponseChunk{"r", all_controls}});
  // The cast matters where `char` is signed: a byte of 0x80 or more would otherwise compare as
  // negative and be taken for a control character.
  for (const char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << text;
  // Controls without a short escape use the four-digit form, and NUL is written like the others
  // instead of ending the text.
  EXPECT_NE(text.find(R"(\u0000\u0001)"), std::string::npos) << text;
  // Bytes 0x08 to 0x0E in sequence. Five of them have short escapes; 0x0B lies between `\n` and
  // `\f` but has none in JSON, so it takes the long form with a lowercase hex digit, and 0x0E
  // returns to the long form.
  EXPECT_NE(text.find(R"(\b\t\n\u000b\f\r\u000e)"), std::string::npos) << text;
  auto back = deserialize_stream_message(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Comparing with the original bytes shows that nothing was lost, which the checks on the escaped
  // text alone could not prove.
  EXPECT_EQ(std::get<ProxyResponseChunk>(back->value).chunk, all_controls);
}

// The `body` of a `proxyrequest` can be any JSON value. It is kept as a value and not as the
// original text, so its layout on output is the writer's own.
TEST(StreamMessage, FreeJsonValuesAreKeyOrdered) {
  // Keys are sorted at every depth: `{"b":1,"a":{"d":2,"c":3}}` becomes
  // `{"a":{"c":3,"d":2},"b":1}`. The order is by bytes and not alphabetical, so `Z` (0x5A) comes
  // before `_` (0x5F), then `z` (0x7A), then `é`, whose first byte is 0xC3. A repeated key inside
  // a free value is no error and the last value wins, unlike a repeated member of the message
  // itself. The number row holds the largest unsigned and the smallest signed 64-bit integers,
  // which must not pass through a double or they would lose digits.
  const MessageCase cases[] = {
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":{"b":1,"a":{"d":2,"c":3}}})",
       R"(={"type":"proxyrequest","req_id":"r1","path":"/x","body":{"a":{"c":3,"d":2},"b":1}})"},
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":{"a":1,"a":2}})",
       R"(={"type":"proxyrequest","req_id":"r1","path":"/x","body":{"a":2}})"},
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":[{"z":true,"Z":false,"\u00e9":null,"_":-1}]})",
       R"(={"type":"proxyrequest","req_id":"r1","path":"/x","body":[{"Z":false,"_":-1,"z":true,"é":null}]})"},
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":[18446744073709551615,-9223372036854775808,0.5,-1.25,0]})",
       "="},
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x","body":{"n":1.5}})", "="},
  };
  check_stream(cases);
}

// Exercises the unencrypted request variants, with most of the weight on `seq`, on which of
// several errors is reported, and on the array form.
TEST(StreamMessage, PlainRequests) {
  // An integer outside 0 to 4294967295 is an invalid value, while a number of another kind is an
  // invalid type. So 4294967296, one past the limit, gives "invalid value", but 1.0 and 1e3 are
  // refused as floating point although they are whole numbers. 18446744073709551616 is one past
  // the 64-bit range, is therefore read as floating point, and moves from the first kind of error
  // to the second. When several members are missing, the first in the variant's own order is
  // named: with only `body` given, the error is about `req_id`, not `path`.
  const MessageCase cases[] = {
      {R"({"type":"proxyrequestchunk","chunk":"ab","seq":3,"req_id":"r1"})",
       R"(={"type":"proxyrequestchunk","req_id":"r1","seq":3,"chunk":"ab"})"},
      {R"({"type":"proxyrequest","stream":true,"req_id":"r1","o":{"a":[1]},"path":"/x","body":{}})",
       R"(={"type":"proxyrequest","req_id":"r1","path":"/x","body":{}})"},
      {R"({"type":"proxyrequestend","Req_id":"r1"})", "!missing field `req_id`"},
      {R"({"type":"proxyrequest","req_id":"r1","path":"/x"})", "!missing field `body`"},
      {R"({"type":"proxyrequest","body":1})", "!missing field `req_id`"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":0,"chunk":""})", "="},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":4294967295,"chunk":"c"})", "="},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":4294967296,"chunk":"c"})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":-1,"chunk":"c"})",
       "!invalid value: integer `-1`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":1.0,"chunk":"c"})",
       "!invalid type: floating point `*`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":1e3,"chunk":"c"})",
       "!invalid type: floating point `*`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":18446744073709551616,"chunk":"c"})",
       "!invalid type: floating point `*`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":"5","chunk":"c"})",
       "!invalid type: string \"5\", expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":true,"chunk":"c"})",
       "!invalid type: boolean `true`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":null,"chunk":"c"})",
       "!invalid type: null, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":[],"chunk":"c"})",
       "!invalid type: sequence, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r1","seq":{},"chunk":"c"})",
       "!invalid type: map, expected u32"},
      {R"({"type":"proxyrequeststart","req_id":"","path":""})", "="},
      {R"({"type":"proxyrequeststart","req_id":null,"path":""})", "!invalid type: null, expected a string"},
      {R"({"type":"proxyrequeststart","req_id":"r","path":7})",
       "!invalid type: integer `7`, expected a string"},
      // The first offending member in input order decides; a missing field only when none failed.
      {R"({"type":"proxyrequestchunk","seq":"x","req_id":"a","req_id":"b"})",
       "!invalid type: string \"x\", expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"a","req_id":"b","seq":"x"})", "!duplicate field `req_id`"},
      {R"({"type":"proxyrequestchunk","seq":"x"})", "!invalid type: string \"x\", expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","req_id":"r"})", "!duplicate field `req_id`"},
      {R"(["proxyrequestchunk","r1",5,"ab"])",
       R"(={"type":"proxyrequestchunk","req_id":"r1","seq":5,"chunk":"ab"})"},
      {R"(["proxyrequestchunk","r1","5","ab"])", "!invalid type: string \"5\", expected u32"},
      {R"(["proxyrequestchunk","r1",7])",
       "!invalid length 2, expected struct variant StreamMessage::ProxyRequestChunk with 3 elements"},
      {R"(["proxyrequest","r1","/x",{},1])", "!invalid length 4, expected 3 elements in sequence"},
      {R"(["proxyrequest","r1","/x"])",
       "!invalid length 2, expected struct variant StreamMessage::ProxyRequest with 3 elements"},
      {R"(["proxyrequeststart","r1"])",
       "!invalid length 1, expected struct variant StreamMessage::ProxyRequestStart with 2 elements"},
  };
  // In the array form a short array reports how many elements it had after the tag:
  // `["proxyrequestchunk","r1",7]` gives length 2 where 3 are needed. Short and long arrays use
  // different wording, so both are covered.
  check_stream(cases);
}

// Exercises the unencrypted response variants. Here `body` is a string, not a free JSON value as
// in the request, so an object or a number is refused.
TEST(StreamMessage, PlainResponses) {
  // `error` is optional in `proxyresponse` but required in `proxyresponseerror`. In the first,
  // null means the same as absent and the key is not written; in the second, null is a type error.
  // A null still counts as an occurrence, so `"error":null,"error":"x"` is a duplicate. Having an
  // `error` does not excuse a missing `body`. A body that itself contains JSON text stays a string
  // and keeps its escaped quotes.
  const MessageCase cases[] = {
      {R"({"type":"proxyresponse","req_id":"r1","body":"hi","error":null})",
       R"(={"type":"proxyresponse","req_id":"r1","body":"hi"})"},
      {R"({"type":"proxyresponse","req_id":"r1","error":"x"})", "!missing field `body`"},
      {R"({"type":"proxyresponse"})", "!missing field `req_id`"},
      {R"({"type":"proxyresponse","req_id":"r1","body":"b","error":null,"error":"x"})",
       "!duplicate field `error`"},
      {R"({"type":"proxyresponse","req_id":"r1","body":{}})", "!invalid type: map, expected a string"},
      {R"({"type":"proxyresponse","req_id":"r1","body":5})", "!invalid type: integer `5`, expected a string"},
      {R"({"type":"proxyresponse","req_id":"r1","body":"b","error":true})",
       "!invalid type: boolean `true`, expected a string"},
      {R"({"type":"proxyresponse","req_id":"r1","body":"{\"a\":1}"})", "="},
      {R"({"type":"proxyresponsechunk","seq":3,"req_id":"r1","chunk":"c","o":{"x":[1]}})",
       R"(={"type":"proxyresponsechunk","req_id":"r1","chunk":"c"})"},
      {R"({"type":"proxyresponseerror","req_id":"r1","error":null})",
       "!invalid type: null, expected a string"},
      {R"({"type":"proxyresponseerror","req_id":"r1"})", "!missing field `error`"},
      {R"({"type":"proxyresponseerror","req_id":"","error":""})", "="},
      {R"({"type":"proxyresponsedone","req_id":""})", "="},
      {R"({"type":"proxyresponsedone","REQ_ID":"r"})", "!missing field `req_id`"},
      {R"(["proxyresponse","r1","hi"])", R"(={"type":"proxyresponse","req_id":"r1","body":"hi"})"},
      {R"(["proxyresponse","r1","hi",null])", R"(={"type":"proxyresponse","req_id":"r1","body":"hi"})"},
      {R"(["proxyresponse","r1","","busy"])",
       R"(={"type":"proxyresponse","req_id":"r1","body":"","error":"busy"})"},
      {R"(["proxyresponse","r1"])",
       "!invalid length 1, expected struct variant StreamMessage::ProxyResponse with 3 elements"},
      {R"(["proxyresponse"])",
       "!invalid length 0, expected struct variant StreamMessage::ProxyResponse with 3 elements"},
      {R"(["proxyresponse","r1","hi","busy","x"])", "!invalid length 4, expected 3 elements in sequence"},
      {R"(["proxyresponsedone"])",
       "!invalid length 0, expected struct variant StreamMessage::ProxyResponseDone with 1 element"},
      {R"(["proxyresponsedone","r1","x"])", "!invalid length 2, expected 1 element in sequence"},
      {R"(["proxyresponsechunk",5,"hi"])", "!invalid type: integer `5`, expected a string"},
      {R"(["proxyresponsechunk","r"])",
       "!invalid length 1, expected struct variant StreamMessage::ProxyResponseChunk with 2 elements"},
      {R"(["proxyresponsechunk","r","a","b"])", "!invalid length 3, expected 2 elements in sequence"},
      {R"(["proxyresponseerror","r"])",
       "!invalid length 1, expected struct variant StreamMessage::ProxyResponseError with 2 elements"},
  };
  // A trailing optional may be left out of the array form, so `["proxyresponse","r1","hi"]` is
  // accepted although the variant has 3 elements. The error for a shorter array still names the
  // full count of 3.
  check_stream(cases);
}

// Covers the variant with the most members, 11 in all, of which only `peer_id`, `models` and
// `accepting_jobs` are required.
TEST(StreamMessage, CatalogSync) {
  // Already begins with `=`, so it serves only as an expected outcome and not as an input.
  const std::string minimal = R"(={"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true})";
  // `listen_addrs` differs from the other optional members. It may be absent, and an empty list is
  // left out on writing, but null is refused because a sequence is expected. For the others null
  // equals absent, while `false`, 0 and empty strings are kept and written. Entries of `models`
  // are free JSON values, so their keys are sorted and a repeated key keeps its last value.
  const MessageCase cases[] = {
      {R"({"type":"catalogsync","accepting_jobs":true,"models":[],"peer_id":"p1"})", minimal},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"listen_addrs":[]})",
       minimal},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"peer_info":null,"gpu_host":null,)"
       R"("tee_capable":null,"gpu_model":null,"attestation_expiry":null,"trust_level":null,"provider_static_pk":null})",
       minimal},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"listen_addrs":null})",
       "!invalid type: null, expected a sequence"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":null})",
       "!invalid type: null, expected a boolean"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"tee_capable":false})", "="},
      {R"({"type":"catalogsync","peer_id":"p1","models":[1,"x",null,{"b":1,"a":2}],"accepting_jobs":true})",
       R"(={"type":"catalogsync","peer_id":"p1","models":[1,"x",null,{"a":2,"b":1}],"accepting_jobs":true})"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[{"a":1,"a":2}],"accepting_jobs":true})",
       R"(={"type":"catalogsync","peer_id":"p1","models":[{"a":2}],"accepting_jobs":true})"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"attestation_expiry":0})",
       "="},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"attestation_expiry":-1})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"attestation_expiry":1.0})",
       "!invalid type: floating point `*`, expected u64"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"attestation_expiry":1e3})",
       "!invalid type: floating point `*`, expected u64"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"attestation_expiry":18446744073709551616})",
       "!invalid type: floating point `*`, expected u64"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"attestation_expiry":"5"})",
       "!invalid type: string \"5\", expected u64"},
      {R"({"type":"catalogsync","Peer_Id":"p1","models":[],"accepting_jobs":true})",
       "!missing field `peer_id`"},
      {R"({"type":"catalogsync","peer_id":"p1","peer_id":"p1","models":[],"accepting_jobs":true})",
       "!duplicate field `peer_id`"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"peer_info":null,"peer_info":{"lat":1,"lon":2,"asn":"a"}})",
       "!duplicate field `peer_info`"},
      {R"({"type":"catalogsync","peer_id":"p1"})", "!missing field `models`"},
      {R"({"type":"catalogsync","models":[]})", "!missing field `peer_id`"},
      {R"({"type":"catalogsync","peer_id":"","models":[],"accepting_jobs":false,"gpu_model":"","trust_level":"","provider_static_pk":""})",
       "="},
      {R"({"type":"catalogsync","peer_id":null,"models":[],"accepting_jobs":true})",
       "!invalid type: null, expected a string"},
      {R"({"type":"catalogsync","peer_id":"p","models":"x","accepting_jobs":true})",
       "!invalid type: string \"x\", expected a sequence"},
      {R"({"type":"catalogsync","peer_id":"p","models":null,"accepting_jobs":true})",
       "!invalid type: null, expected a sequence"},
      {R"({"type":"catalogsync","peer_id":"p","models":[],"accepting_jobs":true,"listen_addrs":[1]})",
       "!invalid type: integer `1`, expected a string"},
      {R"({"type":"catalogsync","peer_id":"p","models":[],"accepting_jobs":true,"listen_addrs":"/ip4/1.2.3.4"})",
       "!invalid type: string \"/ip4/1.2.3.4\", expected a sequence"},
      {R"({"type":"catalogsync","peer_id":"p","models":[],"accepting_jobs":1})",
       "!invalid type: integer `1`, expected a boolean"},
      {R"({"type":"catalogsync","peer_id":"p","models":[],"accepting_jobs":true,"tee_capable":"yes"})",
       "!invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"catalogsync","peer_id":"p","models":[],"accepting_jobs":true,"gpu_model":1})",
       "!invalid type: integer `1`, expected a string"},
      {R"({"type":"catalogsync","peer_id":"p","models":[],"accepting_jobs":true,"provider_static_pk":[]})",
       "!invalid type: sequence, expected a string"},
      {R"(["catalogsync","p1",[],null,null,true])", minimal},
      {R"(["catalogsync","p1",[],null,null,true,[],null,null,null,null,null])", minimal},
      {R"(["catalogsync","p1",[],null,null,true,["/a"],true,"g",7,"tee_gpu","ab"])",
       R"(={"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"listen_addrs":["/a"],"tee_capable":true,)"
       R"("gpu_model":"g","attestation_expiry":7,"trust_level":"tee_gpu","provider_static_pk":"ab"})"},
      {R"(["catalogsync"])",
       "!invalid length 0, expected struct variant StreamMessage::CatalogSync with 11 elements"},
      {R"(["catalogsync","p1"])",
       "!invalid length 1, expected struct variant StreamMessage::CatalogSync with 11 elements"},
      {R"(["catalogsync","p1",[]])",
       "!invalid length 4, expected struct variant StreamMessage::CatalogSync with 11 elements"},
      {R"(["catalogsync","p1",[],null])",
       "!invalid length 4, expected struct variant StreamMessage::CatalogSync with 11 elements"},
      {R"(["catalogsync","p1",[],null,null])",
       "!invalid length 4, expected struct variant StreamMessage::CatalogSync with 11 elements"},
      {R"(["catalogsync","p1",[],null,null,true,[],null,null,null,null,null,0])",
       "!invalid length 12, expected 11 elements in sequence"},
      {R"(["catalogsync","p1",[],null,null,true,null])", "!invalid type: null, expected a sequence"},
      {R"(["catalogsync","p1",5])", "!invalid type: integer `5`, expected a sequence"},
  };
  // In the array form `accepting_jobs` sits at index 4, after the optional `peer_info` and
  // `gpu_host`. Missing optionals are passed over, so `["catalogsync","p1",[]]` gets past indexes
  // 2 and 3 and fails at the first required gap: the length reported is 4, although only two
  // elements follow the tag. Once index 4 is filled, the six elements after it may be omitted.
  check_stream(cases);
}

// Covers the two objects nested in a catalog message, whose own members follow the same rules on
// duplicates, types and missing fields as the message.
TEST(StreamMessage, CatalogSyncPeerInfoAndGpuHost) {
  // Places the member between `models` and `accepting_jobs`, which is where the writer puts
  // `peer_info` and `gpu_host`. That lets a row expect `=`; with the member anywhere else, the
  // output would differ from the input in order alone.
  auto wrap = [](std::string_view member) {
    return R"({"type":"catalogsync","peer_id":"p","models":[],)" + std::string(member) +
           R"(,"accepting_jobs":true})";
  };
  // Expected outcome, with `=` included, for the inputs that give latitude as the integer 48. The
  // field is a floating-point number, so it is written back as `48.0`.
  const std::string lat48 = "=" + wrap(R"("peer_info":{"lat":48.0,"lon":-3.5,"asn":"AS1"})");
  // The table below refers to these texts by index, so a new one belongs at the end; one inserted
  // in the middle would pair the later inputs with the wrong outcomes.
  const std::string inputs[] = {
      wrap(R"("peer_info":{"lat":48,"lon":-3.5,"asn":"AS1"})"),
      wrap(R"("peer_info":{"lat":48,"lon":-3.5,"asn":"AS1","city":null})"),
      wrap(R"("peer_info":{"x":[1],"asn":"AS1","lon":-3.5,"lat":48})"),
      wrap(R"("peer_info":[48,-3.5,"AS1",null,null])"),
      wrap(R"("peer_info":{"lat":1.5,"lon":2.5,"asn":"a","city":"c","country":"d"})"),
      wrap(R"("peer_info":{"lat":"1","lon":2.5,"asn":"a"})"),
      wrap(R"("peer_info":{"lat":1,"lon":null,"asn":"a"})"),
      wrap(R"("peer_info":{"lat":1,"lon":2,"asn":5})"),
      wrap(R"("peer_info":{"lat":1,"lon":2,"asn":null})"),
      wrap(R"("peer_info":{"lat":1,"lon":2,"asn":"a","city":3})"),
      wrap(R"("peer_info":{"lat":1,"lon":2})"),
      wrap(R"("peer_info":{"asn":"a"})"),
      wrap(R"("peer_info":{"lat":1,"lat":1,"lon":2,"asn":"a"})"),
      wrap(R"("peer_info":[1,2,"a"])"),
      wrap(R"("peer_info":[1,2,"a",null,null,null])"),
      wrap(R"("peer_info":"x")"),
      wrap(R"("peer_info":true)"),
      wrap(R"("gpu_host":"x")"),
      wrap(R"("gpu_host":5)"),
      wrap(R"("gpu_host":{"available":true})"),
  };
  // The first four inputs show that integer coordinates, a null `city`, unknown members, member
  // order and the array form all lead to the same output. Unlike the arrays of whole messages, a
  // `peer_info` array may not drop its trailing optionals: `[1,2,"a"]` fails with length 3 where 5
  // are expected, and the nulls must be spelled out. With several fields missing, the first in
  // struct order is named, so `{"asn":"a"}` reports `lat`, not `lon`.
  const MessageCase cases[] = {
      {inputs[0], lat48},
      {inputs[1], lat48},
      {inputs[2], lat48},
      {inputs[3], lat48},
      {inputs[4], "="},
      {inputs[5], "!invalid type: string \"1\", expected f64"},
      {inputs[6], "!invalid type: null, expected f64"},
      {inputs[7], "!invalid type: integer `5`, expected a string"},
      {inputs[8], "!invalid type: null, expected a string"},
      {inputs[9], "!invalid type: integer `3`, expected a string"},
      {inputs[10], "!missing field `asn`"},
      {inputs[11], "!missing field `lat`"},
      {inputs[12], "!duplicate field `lat`"},
      {inputs[13], "!invalid length 3, expected struct PeerInfo with 5 elements"},
      {inputs[14], "!invalid length 6, expected 5 elements in sequence"},
      {inputs[15], "!invalid type: string \"x\", expected struct PeerInfo"},
      {inputs[16], "!invalid type: boolean `true`, expected struct PeerInfo"},
      {inputs[17], "!invalid type: string \"x\", expected struct GpuHostStatus"},
      {inputs[18], "!invalid type: integer `5`, expected struct GpuHostStatus"},
      {inputs[19], "!missing field `utilization_pct`"},
  };
  check_stream(cases);
}

// Covers the encrypted request and its start and end variants: byte arrays, the one-byte
// `aad_version` and the optional `auth` proof.
TEST(StreamMessage, EncryptedRequestHeaders) {
  // Supplies the fixed leading members in the order the writer uses, plus the closing brace, so a
  // row spells out only the part it varies. A tail that is also in written order can be expected
  // back unchanged.
  auto req = [](std::string_view tail) {
    return R"({"type":"encryptedproxyrequest","req_id":"r","path":"/p","room_id":"x","consumer_ephemeral_pk":[1],)" +
           std::string(tail) + "}";
  };
  // Valid message without `auth`. It has no leading `=`, so it can be used as an input and, with
  // `=` put in front, as an expected outcome.
  const std::string base = req(R"("nonce":[2],"ciphertext":[3],"aad_version":1)");
  // Matched by position with the table that follows, so additions go at the end.
  const std::string inputs[] = {
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1,"auth":null)"),
      req(R"("nonce":[2],"ciphertext":[3])"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":256)"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":-1)"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1.0)"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1e0)"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":"1")"),
      req(R"("nonce":"000102","ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":"AAEC","ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":null,"ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":[256],"ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":[255],"ciphertext":[3],"aad_version":1)"),
      req(R"("ciphertext":[3])"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1,"auth":null,"auth":{"peer_id":"p","timestamp":1,"mac":"m"})"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1,"auth":{})"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1,"auth":"x")"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1,"auth":5)"),
      req(R"("nonce":[2],"ciphertext":[3],"aad_version":1,"auth":["p",1,"m"])"),
      req(R"("nonce":[2,-1],"ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":[2,1.5],"ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":[2,"1"],"ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":[2,null],"ciphertext":[3],"aad_version":1)"),
      req(R"("nonce":[[1]],"ciphertext":[3],"aad_version":1)"),
  };
  // Byte strings must be arrays of integers from 0 to 255: the string forms "000102" and "AAEC"
  // are refused, not decoded, and 255 passes where 256 fails. An error in one element is reported
  // as if that element stood alone, with no mention of its index or of the field. A null `auth`
  // counts as absent but still makes a second `auth` a duplicate. An `auth` given as an array is
  // accepted and written back as an object.
  const MessageCase cases[] = {
      {base, "="},
      {inputs[0], "=" + base},
      {inputs[1], "!missing field `aad_version`"},
      {inputs[2], "!invalid value: integer `256`, expected u8"},
      {inputs[3], "!invalid value: integer `-1`, expected u8"},
      {inputs[4], "!invalid type: floating point `*`, expected u8"},
      {inputs[5], "!invalid type: floating point `*`, expected u8"},
      {inputs[6], "!invalid type: string \"1\", expected u8"},
      {inputs[7], "!invalid type: string \"000102\", expected a sequence"},
      {inputs[8], "!invalid type: string \"AAEC\", expected a sequence"},
      {inputs[9], "!invalid type: null, expected a sequence"},
      {inputs[10], "!invalid value: integer `256`, expected u8"},
      {inputs[11], "="},
      {inputs[12], "!missing field `nonce`"},
      {inputs[13], "!duplicate field `auth`"},
      {inputs[14], "!missing field `peer_id`"},
      {inputs[15], "!invalid type: string \"x\", expected struct ProxyAuthProof"},
      {inputs[16], "!invalid type: integer `5`, expected struct ProxyAuthProof"},
      {inputs[17],
       "=" +
           req(R"("nonce":[2],"ciphertext":[3],"aad_version":1,"auth":{"peer_id":"p","timestamp":1,"mac":"m"})")},
      {inputs[18], "!invalid value: integer `-1`, expected u8"},
      {inputs[19], "!invalid type: floating point `1.5`, expected u8"},
      {inputs[20], "!invalid type: string \"1\", expected u8"},
      {inputs[21], "!invalid type: null, expected u8"},
      {inputs[22], "!invalid type: sequence, expected u8"},
      {R"({"type":"encryptedproxyrequestend","req_id":"r","path":"/p","nonce":[1]})",
       R"(={"type":"encryptedproxyrequestend","req_id":"r"})"},
      {R"({"type":"encryptedproxyrequeststart","req_id":"r","path":"/p","room_id":"x","consumer_ephemeral_pk":[],"nonce":[1],"ciphertext":"x","aad_version":1})",
       R"(={"type":"encryptedproxyrequeststart","req_id":"r","path":"/p","room_id":"x","consumer_ephemeral_pk":[],"aad_version":1})"},
      {R"({"type":"encryptedproxyrequeststart","req_id":"r","path":"/p","room_id":"x","consumer_ephemeral_pk":[]})",
       "!missing field `aad_version`"},
      {R"(["encryptedproxyrequest","r","/p","x",[1],[2],[3],1])", "=" + base},
      {R"(["encryptedproxyrequest","r","/p","x",[1],[2],[3],1,null])", "=" + base},
      {R"(["encryptedproxyrequest","r","/p","x",[1],[2]])",
       "!invalid length 5, expected struct variant StreamMessage::EncryptedProxyRequest with 8 elements"},
      {R"(["encryptedproxyrequest","r","/p","x",[1],[2],[3]])",
       "!invalid length 6, expected struct variant StreamMessage::EncryptedProxyRequest with 8 elements"},
      {R"(["encryptedproxyrequest","r","/p","x",[1],[2],[3],1,null,0])",
       "!invalid length 9, expected 8 elements in sequence"},
      {R"(["encryptedproxyrequeststart","r","/p","x",[],1])",
       R"(={"type":"encryptedproxyrequeststart","req_id":"r","path":"/p","room_id":"x","consumer_ephemeral_pk":[],"aad_version":1})"},
      {R"(["encryptedproxyrequeststart","r","/p","x",[]])",
       "!invalid length 4, expected struct variant StreamMessage::EncryptedProxyRequestStart with 6 "
       "elements"},
      {R"(["encryptedproxyrequeststart","r","/p","x",[],1,null,2])",
       "!invalid length 7, expected 6 elements in sequence"},
      {R"(["encryptedproxyrequestend"])",
       "!invalid length 0, expected struct variant StreamMessage::EncryptedProxyRequestEnd with 1 element"},
  };
  // The start variant has no `nonce` or `ciphertext`, so both are ignored there even when
  // `ciphertext` is a string, a type the full request refuses. In the array form only `auth` may
  // be omitted: seven elements after the tag are enough, while six leave `aad_version` missing and
  // report length 6.
  check_stream(cases);
}

// Covers the encrypted chunks and the encrypted response, where `seq`, `done` and the two optional
// members `error` and `stream` are the points of interest.
TEST(StreamMessage, EncryptedPiecesAndReplies) {
  // Response with neither `error` nor `stream`. Nulls for both, or an array that ends before them,
  // must give exactly this text.
  const std::string five_keys =
      R"({"type":"encryptedproxyresponse","req_id":"r","nonce":[1],"ciphertext":[2],"aad_version":1})";
  // `done` is required in a stream chunk, so null or absence is an error, while `stream` in the
  // response may be either. Neither accepts the number 1 in place of a boolean. To set `stream` in
  // the array form, `error` must be given as null to hold its place:
  // `["encryptedproxyresponse","r",[1],[2],1,null,true]` writes `stream` but no `error`, whereas a
  // lone "e" in that sixth place becomes the error.
  const MessageCase cases[] = {
      {R"({"type":"encryptedproxyresponse","req_id":"r","nonce":[1],"ciphertext":[2],"aad_version":1,"error":null,"stream":null})",
       "=" + five_keys},
      {R"({"type":"encryptedproxyresponse","req_id":"r","nonce":[1],"ciphertext":[2],"aad_version":1,"stream":null,"stream":true})",
       "!duplicate field `stream`"},
      {R"({"type":"encryptedproxyresponse","req_id":"r","req_id":"r","nonce":[1],"ciphertext":[2],"aad_version":1})",
       "!duplicate field `req_id`"},
      {R"({"type":"encryptedproxyresponse","req_id":"r","nonce":[1],"ciphertext":[2],"aad_version":1,"stream":1})",
       "!invalid type: integer `1`, expected a boolean"},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r","seq":0,"nonce":[],"ciphertext":[],"aad_version":1})",
       "!missing field `done`"},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r","seq":0,"nonce":[],"ciphertext":[],"aad_version":1,"done":null})",
       "!invalid type: null, expected a boolean"},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r","seq":0,"nonce":[],"ciphertext":[],"aad_version":1,"done":1})",
       "!invalid type: integer `1`, expected a boolean"},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r","seq":4294967296,"nonce":[],"ciphertext":[],"aad_version":1,"done":true})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r","seq":-1,"nonce":[],"ciphertext":[],"aad_version":1,"done":true})",
       "!invalid value: integer `-1`, expected u32"},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r","seq":3.0,"nonce":[],"ciphertext":[],"aad_version":1,"done":true})",
       "!invalid type: floating point `*`, expected u32"},
      {R"({"type":"encryptedproxyrequestchunk","req_id":"r","seq":1,"nonce":[]})",
       "!missing field `ciphertext`"},
      {R"({"type":"encryptedproxyrequestchunk","req_id":"r","ciphertext":[]})", "!missing field `seq`"},
      {R"({"type":"encryptedproxyrequestchunk","req_id":"r","seq":1,"nonce":[],"ciphertext":[],"aad_version":256})",
       "!invalid value: integer `256`, expected u8"},
      {R"({"type":"encryptedproxyrequestchunk","x":{"y":[]},"aad_version":2,"ciphertext":[0],"nonce":[255],"seq":9,"req_id":"r"})",
       R"(={"type":"encryptedproxyrequestchunk","req_id":"r","seq":9,"nonce":[255],"ciphertext":[0],"aad_version":2})"},
      {R"(["encryptedproxyresponse","r",[1],[2],1])", "=" + five_keys},
      {R"(["encryptedproxyresponse","r",[1],[2],1,"e"])",
       R"(={"type":"encryptedproxyresponse","req_id":"r","nonce":[1],"ciphertext":[2],"aad_version":1,"error":"e"})"},
      {R"(["encryptedproxyresponse","r",[1],[2],1,null,true])",
       R"(={"type":"encryptedproxyresponse","req_id":"r","nonce":[1],"ciphertext":[2],"aad_version":1,"stream":true})"},
      {R"(["encryptedproxyresponse","r",[1],[2]])",
       "!invalid length 3, expected struct variant StreamMessage::EncryptedProxyResponse with 6 elements"},
      {R"(["encryptedproxyresponse","r",[1],[2],1,null,null,0])",
       "!invalid length 7, expected 6 elements in sequence"},
      {R"(["encryptedproxystreamchunk","r",0,[1],[2],1])",
       "!invalid length 5, expected struct variant StreamMessage::EncryptedProxyStreamChunk with 6 elements"},
      {R"(["encryptedproxystreamchunk","r",0,[1],[2],1,false])",
       R"(={"type":"encryptedproxystreamchunk","req_id":"r","seq":0,"nonce":[1],"ciphertext":[2],"aad_version":1,"done":false})"},
      {R"(["encryptedproxyrequestchunk","r",0,[1],[2]])",
       "!invalid length 4, expected struct variant StreamMessage::EncryptedProxyRequestChunk with 5 "
       "elements"},
      {R"(["encryptedproxyrequestchunk","r",0,[1],[2],1,0])",
       "!invalid length 6, expected 5 elements in sequence"},
  };
  // The missing-field rows again follow declared order: a request chunk lacking `seq`, `nonce` and
  // `aad_version` reports only `seq`.
  check_stream(cases);
}

// Covers the message that carries a proof on its own. The proof is a struct of three required
// members and may itself be an object or an array, whichever form the outer message takes.
TEST(StreamMessage, ProxyAuth) {
  // Expected outcome, with `=` included, shared by the rows that differ only in member order, in
  // an unknown member or in form.
  const std::string canonical = R"(={"type":"proxyauth","proof":{"peer_id":"p1","timestamp":5,"mac":"m1"}})";
  // Both levels can be arrays at once: `["proxyauth",["p1",5,"m1"]]` gives the same message as the
  // object form. The counts belong to the level that fails: `["p1",5]` as a proof reports length 2
  // of 3 for the struct, while an extra element beside the proof reports length 2 where the
  // message expects 1. Unlike `auth` in an encrypted request, `proof` cannot be null.
  const MessageCase cases[] = {
      {R"({"type":"proxyauth","proof":{"mac":"m1","timestamp":5,"peer_id":"p1"}})", canonical},
      {R"({"type":"proxyauth","proof":{"mac":"m1","nonce":[1,2],"timestamp":5,"peer_id":"p1"}})", canonical},
      {R"({"type":"proxyauth","proof":["p1",5,"m1"]})", canonical},
      {R"(["proxyauth",["p1",5,"m1"]])", canonical},
      {R"({"type":"proxyauth","proof":{"timestamp":5,"peer_id":"p1"}})", "!missing field `mac`"},
      {R"({"type":"proxyauth","proof":{"timestamp":5,"timestamp":5,"peer_id":"p1","mac":"m"}})",
       "!duplicate field `timestamp`"},
      {R"({"type":"proxyauth","proof":{"peer_id":"p1","timestamp":-1,"mac":"m"}})",
       "!invalid value: integer `-1`, expected u64"},
      {R"({"type":"proxyauth","proof":{"peer_id":"p1","timestamp":1.5,"mac":"m"}})",
       "!invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"proxyauth","proof":{"peer_id":"p1","timestamp":"5","mac":"m"}})",
       "!invalid type: string \"5\", expected u64"},
      {R"({"type":"proxyauth","proof":{"peer_id":"p1","timestamp":null,"mac":"m"}})",
       "!invalid type: null, expected u64"},
      {R"({"type":"proxyauth","proof":{"peer_id":5,"timestamp":1,"mac":"m"}})",
       "!invalid type: integer `5`, expected a string"},
      {R"({"type":"proxyauth","proof":{"peer_id":"p","timestamp":1,"mac":null}})",
       "!invalid type: null, expected a string"},
      {R"({"type":"proxyauth","proof":["p1",5]})",
       "!invalid length 2, expected struct ProxyAuthProof with 3 elements"},
      {R"({"type":"proxyauth","proof":["p1",5,"m1",0]})",
       "!invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"proxyauth"})", "!missing field `proof`"},
      {R"({"type":"proxyauth","proof":null})", "!invalid type: null, expected struct ProxyAuthProof"},
      {R"({"type":"proxyauth","proof":["p",1,"m"],"proof":["p",1,"m"]})", "!duplicate field `proof`"},
      {R"(["proxyauth"])",
       "!invalid length 0, expected struct variant StreamMessage::ProxyAuth with 1 element"},
      {R"(["proxyauth",["p",1,"m"],1])", "!invalid length 2, expected 1 element in sequence"},
      {R"({"type":"proxyauth","proof":{"peer_id":"","timestamp":0,"mac":""}})", "="},
  };
  // The last row shows that presence and type are all that reading demands: empty strings and a
  // zero timestamp are accepted.
  check_stream(cases);
}

// Runs through all 256 byte values, where the tables above try only a few, and so catches sign or
// padding mistakes in the number output.
TEST(StreamMessage, ByteStringsAreArraysOfDecimalNumbers) {
  // `seq` and `aad_version` are never assigned; the text expected below needs both to start at 0.
  EncryptedProxyRequestChunk chunk;
  chunk.req_id = "r";
  std::string numbers;
  // The counter is an `int` because a `std::uint8_t` would wrap from 255 back to 0 and never reach
  // 256. `numbers` grows alongside as `0,1,2` up to `255`, with a comma before each value except
  // the first and no spaces.
  for (int b = 0; b < 256; ++b) {
    chunk.ciphertext.push_back(static_cast<std::uint8_t>(b));
    numbers += (b == 0 ? "" : ",") + std::to_string(b);
  }
  // Deliberately not in ascending order, so a change in the order of bytes would show.
  chunk.nonce = {255, 0, 7};
  const std::string text = stream_message_to_json(StreamMessage{chunk});
  // A full comparison, so it also fixes the member order and the lack of spaces or leading zeros
  // in the arrays.
  EXPECT_EQ(text,
            R"({"type":"encryptedproxyrequestchunk","req_id":"r","seq":0,"nonce":[255,0,7],"ciphertext":[)" +
                numbers + R"(],"aad_version":0})");
  auto back = deserialize_stream_message(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Compares whole structs, so the members left at their defaults must survive the round trip as
  // well.
  EXPECT_EQ(std::get<EncryptedProxyRequestChunk>(back->value), chunk);
}

// The debug text is separate from the JSON form: it starts with the variant's name in mixed case,
// followed by the members, and must not reveal a `mac`.
TEST(StreamMessage, DebugTextNamesTheVariantAndHidesTheMac) {
  // A variant without members gives its bare name, with no trailing space or empty braces.
  EXPECT_EQ(stream_message_debug_text(StreamMessage{Ping{}}), "Ping");
  // The members follow as JSON without the `type` key, since the name in front already tells the
  // variant.
  EXPECT_EQ(stream_message_debug_text(StreamMessage{ProxyRequestEnd{"r1"}}),
            R"(ProxyRequestEnd {"req_id":"r1"})");
  // The `mac` is long and distinctive so that a search for it cannot match another part of the
  // text by chance.
  const ProxyAuthProof proof{"p1", 5, "0123456789abcdef"};
  const std::string auth = stream_message_debug_text(StreamMessage{ProxyAuth{proof}});
  EXPECT_TRUE(auth.starts_with("ProxyAuth ")) << auth;
  // Ensures that the proof is not simply left out: the peer id must remain visible while the `mac`
  // is hidden.
  EXPECT_NE(auth.find("p1"), std::string::npos) << auth;
  // Checks only that the full value is absent; what is printed in its place is left open.
  EXPECT_EQ(auth.find("0123456789abcdef"), std::string::npos) << auth;
  EncryptedProxyRequest request;
  request.req_id = "r2";
  // The same proof one level down, as an optional member of another message, because hiding it
  // only in `ProxyAuth` would still expose it here.
  request.auth = proof;
  const std::string text = stream_message_debug_text(StreamMessage{request});
  EXPECT_TRUE(text.starts_with("EncryptedProxyRequest ")) << text;
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
}

// Builds input of an exact depth for the nesting test. The result is also in the writer's own
// form, with members in written order and one key per object, so it can be compared with the
// output directly.
std::string nested(int levels) {
  // A proxyrequest whose whole text nests `levels` containers deep, the message's own object
  // being the first level.
  std::string open, close;
  // Starts at 1 because the message object already counts as a level, so the loop adds `levels -
  // 1` containers. Odd steps open an array and even steps an object, which puts both kinds of
  // container under the limit. For `levels` 3 the body is `[{"k":1}]`; for 1 it is just `1`.
  for (int i = 1; i < levels; ++i) {
    open += (i % 2 == 0) ? "{\"k\":" : "[";
    // Closers go in at the front, because the container opened last has to be closed first.
    close.insert(0, (i % 2 == 0) ? "}" : "]");
  }
  return R"({"type":"proxyrequest","req_id":"r","path":"/p","body":)" + open + "1" + close + "}";
}

// Tests both sides of the limit: 127 levels are read and written back, and one more is refused.
TEST(StreamMessage, NestingLimitIs127Levels) {
  auto ok = deserialize_stream_message(nested(127));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // Shows that the writer also copes with the deepest message the reader accepts.
  EXPECT_EQ(stream_message_to_json(*ok), nested(127));

  auto deep = deserialize_stream_message(nested(128));
  ASSERT_FALSE(deep.has_value());
  // The error carries a position after its message, so the check allows for that suffix instead of
  // comparing the whole string.
  EXPECT_TRUE(test::has_position_suffix(deep.error(), "recursion limit exceeded")) << deep.error();

  // Far deeper input fails the same way, without exhausting the stack.
  auto very_deep = deserialize_stream_message(R"({"type":"proxyrequest","body":)" + std::string(100000, '['));
  ASSERT_FALSE(very_deep.has_value());
  // This input is also unclosed and lacks `req_id` and `path`, yet the depth error must be the one
  // reported. The message object is level 1, so the 127th bracket opens level 128 and reading has
  // to stop there, long before the end of the text.
  EXPECT_TRUE(test::has_position_suffix(very_deep.error(), "recursion limit exceeded")) << very_deep.error();
}

}  // namespace
}  // namespace zurera
