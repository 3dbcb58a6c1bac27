// The inference cell's pull API as the peer calls it: the job id it accepts
// into a request path, and the failure texts of the pull request.
#include "llm_backend/cell_pull.hpp"

#include <gtest/gtest.h>

#include "peer/tests/fakes/fake_inference_cell.hpp"
#include "peer/tests/support/run_coroutine.hpp"

namespace zurera {
namespace {

// Runs one pull request to its end and hands back its result. The coroutine writes to a local by
// reference, so the return relies on test::run finishing it first.
Result<std::string> pull_from(test::FakeInferenceCell& cell, std::optional<std::string> token) {
  Result<std::string> out;
  test::run([&]() -> boost::asio::awaitable<void> {
    out = co_await request_cell_pull(*platform::http::Client::create(), cell.base_url(), "o/n", "Q4_K_M",
                                     token);
  }());
  return out;
}

TEST(CellPull, JobIdsThatCouldLeaveThePathAreRefused) {
  for (const char* good : {"job-1", "0f3a_b.c", "A"}) EXPECT_TRUE(validate_cell_job_id(good)) << good;
  // An encoded slash is refused like a plain one, since "%" isn't accepted, and 129 characters are
  // too long.
  const std::vector<std::string> bad_ids{"",    ".",   "..",    "a/b", "../admin",
                                         "a?b", "a#b", "a%2Fb", "a b", std::string(129, 'a')};
  for (const std::string& bad : bad_ids) {
    EXPECT_EQ(validate_cell_job_id(bad).error(), "invalid pull job id") << bad;
  }
  // Here the cell itself answers with a hostile id; the request checks it before handing it to the
  // caller.
  test::FakeInferenceCell sneaky("x/../../admin");
  EXPECT_EQ(pull_from(sneaky, std::nullopt).error(), "invalid pull job id");
}

TEST(CellPull, TheAdminTokenGoesOnlyWhenSetAndA401HasItsOwnText) {
  test::FakeInferenceCell cell;
  cell.require_admin_token("t");
  // An empty token counts as none: no Authorization header is sent, and the cell answers 401.
  EXPECT_EQ(pull_from(cell, std::string()).error(),
            "devavizid-urod rejected pull: admin token required (set Admin token in server settings)");
  EXPECT_EQ(pull_from(cell, std::string("t")).value(), "job-1");
  const auto requests = cell.requests();
  // Stops the test here if a request is missing, as the lines below index both.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].headers.contains("Authorization"));
  EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer t");
  EXPECT_EQ(requests[1].body, R"({"quant":"Q4_K_M","repo":"o/n"})");
}

}  // namespace
}  // namespace zurera
