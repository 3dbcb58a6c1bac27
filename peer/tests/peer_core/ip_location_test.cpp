/*
 * Checks the IP location lookup by running it against a local HTTP server with scripted replies,
 * then comparing the parsed result, the printed text and the number of requests. A test programs
 * the service first, which also restarts its request count, and then runs the lookup through the
 * fixture. The replies cover success, unusable answers, which are retried without a word, and
 * transport failures, which print a line per attempt. A last test reads the options from the
 * environment without any request.
 */
#include "peer_core/ip_location.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;

// A geolocation service on 127.0.0.1 answering from a list of programmed replies
// (the last one repeats).
class GeoService {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  void program(std::vector<Reply> replies) {
    // The handler keeps its own copy of this offset, so the first request after this call gets the
    // first reply, however many came before.
    const std::size_t offset = offset_ = http_.requests().size();
    http_.on("GET", "/json/", [this, replies = std::move(replies), offset](const test::RecordedRequest&) {
      // The count already includes the request being answered, hence the minus one. With two
      // replies, requests 1, 2 and 3 pick indexes 0, 1 and 1. The list must not be empty: the
      // index would wrap and at() would throw.
      const Reply& reply = replies.at(std::min(http_.requests().size() - offset, replies.size()) - 1);
      test::FakeReply answer = test::FakeReply::text(reply.status, reply.body, "application/json");
      answer.delay = reply.delay;
      return answer;
    });
  }
  // The requests since the last program().
  std::size_t request_count() const { return http_.requests().size() - offset_; }
  std::string url() const { return http_.url("/json/?fields=status,lat,lon,as,city,country"); }

 private:
  test::FakeHttpServer http_;
  std::size_t offset_ = 0;  // requests before the last program()
};

class IpLocationTest : public testing::Test {
 protected:
  struct Outcome {
    std::optional<PeerInfo> info;
    std::string out;
    std::string err;
  };

  Outcome lookup(std::string url, std::chrono::milliseconds timeout = 2s) {
    IpLocationOptions options;
    options.url = std::move(url);
    options.request_timeout = timeout;
    // Keeps the wait before the second attempt negligible.
    options.pause = 1ms;
    // Both captures must start before the lookup runs and be collected after it, or its lines
    // would be missed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.info = runtime_.block_on(lookup_public_ip_location(options));
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
  }

  platform::runtime::Runtime runtime_{2};
  GeoService geo_;
};

TEST_F(IpLocationTest, SuccessReplies) {
  geo_.program({{200, R"({"status":"success","lat":52.52,"lon":13.4,"as":"AS3320 Deutsche Telekom AG",)"
                      R"("city":"Berlin","country":"Germany","query":"x"})"}});
  auto full = lookup(geo_.url());
  ASSERT_TRUE(full.info);
  EXPECT_EQ(*full.info, (PeerInfo{52.52, 13.4, "AS3320 Deutsche Telekom AG", "Berlin", "Germany"}));
  EXPECT_EQ(full.out, "🌍 Peer location: Berlin, Germany (AS3320 Deutsche Telekom AG)\n");
  EXPECT_EQ(full.err, "");
  EXPECT_EQ(geo_.request_count(), 1u);

  // Whole numbers are accepted as coordinates. A null city and an absent country both become
  // nullopt and print as "?".
  geo_.program({{200, R"({"status":"success","lat":52,"lon":-1,"as":"AS1 X","city":null})"}});
  auto bare = lookup(geo_.url());
  ASSERT_TRUE(bare.info);
  EXPECT_EQ(*bare.info, (PeerInfo{52.0, -1.0, "AS1 X", std::nullopt, std::nullopt}));
  EXPECT_EQ(bare.out, "🌍 Peer location: ?, ? (AS1 X)\n");

  // A failed first attempt is followed by a second one.
  geo_.program({{503, "busy"}, {200, R"({"status":"success","lat":1,"lon":2,"as":"AS2 Y"})"}});
  auto second = lookup(geo_.url());
  ASSERT_TRUE(second.info);
  EXPECT_EQ(geo_.request_count(), 2u);
  EXPECT_EQ(second.err, "");
}

TEST_F(IpLocationTest, RepliesThatFailSilently) {
  for (std::string body :
       {std::string(R"({"status":"fail","message":"private range"})"),
        std::string(R"({"status":"Success","lat":1,"lon":2,"as":"AS1"})"),
        std::string(R"({"status":"success","lat":"1","lon":2,"as":"AS1"})"), std::string("not json")}) {
    // The single reply repeats, so the second attempt fails in the same way and the count reaches
    // 2.
    geo_.program({{200, body}});
    auto outcome = lookup(geo_.url());
    EXPECT_FALSE(outcome.info) << body;
    EXPECT_EQ(geo_.request_count(), 2u) << body;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  geo_.program({{500, "{}"}});
  EXPECT_FALSE(lookup(geo_.url()).info);
  EXPECT_EQ(geo_.request_count(), 2u);
}

TEST_F(IpLocationTest, TransportFailuresPrintOneLineEach) {
  // An address used unchanged, even when empty.
  auto empty = lookup("");
  EXPECT_FALSE(empty.info);
  EXPECT_TRUE(empty.err.starts_with("⚠️ Geo lookup failed (retrying): ")) << empty.err;
  EXPECT_NE(empty.err.find("\n⚠️ Geo lookup failed: "), std::string::npos) << empty.err;
  EXPECT_EQ(std::count(empty.err.begin(), empty.err.end(), '\n'), 2);

  // A service that answers only after the time-out.
  geo_.program({{200, R"({"status":"success","lat":1,"lon":2,"as":"AS1"})", 10s}});
  // Each attempt gives up after 200 ms against a 10 s delay, so both time out in roughly 401 ms,
  // pause included.
  auto slow = lookup(geo_.url(), 200ms);
  EXPECT_FALSE(slow.info);
  EXPECT_EQ(std::count(slow.err.begin(), slow.err.end(), '\n'), 2) << slow.err;
  EXPECT_NE(slow.err.find("timeout"), std::string::npos) << slow.err;
}

TEST(IpLocationOptions, AddressFromTheEnvironment) {
  {
    // Unsets the variable so that the defaults show whatever the caller's environment holds; the
    // block ends this override before the next one begins.
    test::ScopedEnv env("ZURERA_GEO_LOOKUP_URL", std::nullopt);
    const auto options = ip_location_options_from_env();
    EXPECT_EQ(options.url, "http://ip-api.com/json/?fields=status,lat,lon,as,city,country");
    EXPECT_EQ(options.request_timeout, 8s);
    EXPECT_EQ(options.pause, 1s);
  }
  test::ScopedEnv env("ZURERA_GEO_LOOKUP_URL", " http://geo.test/x ");
  // The surrounding spaces survive: the value is taken without trimming.
  EXPECT_EQ(ip_location_options_from_env().url, " http://geo.test/x ");
}

}  // namespace
}  // namespace zurera
