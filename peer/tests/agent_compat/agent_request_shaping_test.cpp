// Request shaping: stream usage, output-length and context-size defaults.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent_compat/request_shaping.hpp"

namespace zurera {
namespace {

// Checks the edits that put stream usage, context size and output length into a request body. Each
// edit changes the Json in place and returns whether it did, so run_cases compares both that flag
// and the resulting body with the row. Stream usage also has a reversible form: what
// add_stream_usage_option returns tells remove_added_usage_option what to take out again.
struct ShapingCase {
  const char* name;
  const char* body;
  // Empty means that no default is configured, which is not the same as 0: for num_predict a
  // default of 0 is written into a body that has no value.
  std::optional<std::uint64_t> default_value;
  const char* expected;  // compact JSON after the edit
  // The flag the edit must return; in a row with false the expected body equals the one put in.
  bool changed;
};

// The edit is a plain function pointer, so a lambda fits only if it captures nothing.
void run_cases(const std::vector<ShapingCase>& cases, bool (*edit)(Json&, std::optional<std::uint64_t>)) {
  for (const ShapingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::parse(c.body);
    // The edit runs inside the macro, which evaluates its argument once; the next check then reads
    // the body it left.
    EXPECT_EQ(edit(body, c.default_value), c.changed);
    EXPECT_EQ(compact_json(body), compact_json(Json::parse(c.expected)));
  }
}

// Only the boolean true counts as streaming, not the text "true". An include_usage already present
// is kept even when false, so a client's refusal stands.
TEST(EnsureStreamUsageOption, Cases) {
  const std::vector<ShapingCase> cases = {
      {"stream true gains usage",
       R"({"stream":true})",
       {},
       R"({"stream":true,"stream_options":{"include_usage":true}})",
       true},
      {"include_usage false kept",
       R"({"stream":true,"stream_options":{"include_usage":false}})",
       {},
       R"({"stream":true,"stream_options":{"include_usage":false}})",
       false},
      {"empty options filled",
       R"({"stream":true,"stream_options":{}})",
       {},
       R"({"stream":true,"stream_options":{"include_usage":true}})",
       true},
      {"options not an object",
       R"({"stream":true,"stream_options":"x"})",
       {},
       R"({"stream":true,"stream_options":"x"})",
       false},
      {"stream as text", R"({"stream":"true"})", {}, R"({"stream":"true"})", false},
      {"stream false", R"({"stream":false})", {}, R"({"stream":false})", false},
      {"no stream", R"({"model":"m"})", {}, R"({"model":"m"})", false},
      {"array body", R"([1,2])", {}, R"([1,2])", false},
      {"string body", R"("s")", {}, R"("s")", false},
  };
  run_cases(cases, [](Json& body, std::optional<std::uint64_t>) { return ensure_stream_usage_option(body); });

  // What was put in comes out again, and nothing else: the body as it came.
  for (const ShapingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::parse(c.body);
    // The result has to tell two additions apart: in the first row the whole stream_options must
    // go again, but in "empty options filled" only include_usage may go and the empty object must
    // stay.
    const AddedUsageOption added = add_stream_usage_option(body);
    EXPECT_EQ(added != AddedUsageOption::none, c.changed);
    EXPECT_EQ(remove_added_usage_option(body, added), c.changed);
    EXPECT_EQ(compact_json(body), compact_json(Json::parse(c.body)));
    // A second removal with the same value finds nothing left to take out and reports no change.
    EXPECT_FALSE(remove_added_usage_option(body, added));
  }
}

// The default is a lower bound: 2048 is raised to 4096, while 8192 stays. Only a non-negative
// integer counts as a value, so 8192.0 is replaced by 4096 although it is larger. Other options
// are kept.
TEST(ApplyDefaultNumCtx, Cases) {
  const std::vector<ShapingCase> cases = {
      {"no options", R"({})", 4096, R"({"options":{"num_ctx":4096}})", true},
      {"larger stays", R"({"options":{"num_ctx":8192}})", 4096, R"({"options":{"num_ctx":8192}})", false},
      {"equal stays", R"({"options":{"num_ctx":4096}})", 4096, R"({"options":{"num_ctx":4096}})", false},
      {"smaller raised", R"({"options":{"num_ctx":2048}})", 4096, R"({"options":{"num_ctx":4096}})", true},
      {"float replaced", R"({"options":{"num_ctx":8192.0}})", 4096, R"({"options":{"num_ctx":4096}})", true},
      {"negative replaced", R"({"options":{"num_ctx":-1}})", 4096, R"({"options":{"num_ctx":4096}})", true},
      {"text replaced", R"({"options":{"num_ctx":"big","x":1}})", 4096,
       R"({"options":{"num_ctx":4096,"x":1}})", true},
      {"options not an object", R"({"options":"fast"})", 4096, R"({"options":"fast"})", false},
      {"no default", R"({})", std::nullopt, R"({})", false},
      {"default zero", R"({"options":{"num_ctx":10}})", 0, R"({"options":{"num_ctx":10}})", false},
      {"array body", R"([])", 4096, R"([])", false},
  };
  run_cases(cases, apply_default_num_ctx);
}

// An existing num_predict is looked at first. -1 stays as it is, and a positive integer is at most
// raised to the default without regard to max_tokens. With no usable value, max_tokens is taken if
// it is a non-negative integer, and otherwise the default.
TEST(ApplyDefaultNumPredict, Cases) {
  // max_tokens is not raised to the default: 256 is written as 256 although the default is 512.
  // The huge number is 2^64 - 1, beyond a signed 64-bit integer, and so gives way to 512.
  const std::vector<ShapingCase> cases = {
      {"minus one stays", R"({"options":{"num_predict":-1},"max_tokens":5})", 512,
       R"({"options":{"num_predict":-1},"max_tokens":5})", false},
      {"small raised", R"({"options":{"num_predict":100}})", 512, R"({"options":{"num_predict":512}})", true},
      {"large stays", R"({"options":{"num_predict":1000}})", 512, R"({"options":{"num_predict":1000}})",
       false},
      {"positive ignores max_tokens", R"({"options":{"num_predict":100},"max_tokens":50})", 512,
       R"({"options":{"num_predict":512},"max_tokens":50})", true},
      {"max_tokens used", R"({"max_tokens":256})", 512, R"({"max_tokens":256,"options":{"num_predict":256}})",
       true},
      {"default used", R"({})", 512, R"({"options":{"num_predict":512}})", true},
      {"zero takes max_tokens", R"({"options":{"num_predict":0},"max_tokens":300})", 512,
       R"({"options":{"num_predict":300},"max_tokens":300})", true},
      {"other negative takes default", R"({"options":{"num_predict":-5}})", 512,
       R"({"options":{"num_predict":512}})", true},
      {"float max_tokens ignored", R"({"max_tokens":300.5})", 512,
       R"({"max_tokens":300.5,"options":{"num_predict":512}})", true},
      {"negative max_tokens ignored", R"({"max_tokens":-3})", 512,
       R"({"max_tokens":-3,"options":{"num_predict":512}})", true},
      {"float num_predict is no value", R"({"options":{"num_predict":-1.0}})", 512,
       R"({"options":{"num_predict":512}})", true},
      {"huge num_predict is no value", R"({"options":{"num_predict":18446744073709551615}})", 512,
       R"({"options":{"num_predict":512}})", true},
      {"no default, max_tokens zero", R"({"max_tokens":0})", std::nullopt,
       R"({"max_tokens":0,"options":{"num_predict":0}})", true},
      {"no default, nothing", R"({})", std::nullopt, R"({})", false},
      {"no default, positive stays", R"({"options":{"num_predict":100}})", std::nullopt,
       R"({"options":{"num_predict":100}})", false},
      {"default zero is a value", R"({})", 0, R"({"options":{"num_predict":0}})", true},
      {"default zero keeps positive", R"({"options":{"num_predict":7}})", 0,
       R"({"options":{"num_predict":7}})", false},
      {"options not an object", R"({"options":[1]})", 512, R"({"options":[1]})", false},
      {"array body", R"([])", 512, R"([])", false},
  };
  run_cases(cases, apply_default_num_predict);
}

// The number type matters for a later pass: apply_default_num_ctx replaces a float, as its "float
// replaced" row shows, so a value written as one would not be recognised again.
TEST(RequestShaping, WrittenNumbersAreUnsignedIntegers) {
  Json body = Json::parse(R"({"stream":true})");
  apply_default_num_predict(body, 512);
  // The first call created the options object; this one must add to it without losing num_predict.
  apply_default_num_ctx(body, 4096);
  EXPECT_TRUE(body["options"]["num_predict"].is_number_unsigned());
  EXPECT_TRUE(body["options"]["num_ctx"].is_number_unsigned());
}

}  // namespace
}  // namespace zurera
