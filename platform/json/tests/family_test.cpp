// Tagged message families: the envelope (tag anywhere, array form, positions)
// and the variant built from the held members (no positions).
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace messages {

// Carries no fields, so any two are equal; comparing variants still tells a `Ping` from a `Pong`
// by the alternative held. The defaulted comparison is what lets the tests hand whole messages to
// `EXPECT_EQ`.
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
// The tests fill these structs by position, as in `ProxyRequestEnd{"r1"}`, so reordering members
// changes what those initialisers mean. `body` can hold any kind of JSON value, null included.
struct ProxyRequest {
  std::string req_id;
  std::string path;
  nlohmann::json body;
  bool operator==(const ProxyRequest&) const = default;
};
struct ProxyRequestStart {
  std::string req_id;
  std::string path;
  bool operator==(const ProxyRequestStart&) const = default;
};
// `seq` is 32 bits wide, which sets the range the tests probe: 4294967295 is read, while
// 4294967296 and -1 are refused.
struct ProxyRequestChunk {
  std::string req_id;
  std::uint32_t seq = 0;
  std::string chunk;
  bool operator==(const ProxyRequestChunk&) const = default;
};
struct ProxyRequestEnd {
  std::string req_id;
  bool operator==(const ProxyRequestEnd&) const = default;
};
// Belongs to `StreamMessage` but not to `DataChannelMessage`, so the tag `proxyresponse` is
// unknown to the latter.
struct ProxyResponse {
  std::string req_id;
  std::string body;
  std::optional<std::string> error;
  bool operator==(const ProxyResponse&) const = default;
};
struct ProxyResponseChunk {
  std::string req_id;
  std::string chunk;
  bool operator==(const ProxyResponseChunk&) const = default;
};
struct ProxyResponseDone {
  std::string req_id;
  bool operator==(const ProxyResponseDone&) const = default;
};
struct ProxyResponseError {
  std::string req_id;
  std::string error;
  bool operator==(const ProxyResponseError&) const = default;
};
// Read as a nested record inside `CatalogSync`. The coordinates are doubles, so an integer 48 in
// the text is accepted and written back as 48.0.
struct PeerInfo {
  double lat = 0;
  double lon = 0;
  std::string asn;
  std::optional<std::string> city;
  std::optional<std::string> country;
  bool operator==(const PeerInfo&) const = default;
};
// An optional bool keeps absent, false and true apart, so a `tee_capable` of false is still
// written. The order on the wire comes from the chain in `json_record`, not from the order of
// these members.
struct CatalogSync {
  std::string peer_id;
  std::vector<nlohmann::json> models;
  std::optional<PeerInfo> peer_info;
  std::optional<nlohmann::json> gpu_host;
  bool accepting_jobs = false;
  std::vector<std::string> listen_addrs;
  std::optional<bool> tee_capable;
  std::optional<std::uint64_t> attestation_expiry;
  bool operator==(const CatalogSync&) const = default;
};

// Found through its argument: `For<ProxyRequest>` brings in the namespace of `ProxyRequest`, so
// the overload has to stay in `messages` beside the struct for the Codec to see it.
const json::Record<ProxyRequest>& json_record(json::For<ProxyRequest>) {
  // The chain returns a reference to a temporary Record; `auto` without `&` copies it into the
  // static before the temporary is gone. The static is built on the first call, and later calls
  // return the same object.
  static const auto record = json::Record<ProxyRequest>("ProxyRequest")
                                 .required("req_id", &ProxyRequest::req_id)
                                 .required("path", &ProxyRequest::path)
                                 .required("body", &ProxyRequest::body);
  return record;
}
const json::Record<ProxyRequestStart>& json_record(json::For<ProxyRequestStart>) {
  static const auto record = json::Record<ProxyRequestStart>("ProxyRequestStart")
                                 .required("req_id", &ProxyRequestStart::req_id)
                                 .required("path", &ProxyRequestStart::path);
  return record;
}
// The order of the chain is the order of the array form: after the tag, `"r7",4294967295,"ab"`
// fills `req_id`, `seq` and `chunk`.
const json::Record<ProxyRequestChunk>& json_record(json::For<ProxyRequestChunk>) {
  static const auto record = json::Record<ProxyRequestChunk>("ProxyRequestChunk")
                                 .required("req_id", &ProxyRequestChunk::req_id)
                                 .required("seq", &ProxyRequestChunk::seq)
                                 .required("chunk", &ProxyRequestChunk::chunk);
  return record;
}
const json::Record<ProxyRequestEnd>& json_record(json::For<ProxyRequestEnd>) {
  static const auto record =
      json::Record<ProxyRequestEnd>("ProxyRequestEnd").required("req_id", &ProxyRequestEnd::req_id);
  return record;
}
// `error` is defaulted and last, so an array may stop after `body`. Stopping after `req_id` fails,
// since `body` is required.
const json::Record<ProxyResponse>& json_record(json::For<ProxyResponse>) {
  static const auto record = json::Record<ProxyResponse>("ProxyResponse")
                                 .required("req_id", &ProxyResponse::req_id)
                                 .required("body", &ProxyResponse::body)
                                 .defaulted("error", &ProxyResponse::error);
  return record;
}
const json::Record<ProxyResponseChunk>& json_record(json::For<ProxyResponseChunk>) {
  static const auto record = json::Record<ProxyResponseChunk>("ProxyResponseChunk")
                                 .required("req_id", &ProxyResponseChunk::req_id)
                                 .required("chunk", &ProxyResponseChunk::chunk);
  return record;
}
const json::Record<ProxyResponseDone>& json_record(json::For<ProxyResponseDone>) {
  static const auto record =
      json::Record<ProxyResponseDone>("ProxyResponseDone").required("req_id", &ProxyResponseDone::req_id);
  return record;
}
// Unlike in `ProxyResponse`, `error` is a plain required string here, so an object without it is
// refused.
const json::Record<ProxyResponseError>& json_record(json::For<ProxyResponseError>) {
  static const auto record = json::Record<ProxyResponseError>("ProxyResponseError")
                                 .required("req_id", &ProxyResponseError::req_id)
                                 .required("error", &ProxyResponseError::error);
  return record;
}
// `city` and `country` may be missing from an object but not from an array: `[1,2,"a"]` is refused
// with length 3, and two nulls must be added to make up the five elements.
const json::Record<PeerInfo>& json_record(json::For<PeerInfo>) {
  static const auto record = json::Record<PeerInfo>("PeerInfo")
                                 .required("lat", &PeerInfo::lat)
                                 .required("lon", &PeerInfo::lon)
                                 .required("asn", &PeerInfo::asn)
                                 .optional("city", &PeerInfo::city)
                                 .optional("country", &PeerInfo::country);
  return record;
}
// Two defaulted fields stand before the required `accepting_jobs`, so an array that stops short of
// them is still refused. `omit_empty` acts on the field declared just before it, `listen_addrs`;
// moving that call changes which field it affects.
const json::Record<CatalogSync>& json_record(json::For<CatalogSync>) {
  static const auto record = json::Record<CatalogSync>("CatalogSync")
                                 .required("peer_id", &CatalogSync::peer_id)
                                 .required("models", &CatalogSync::models)
                                 .defaulted("peer_info", &CatalogSync::peer_info)
                                 .defaulted("gpu_host", &CatalogSync::gpu_host)
                                 .required("accepting_jobs", &CatalogSync::accepting_jobs)
                                 .defaulted("listen_addrs", &CatalogSync::listen_addrs)
                                 .omit_empty()
                                 .defaulted("tee_capable", &CatalogSync::tee_capable)
                                 .defaulted("attestation_expiry", &CatalogSync::attestation_expiry);
  return record;
}

using DataChannelMessage =
    std::variant<ProxyRequest, ProxyRequestStart, ProxyRequestChunk, ProxyRequestEnd, ProxyResponseChunk,
                 ProxyResponseDone, ProxyResponseError, Ping, Pong>;
// The first string is the tag on the wire, the second the name used in errors such as `struct
// variant DataChannelMessage::ProxyRequestEnd`. An unknown-tag error lists the tags in the order
// of these calls, so a change here must be carried into `kNineTags`.
const json::Family<DataChannelMessage>& json_family(json::For<DataChannelMessage>) {
  static const auto family = json::Family<DataChannelMessage>("DataChannelMessage")
                                 .variant<ProxyRequest>("proxyrequest", "ProxyRequest")
                                 .variant<ProxyRequestStart>("proxyrequeststart", "ProxyRequestStart")
                                 .variant<ProxyRequestChunk>("proxyrequestchunk", "ProxyRequestChunk")
                                 .variant<ProxyRequestEnd>("proxyrequestend", "ProxyRequestEnd")
                                 .variant<ProxyResponseChunk>("proxyresponsechunk", "ProxyResponseChunk")
                                 .variant<ProxyResponseDone>("proxyresponsedone", "ProxyResponseDone")
                                 .variant<ProxyResponseError>("proxyresponseerror", "ProxyResponseError")
                                 .variant<Ping>("ping", "Ping")
                                 .variant<Pong>("pong", "Pong");
  return family;
}

// A few variants of the stream family, with the ones that have optional and defaulted fields.
using StreamMessage = std::variant<ProxyResponse, Ping, CatalogSync>;
// `Ping` is in both families. Its tag is given with each family, not with the type, so the two
// registrations are independent of each other.
const json::Family<StreamMessage>& json_family(json::For<StreamMessage>) {
  static const auto family = json::Family<StreamMessage>("StreamMessage")
                                 .variant<ProxyResponse>("proxyresponse", "ProxyResponse")
                                 .variant<Ping>("ping", "Ping")
                                 .variant<CatalogSync>("catalogsync", "CatalogSync");
  return family;
}

enum class Role { consumer, provider };
// Texts match by exact case, so `Provider` is refused. The error lists them in this order, and
// with two words joins them with `or`.
const json::Words<Role>& json_words(json::For<Role>) {
  static const json::Words<Role> words{{Role::consumer, "consumer"}, {Role::provider, "provider"}};
  return words;
}
// Has no comparison operator, so the tests look at `role` instead of comparing whole messages.
struct Report {
  Role role = Role::consumer;
};
const json::Record<Report>& json_record(json::For<Report>) {
  static const auto record = json::Record<Report>("Report").required("role", &Report::role);
  return record;
}
using ReportMessage = std::variant<Report>;
// With one variant, the unknown-tag error names `report` alone, without the `one of` that the
// longer lists carry.
const json::Family<ReportMessage>& json_family(json::For<ReportMessage>) {
  static const auto family = json::Family<ReportMessage>("ReportMessage").variant<Report>("report", "Report");
  return family;
}

}  // namespace messages

