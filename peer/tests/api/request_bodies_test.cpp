// The bodies of the cluster, swarm, peer, model, connection and LLM server
// routes: which bodies read and which are refused, in both forms.
#include <gtest/gtest.h>

#include "api/body_reading.hpp"
#include "api/model_bodies.hpp"
#include "api/network_bodies.hpp"

namespace zurera {
namespace {

namespace http = platform::http;

// The status of the reading: 0 when the body reads, else the refusal's.
template <class T>
unsigned status_of(const char* body) {
  // The content type is fixed to JSON here, so the refusals in the table come from the body itself
  // and not from its media type.
  http::Request request;
  request.headers.set("Content-Type", "application/json");
  request.body = body;
  auto read = read_json_body<T>(request);
  return read ? 0 : read.error().status;
}

using Reader = unsigned (*)(const char*);

// An object may leave out optional fields, but an array is read by position and some types need a
// place for each field: JoinClusterBody takes {} and [null,null] yet refuses [null]. Others let
// the tail go, as CreateClusterBody does with ["lab"].
TEST(RequestBodies, EachReadsOrIsRefusedByItsTable) {
  // Null is not the same as absent for every field: JoinSwarmBody reads without bootnodes but
  // refuses "bootnodes":null. Unknown fields such as "note" are ignored, while a repeated req_id
  // is refused. Empty strings read, so a check for an empty model or id does not happen at this
  // stage.
  const struct {
    // Each status_of<T> has the same signature whatever T is, which lets rows for different body
    // types share one table.
    Reader read;
    const char* body;
    // A body of the wrong shape gives 422. The ConnectionRespondBody row, an array with one
    // element after "c", is the one that expects 400.
    unsigned status;
  } cases[] = {
      {status_of<MaintenanceBody>, R"({"enabled":true})", 0},
      {status_of<MaintenanceBody>, "{}", 422},
      {status_of<MaintenanceBody>, R"({"enabled":null})", 422},
      {status_of<MaintenanceBody>, R"({"enabled":"true"})", 422},
      {status_of<CreateClusterBody>, R"({"name":"lab","required_attestation_flags":3})", 0},
      {status_of<CreateClusterBody>, R"({"required_attestation_flags":-1})", 422},
      {status_of<CreateClusterBody>, R"({"required_attestation_flags":2.5})", 422},
      {status_of<CreateClusterBody>, R"(["lab"])", 0},
      {status_of<CreateClusterBody>, "[]", 422},
      {status_of<JoinClusterBody>, "{}", 0},
      {status_of<JoinClusterBody>, "[null]", 422},
      {status_of<JoinClusterBody>, "[null,null]", 0},
      {status_of<JoinSwarmBody>, R"({"p2p_token":"t"})", 0},
      {status_of<JoinSwarmBody>, R"({"p2p_token":"t","bootnodes":null})", 422},
      {status_of<JoinSwarmBody>, R"({"name":"s"})", 422},
      {status_of<CreateSwarmBody>, R"({"name":"s"})", 0},
      {status_of<CreateSwarmBody>, R"(["s"])", 422},
      {status_of<CreateSwarmBody>, R"(["s",null])", 0},
      {status_of<ScheduleBody>, R"({"start":"09:00"})", 0},
      {status_of<ScheduleBody>, R"([true,"09:00"])", 422},
      {status_of<ScheduleBody>, R"([true,"09:00","17:00"])", 0},
      {status_of<BlockPeerBody>, "[]", 0},
      {status_of<ModelVisibilityBody>, R"({"name":"m","visible":false})", 0},
      {status_of<ModelVisibilityBody>, R"({"name":"m"})", 422},
      {status_of<ModelVisibilityBody>, R"({"name":"m","visible":"false"})", 422},
      {status_of<ModelRequestBody>, R"({"model":"m","cluster_id":null})", 0},
      {status_of<ModelRequestBody>, R"(["m"])", 0},
      {status_of<ModelRespondBody>, R"({"req_id":"r","accept":true,"swarm_id":"s","note":1})", 0},
      {status_of<ModelRespondBody>, R"({"req_id":"r","accept":true,"req_id":"t"})", 422},
      {status_of<ModelRunLocalBody>, R"(["m"])", 422},
      {status_of<ModelRunLocalBody>, R"(["m",null,null,null])", 0},
      {status_of<ModelRunLocalBody>, R"({"model":""})", 0},
      {status_of<ConnectionRespondBody>, R"(["r",true,"c",1])", 400},
      {status_of<LlmSelectBody>, R"({"kind":"ollama"})", 422},
      {status_of<AddLlmServerBody>, R"({"kind":"ollama"})", 422},
      {status_of<AddLlmServerBody>, R"({"kind":"custom","url":"u","models":null})", 0},
      {status_of<AddLlmServerBody>, R"({"kind":"custom","url":"u","models":[{"name":"n"}]})", 422},
      {status_of<AddLlmServerBody>, R"({"kind":"custom","url":"u","models":[{"id":""}]})", 0},
      {status_of<AddLlmServerBody>, R"({"kind":"c","url":"u","models":[{"id":"m","maxInputTokens":-1}]})",
       422},
      {status_of<AddLlmServerBody>, R"({"kind":"c","url":"u","models":[{"id":"m","maxInputTokens":1.5}]})",
       422},
      {status_of<AddLlmServerBody>,
       R"({"kind":"c","url":"u","models":[{"id":"m","maxInputTokens":8192},["m2"]]})", 0},
      {status_of<AddLlmServerBody>, R"(["c","u"])", 422},
      {status_of<PutLlmServerApiKeyBody>, "{}", 0},
      {status_of<PutLlmServerApiKeyBody>, "[]", 422},
      {status_of<PutLlmServerAdminTokenBody>, "[null]", 0},
      {status_of<PatchLlmServerBody>, "{}", 0},
  };
  // The message prints just the body, and several types share one: "{}" appears in four rows, so a
  // failure there has to be matched to its type by the expected status or by hand.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.status) << c.body;
}

// Where the required reading gives a refusal with a status, the optional one gives an empty
// result, so a wrong type, a duplicate field and a wrong content type all look the same to the
// caller.
TEST(RequestBodies, OptionalReadingDropsWhatDoesNotRead) {
  const auto reason = [](const char* content_type, const char* body) {
    http::Request request;
    // An empty content type leaves the header out altogether instead of sending it with an empty
    // value.
    if (*content_type) request.headers.set("Content-Type", content_type);
    request.body = body;
    auto read = read_optional_json_body<BlockPeerBody>(request);
    // Two levels of absence are kept apart: "(no body)" means nothing was read, "(none)" means a
    // body was read but held no reason.
    return read ? read->reason.value_or("(none)") : std::string("(no body)");
  };
  EXPECT_EQ(reason("application/json", R"({"reason":"x"})"), "x");
  EXPECT_EQ(reason("application/json", R"({"reason":5})"), "(no body)");
  EXPECT_EQ(reason("application/json", R"({"reason":"x","reason":"y"})"), "(no body)");
  // The same body reads under application/json in the first check, so here the content type alone
  // causes the drop.
  EXPECT_EQ(reason("text/plain", R"({"reason":"x"})"), "(no body)");
  EXPECT_EQ(reason("", ""), "(no body)");
  // An empty object is still a body: it reads, and only its reason is absent.
  EXPECT_EQ(reason("application/json", "{}"), "(none)");
}

}  // namespace
}  // namespace zurera
