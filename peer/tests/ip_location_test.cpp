/*
 * Runs the public address lookup against a small HTTP server on the loopback address and checks
 * the record it returns, the text it prints and the number of requests it makes. A test first
 * programs the replies, then calls the fixture's lookup, which blocks until the coroutine ends and
 * captures stdout and stderr meanwhile. The server answers on the runtime's threads while the test
 * thread programs and counts, so both sides share their state under a mutex. Replies must be
 * programmed before a lookup reaches the server, because an empty list has nothing to answer with.
 */
#include "ip_location.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"
#include "scoped_env.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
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

  explicit GeoService(boost::asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    http::Router router;
    // The handler holds its own reference to the state, so a request still waiting out its delay
    // doesn't depend on the GeoService object.
    auto state = state_;
    router.get("/json/", [state](http::Request& request) -> boost::asio::awaitable<http::Response> {
      // The reply is copied and the lock released before any co_await: the coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      Reply reply;
      {
        std::lock_guard lock(state->mutex);
        state->targets.push_back(request.target);
        // The current request is already in targets, so the count starts at 1. With two replies,
        // requests 1, 2 and 3 take indexes 0, 1 and 1. With no replies the subtraction wraps
        // around and at() throws.
        reply = state->replies.at(std::min(state->targets.size(), state->replies.size()) - 1);
      }
      if (reply.delay.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return http::Response::text(reply.status, reply.body, http::kApplicationJson);
    });
    // Port 0 lets the system pick a free port, which url() reads back, so parallel runs don't
    // collide.
    server_.emplace(http::Server::start(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, std::move(router))
                        .value());
  }

  void program(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->replies = std::move(replies);
    // Clearing the targets restarts the request count and also the position in the reply list.
    state_->targets.clear();
  }
  std::size_t request_count() {
    std::lock_guard lock(state_->mutex);
    return state_->targets.size();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/json/?fields=status,lat,lon,as,city,country";
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Reply> replies;
    std::vector<std::string> targets;
  };
  // Declared before the server, so it is destroyed after it.
  std::shared_ptr<State> state_;
  std::optional<http::Server> server_;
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
    // Shortens the wait between the two attempts, which is 1 s by default.
    options.pause = 1ms;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.info = runtime_.block_on(lookup_public_ip_location(options));
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
  }

  // Must stay before geo_, which takes its executor when constructed and has to be destroyed while
  // the runtime still exists.
  platform::runtime::Runtime runtime_{2};
  GeoService geo_{runtime_.executor()};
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

  // Whole numbers are accepted as coordinates. A null city and an absent country both give nullopt
  // and print as "?".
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
  // An HTTP error status is retried without a message; only transport failures print.
  EXPECT_EQ(second.err, "");
}

TEST_F(IpLocationTest, RepliesThatFailSilently) {
  // In turn: a refusal by the service, a status in the wrong case, a latitude given as a string,
  // and text that isn't JSON.
  for (std::string body : {std::string(R"({"status":"fail","message":"private range"})"),
                           std::string(R"({"status":"Success","lat":1,"lon":2,"as":"AS1"})"),
                           std::string(R"({"status":"success","lat":"1","lon":2,"as":"AS1"})"),
                           std::string("not json")}) {
    geo_.program({{200, body}});
    auto outcome = lookup(geo_.url());
    EXPECT_FALSE(outcome.info) << body;
    // An unusable body is retried once, just like a failed request, and then the lookup gives up.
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
  // One line per attempt: the first says "(retrying)", the last doesn't.
  EXPECT_EQ(std::count(empty.err.begin(), empty.err.end(), '\n'), 2);

  // A service that answers only after the time-out.
  geo_.program({{200, R"({"status":"success","lat":1,"lon":2,"as":"AS1"})", 10s}});
  // The reply takes 10 s against a limit of 200 ms, so both attempts time out and each prints its
  // line.
  auto slow = lookup(geo_.url(), 200ms);
  EXPECT_FALSE(slow.info);
  EXPECT_EQ(std::count(slow.err.begin(), slow.err.end(), '\n'), 2) << slow.err;
  EXPECT_NE(slow.err.find("timeout"), std::string::npos) << slow.err;
}

TEST(IpLocationOptions, AddressFromTheEnvironment) {
  {
    // Unsets the variable for this block, so a value on the machine running the test can't hide
    // the defaults. The block ends before the next ScopedEnv changes the same variable.
    test::ScopedEnv env("ZURERA_GEO_LOOKUP_URL", std::nullopt);
    const auto options = ip_location_options_from_env();
    EXPECT_EQ(options.url, "http://ip-api.com/json/?fields=status,lat,lon,as,city,country");
    EXPECT_EQ(options.request_timeout, 8s);
    EXPECT_EQ(options.pause, 1s);
  }
  test::ScopedEnv env("ZURERA_GEO_LOOKUP_URL", " http://geo.test/x ");
  // The blanks stay: the variable's text is used as it stands, without trimming.
  EXPECT_EQ(ip_location_options_from_env().url, " http://geo.test/x ");
}

}  // namespace
}  // namespace zurera