namespace {

using namespace messages;

// Holds the tags, not the type names: `ProxyRequestEnd` given as a tag is itself refused with this
// list.
constexpr const char* kNineTags =
    "one of `proxyrequest`, `proxyrequeststart`, `proxyrequestchunk`, `proxyrequestend`, "
    "`proxyresponsechunk`, "
    "`proxyresponsedone`, `proxyresponseerror`, `ping`, `pong`";

// `error` is the entire expected message and is compared for equality, so a position, or the lack
// of one, is part of the check.
struct Case {
  std::string text;
  std::string error;
};

// Each text must fail to read as `V` with exactly the given error. The assertion comes first
// because `error()` is meaningful only after a failed read. When it trips it leaves just this
// function: the cases left in the list are skipped, but the calling test goes on.
template <class V>
void expect_errors(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto result = json::read<V>(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(Family, TagMayStandAnywhereAndIsWrittenFirst) {
  const struct {
    std::string text;
    DataChannelMessage message;
  } cases[] = {
      {R"({"type":"ping"})", Ping{}},
      {R"({"type":"pong","seq":1,"x":[true,null]})", Pong{}},
      {R"(["ping"])", Ping{}},
      {R"({"req_id":"r1","type":"proxyrequestend"})", ProxyRequestEnd{"r1"}},
      {R"(["proxyrequestend","r1"])", ProxyRequestEnd{"r1"}},
      {R"({"type":"proxyrequestend","req_id":"r1","extra":{"a":1}})", ProxyRequestEnd{"r1"}},
      {R"({"chunk":"ab","seq":3,"type":"proxyrequestchunk","req_id":"r1"})",
       ProxyRequestChunk{"r1", 3, "ab"}},
      {R"(["proxyrequestchunk","r7",4294967295,"ab"])", ProxyRequestChunk{"r7", 4294967295u, "ab"}},
      {" \n{\"type\" : \"ping\"}\r\n\t", Ping{}},
      {R"({"ty\u0070e":"ping"})", Ping{}},
  };
  for (const auto& c : cases) {
    const auto message = json::read<DataChannelMessage>(c.text);
    // Ends the test at the first refused text, since the next line dereferences the result. The
    // streamed `error()` is evaluated only when the assertion fails.
    ASSERT_TRUE(message) << c.text << ": " << message.error();
    EXPECT_EQ(*message, c.message) << c.text;
  }
  EXPECT_EQ(json::write(DataChannelMessage{Ping{}}), R"({"type":"ping"})");
  EXPECT_EQ(json::write(DataChannelMessage{ProxyRequestEnd{"r1"}}),
            R"({"type":"proxyrequestend","req_id":"r1"})");
  // A `seq` of 0 is written like any other number: it is a value, not a none state.
  EXPECT_EQ(json::write(DataChannelMessage{ProxyRequestChunk{"r7", 0, "ab"}}),
            R"({"type":"proxyrequestchunk","req_id":"r7","seq":0,"chunk":"ab"})");
}

// Columns count from 1. For the repeated `type`, `{"type":` takes 8 columns, the quoted value 17
// and the comma one, so the second key spans 27 to 32 and the error stands at its closing quote.
// An object given as the tag is reported at 8, before its brace at 9 is consumed.
TEST(Family, EnvelopeErrorsCarryPositions) {
  // Tags match by exact text, so a capital letter or a trailing space makes an unknown tag. A key
  // spelled `Type` is merely an undeclared member, which leaves the tag missing.
  expect_errors<DataChannelMessage>({
      {R"({"type":"proxyrequestend","type":"proxyrequestend","req_id":"r1"})",
       "duplicate field `type` at line 1 column 32"},
      {R"({"req_id":"r1"})", "missing field `type` at line 1 column 15"},
      {R"({"Type":"ping"})", "missing field `type` at line 1 column 15"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"ProxyRequestEnd","req_id":"r1"})",
       std::string("unknown variant `ProxyRequestEnd`, expected ") + kNineTags + " at line 1 column 25"},
      {R"({"type":"proxyrequestend ","req_id":"r1"})",
       std::string("unknown variant `proxyrequestend `, expected ") + kNineTags + " at line 1 column 26"},
      {R"({"type":"proxyresponse"})",
       std::string("unknown variant `proxyresponse`, expected ") + kNineTags + " at line 1 column 23"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null,"req_id":"r1"})",
       "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":{"a":1}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum DataChannelMessage at line 1 column 4"},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum DataChannelMessage at line 1 column 4"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum DataChannelMessage at line 1 column 1"},
      {"\"ping\"",
       "invalid type: string \"ping\", expected internally tagged enum DataChannelMessage at line 1 column "
       "6"},
      {R"({"type":"ping"}x)", "trailing characters at line 1 column 16"},
      {R"({"type":"ping"} {"type":"ping"})", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // An unknown tag fails at once, before a malformed member after it.
      {R"({"type":"nope","x":tru)",
       std::string("unknown variant `nope`, expected ") + kNineTags + " at line 1 column 14"},
      // The whole text is checked before the variant is built.
      {R"({"type":"proxyrequestend","req_id":5,"x":tru})", "expected ident at line 1 column 45"},
      {R"({"type":"proxyrequestend","req_id":5,"type":"ping"})",
       "duplicate field `type` at line 1 column 43"},
  });
}

// Array lengths leave the tag out: `["proxyrequestend"]` has length 0, and
// `["proxyrequest","r1","/x",{},1]` has length 4 against 3 fields. The text differs by direction:
// too few elements name the variant, too many say `in sequence`.
TEST(Family, VariantErrorsCarryNoPosition) {
  // `1.0` and `1e3` are refused for `seq` although both are whole, because a floating point
  // literal is not taken for an integer. The message shows the parsed number, so `1e3` appears as
  // `1000.0`.
  expect_errors<DataChannelMessage>({
      {R"({"type":"proxyrequestend"})", "missing field `req_id`"},
      {R"({"type":"proxyrequestend","req_id":"r1","req_id":"r1"})", "duplicate field `req_id`"},
      {R"({"type":"proxyrequestend","req_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"proxyrequestchunk","seq":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":4294967296,"chunk":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":1.0,"chunk":""})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":1e3,"chunk":""})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"type":"proxyrequestchunk","req_id":"r","seq":"5","chunk":""})",
       "invalid type: string \"5\", expected u32"},
      {R"({"type":"proxyrequest","req_id":"r","path":"/x"})", "missing field `body`"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["proxyrequestend"])",
       "invalid length 0, expected struct variant DataChannelMessage::ProxyRequestEnd with 1 element"},
      {R"(["proxyrequestend","r1","r2"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["proxyrequestchunk","r7",0])",
       "invalid length 2, expected struct variant DataChannelMessage::ProxyRequestChunk with 3 elements"},
      {R"(["proxyrequestchunk","r1","5","ab"])", "invalid type: string \"5\", expected u32"},
      {R"(["proxyrequest","r1","/x",{},1])", "invalid length 4, expected 3 elements in sequence"},
      // Values are met before missing fields are sought; the first bad member decides.
      {R"({"type":"proxyrequestchunk","chunk":5,"seq":-1})", "invalid type: integer `5`, expected a string"},
      // A variant error comes before anything after the value.
      {R"({"type":"proxyrequestend"} x)", "missing field `req_id`"},
  });
}

// The body gives `a` twice and the later value, 3, wins; a declared field given twice would be
// refused instead. Keys come out sorted, so the output differs from the input text.
TEST(Family, FreeJsonBodiesAreHeldAndWrittenSorted) {
  const auto message = json::read<DataChannelMessage>(
      R"({"type":"proxyrequest","req_id":"r","path":"/x","body":{"b":1,"a":2,"a":3}})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(json::write(*message),
            R"({"type":"proxyrequest","req_id":"r","path":"/x","body":{"a":3,"b":1}})");
  // These bodies have no keys to sort and come back byte for byte. A null satisfies the required
  // `body` and is written again, and a string whose content looks like JSON stays a string instead
  // of being parsed.
  for (const char* body : {"null", "\"{\\\"a\\\":1}\"", "[1,-2,3.5,true]"}) {
    const std::string text =
        std::string(R"({"type":"proxyrequest","req_id":"r","path":"/x","body":)") + body + "}";
    const auto read = json::read<DataChannelMessage>(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(json::write(*read), text);
  }
}

// The body starts at level two, so 126 nested arrays reach level 127 and pass, while 127 reach
// level 128 and are refused.
TEST(Family, NestingLimitCountsTheMessageAsLevelOne) {
  const auto with_body = [](int depth) {
    return std::string(R"({"type":"proxyrequest","req_id":"r","path":"/x","body":)") +
           std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(json::read<DataChannelMessage>(with_body(126)));
  // The text before the body takes 55 columns, so the 127th opening bracket, the one refused,
  // stands at 55 + 127 = 182.
  EXPECT_EQ(json::read<DataChannelMessage>(with_body(127)).error(),
            "recursion limit exceeded at line 1 column 182");
}

// An explicit null and an array that ends early both give `nullopt`, while an empty string is a
// value of its own.
TEST(Family, OptionalFieldsAndTheirArrayForm) {
  const struct {
    std::string text;
    ProxyResponse response;
  } cases[] = {
      {R"({"type":"proxyresponse","req_id":"r1","body":"hi","error":null})", {"r1", "hi", std::nullopt}},
      {R"({"type":"proxyresponse","req_id":"r1","body":"","error":""})", {"r1", "", ""}},
      {R"(["proxyresponse","r1","hi"])", {"r1", "hi", std::nullopt}},
      {R"(["proxyresponse","r1","hi",null])", {"r1", "hi", std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto message = json::read<StreamMessage>(c.text);
    ASSERT_TRUE(message) << c.text << ": " << message.error();
    // `std::get` throws when another alternative is held, so a tag mapped to the wrong type fails
    // the test too.
    EXPECT_EQ(std::get<ProxyResponse>(*message), c.response);
  }
  // `nullopt` is left out instead of written as null, so a message read with `"error":null` comes
  // back shorter. An empty string is kept.
  EXPECT_EQ(json::write(StreamMessage{ProxyResponse{"r1", "hi", std::nullopt}}),
            R"({"type":"proxyresponse","req_id":"r1","body":"hi"})");
  EXPECT_EQ(json::write(StreamMessage{ProxyResponse{"r1", "", ""}}),
            R"({"type":"proxyresponse","req_id":"r1","body":"","error":""})");
  // A null still counts as given, so `error` as null and then as a string is a duplicate. The
  // expected count of 3 includes the defaulted `error`, although an array of two values would be
  // enough.
  expect_errors<StreamMessage>({
      {R"({"type":"proxyresponse","req_id":"r1","body":"","error":null,"error":"x"})",
       "duplicate field `error`"},
      {R"({"type":"proxyresponse","error":"x"})", "missing field `req_id`"},
      {R"({"type":"proxyresponse","req_id":"r1","error":"x"})", "missing field `body`"},
      {R"({"type":"proxyresponse","req_id":"r1","body":{}})", "invalid type: map, expected a string"},
      {R"(["proxyresponse","r1"])",
       "invalid length 1, expected struct variant StreamMessage::ProxyResponse with 3 elements"},
      {R"(["proxyresponse","r1","hi","busy","x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"x"})",
       "unknown variant `x`, expected one of `proxyresponse`, `ping`, `catalogsync` at line 1 "
       "column 11"},
  });
}

// `["catalogsync","p1",[]]` holds two values after the tag, yet the error says 4: indices 2 and 3
// are defaulted and passed over, and index 4, `accepting_jobs`, is the first that must be given.
// Once it is there as the fifth value, the last three may be left off.
TEST(Family, CatalogArrayFormCountsTheFirstFieldThatMayNotBeLeftOff) {
  const auto short_form = json::read<StreamMessage>(R"(["catalogsync","p1",[],null,null,true])");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_TRUE(std::get<CatalogSync>(*short_form).accepting_jobs);
  const std::string expectation = "expected struct variant StreamMessage::CatalogSync with 8 elements";
  expect_errors<StreamMessage>({
      {R"(["catalogsync"])", "invalid length 0, " + expectation},
      {R"(["catalogsync","p1"])", "invalid length 1, " + expectation},
      {R"(["catalogsync","p1",[]])", "invalid length 4, " + expectation},
      {R"(["catalogsync","p1",[],null,null])", "invalid length 4, " + expectation},
      {R"(["catalogsync","p1",[],null,null,true,[],null,null,1])",
       "invalid length 9, expected 8 elements in sequence"},
  });
}

TEST(Family, NestedRecordsInsideAVariant) {
  const auto message = json::read<StreamMessage>(
      R"({"type":"catalogsync","peer_id":"p1","models":[1,"x",null,{"b":1,"a":2}],"accepting_jobs":true,)"
      R"("peer_info":{"lat":48,"lon":-3.5,"asn":"AS1","city":null},"listen_addrs":[],"tee_capable":false})");
  ASSERT_TRUE(message) << message.error();
  const auto& sync = std::get<CatalogSync>(*message);
  // The null `city` and the absent `country` both end as `nullopt`, since an optional field treats
  // the two alike in the object form.
  EXPECT_EQ(sync.peer_info, (PeerInfo{48.0, -3.5, "AS1", std::nullopt, std::nullopt}));
  // Output follows declaration order, so `peer_info` moves ahead of `accepting_jobs`. The empty
  // `listen_addrs` is dropped by `omit_empty` and the null `city` as a none state, while keys
  // inside the free `models` values are sorted.
  EXPECT_EQ(json::write(*message),
            R"({"type":"catalogsync","peer_id":"p1","models":[1,"x",null,{"a":2,"b":1}],)"
            R"("peer_info":{"lat":48.0,"lon":-3.5,"asn":"AS1"},"accepting_jobs":true,"tee_capable":false})");
  // Ends right after the `peer_info` key with the required fields already given, so the appended
  // value alone decides the error. Each appended piece also brings the brace that closes the
  // message.
  const std::string head =
      R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"peer_info":)";
  // Duplicates are found during reading and missing fields after it: `lat` given twice is reported
  // although `lon` and `asn` are absent, and a second null `peer_info` comes before the missing
  // `peer_id`. Keys match by exact case, so `Peer_Id` is skipped as undeclared.
  expect_errors<StreamMessage>({
      {head + R"("x"})", "invalid type: string \"x\", expected struct PeerInfo"},
      {head + R"({"lat":"48","lon":1,"asn":"a"}})", "invalid type: string \"48\", expected f64"},
      {head + R"({"lat":1,"lon":1,"asn":5}})", "invalid type: integer `5`, expected a string"},
      {head + R"({"lat":1,"lon":1}})", "missing field `asn`"},
      {head + R"({"lat":1,"lat":1}})", "duplicate field `lat`"},
      {head + R"([1,2,"a"]})", "invalid length 3, expected struct PeerInfo with 5 elements"},
      {head + R"([1,2,"a",null,null,6]})", "invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"listen_addrs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"listen_addrs":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"catalogsync","peer_id":"p1","models":[],"accepting_jobs":true,"attestation_expiry":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"catalogsync","peer_info":null,"peer_info":null})", "duplicate field `peer_info`"},
      {R"({"type":"catalogsync","Peer_Id":"p1"})", "missing field `peer_id`"},
      {R"({"type":"catalogsync","peer_id":"p1"})", "missing field `models`"},
  });
}

// A word may be given as a plain string or as an object whose single key is the word and whose
// value is null. A second key, or a value other than null, is refused.
TEST(Family, WordsInsideAVariantUseTheHeldValueTexts) {
  EXPECT_EQ(std::get<Report>(*json::read<ReportMessage>(R"({"type":"report","role":"provider"})")).role,
            Role::provider);
  EXPECT_EQ(
      std::get<Report>(*json::read<ReportMessage>(R"({"type":"report","role":{"provider":null}})")).role,
      Role::provider);
  // The errors about `role` arise while the variant is built and carry no position. The unknown
  // tag belongs to the envelope and has one: 8 columns through the colon plus 3 for the quoted `x`
  // make 11.
  expect_errors<ReportMessage>({
      {R"({"type":"report","role":"Provider"})",
       "unknown variant `Provider`, expected `consumer` or `provider`"},
      {R"({"type":"report","role":null})", "invalid type: null, expected string or map"},
      {R"({"type":"report","role":{"provider":null,"x":1}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"report","role":{"provider":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"x"})", "unknown variant `x`, expected `report` at line 1 column 11"},
  });
}

// A new alternative of `DataChannelMessage` needs its own entry here, as nothing ties this list to
// the variant's types.
TEST(Family, RoundTripOfEveryVariant) {
  // Each element becomes a variant by its own type. The chunk holds a newline, a quote and a
  // two-byte UTF-8 character, so escaping is exercised both ways; the empty strings show that a
  // required string is written even when it has no content.
  const DataChannelMessage messages[] = {
      ProxyRequest{"r", "/v1/chat", nlohmann::json::parse(R"({"model":"m","stream":true,"n":[1.5,-2]})")},
      ProxyRequestStart{"r", "/x"},
      ProxyRequestChunk{"r", 7, "a\nb\"\xc3\xa9"},
      ProxyRequestEnd{""},
      ProxyResponseChunk{"r", ""},
      ProxyResponseDone{"r"},
      ProxyResponseError{"", "busy"},
      Ping{},
      Pong{},
  };
  for (const auto& message : messages) {
    const std::string text = json::write(message);
    const auto back = json::read<DataChannelMessage>(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, message) << text;
    // Comparing the texts as well catches what `==` can miss: nlohmann treats the integer 1 and
    // the float 1.0 as equal, though they are written differently.
    EXPECT_EQ(json::write(*back), text);
  }
}

}  // namespace
