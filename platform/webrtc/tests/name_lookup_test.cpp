// The lookups of STUN and TURN server names that the connections of a
// process share, over a resolver of the test's that counts its calls and
// holds them until the test lets them answer.
#include "platform/webrtc/detail/name_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "platform/runtime/spawn.hpp"

namespace zurera::platform::webrtc::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto kAddress = asio::ip::make_address("192.0.2.7");

// A resolver whose calls wait until they are let go (one by one or all),
// each then answering what the test set for its turn.
class HeldResolver {
 public:
  // The answer of the n-th call (from 0); calls past the list take the last.
  explicit HeldResolver(std::vector<NameAnswer> answers) : answers_(std::move(answers)) {}

  NameAnswer resolve(const std::string&) {
    std::unique_lock lock(mutex_);
    const std::size_t turn = calls_++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_go_ || released_.contains(turn); });
    return answers_[std::min(turn, answers_.size() - 1)];
  }
  // Lets the n-th call answer (from 0), or all of them.
  void let_go(std::size_t turn) {
    std::lock_guard lock(mutex_);
    released_.insert(turn);
    changed_.notify_all();
  }
  void let_all_go() {
    std::lock_guard lock(mutex_);
    all_go_ = true;
    changed_.notify_all();
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::vector<NameAnswer> answers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::set<std::size_t> released_;
  bool all_go_ = false;
};

NameAnswer found() {
  return NameAnswer{{kAddress}, true};
}

class NameLookupTest : public ::testing::Test {
 protected:
  // The resolver's calls wait for nothing on their own: every test lets them all go at its end.
  void TearDown() override {
    if (resolver_) resolver_->let_all_go();
  }

  NameLookups make(std::vector<NameAnswer> answers, NameLookupSettings settings) {
    resolver_ = std::make_shared<HeldResolver>(std::move(answers));
    return NameLookups([held = resolver_](const std::string& host) { return held->resolve(host); }, settings);
  }

  // Starts a lookup whose outcome lands in `out` (set once it ends).
  void start(NameLookups& lookups, std::string host, Clock::duration bound,
             std::optional<std::optional<NameAnswer>>& out) {
    auto task = [](NameLookups& lookups, asio::any_io_executor executor, std::string host,
                   Clock::time_point deadline,
                   std::optional<std::optional<NameAnswer>>* out) -> asio::awaitable<void> {
      *out = co_await lookups.look_up(executor, std::move(host), deadline);
    };
    runtime::spawn(io_, "lookup",
                   task(lookups, io_.get_executor(), std::move(host), Clock::now() + bound, &out));
  }

  bool run_until(const std::function<bool()>& done) {
    const auto end = Clock::now() + 30s;
    while (!done() && Clock::now() < end) {
      io_.restart();
      io_.run_for(10ms);
    }
    return done();
  }

  asio::io_context io_;
  std::shared_ptr<HeldResolver> resolver_;
};

// A burst of connections probing one server makes one query, and so does the
// connection that comes while its answer is remembered; after that the name
// is looked up again.
TEST_F(NameLookupTest, ConnectionsAskingAtOnceOrSoonAfterShareOneLookup) {
  for (const auto memory : {std::chrono::milliseconds(1h), std::chrono::milliseconds(0)}) {
    auto lookups = make({found()}, NameLookupSettings{10s, memory, 4});
    std::vector<std::optional<std::optional<NameAnswer>>> burst(8);
    for (auto& out : burst) start(lookups, "stun.example.org", 30s, out);
    ASSERT_TRUE(run_until([&] { return resolver_->calls() == 1; }));
    io_.restart();
    io_.poll();  // every connection of the burst waits
    resolver_->let_go(0);
    ASSERT_TRUE(run_until([&] { return std::ranges::all_of(burst, [](auto& o) { return o.has_value(); }); }));
    for (const auto& out : burst) {
      ASSERT_TRUE(out->has_value());
      EXPECT_EQ((*out)->addresses, std::vector{kAddress});
    }
    EXPECT_EQ(resolver_->calls(), 1u) << "memory " << memory.count() << " ms";

    resolver_->let_all_go();
    std::optional<std::optional<NameAnswer>> later;
    start(lookups, "stun.example.org", 30s, later);
    ASSERT_TRUE(run_until([&] { return later.has_value(); }));
    ASSERT_TRUE(later->has_value());
    EXPECT_EQ((*later)->addresses, std::vector{kAddress});
    EXPECT_EQ(resolver_->calls(), memory.count() > 0 ? 1u : 2u) << "memory " << memory.count() << " ms";
  }
}

// A query the network lost leaves its lookup waiting for seconds: another
// lookup beside it answers the connection long before its bound.
TEST_F(NameLookupTest, ALookupThatStaysSilentIsAskedOnceMoreBesideIt) {
  auto lookups = make({found()}, NameLookupSettings{20ms, 1h, 4});
  std::optional<std::optional<NameAnswer>> out;
  start(lookups, "stun.example.org", 60s, out);
  // A busy machine may start a third or fourth before this looks.
  ASSERT_TRUE(run_until([&] { return resolver_->calls() >= 2; }));
  resolver_->let_go(1);  // the first stays silent
  ASSERT_TRUE(run_until([&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value()) << "no answer within the bound";
  EXPECT_EQ((*out)->addresses, std::vector{kAddress});
}

// A resolver that answers nothing gets a bounded few lookups at once, however
// often the waiting connections wake; the connections end at their bound.
TEST_F(NameLookupTest, LookupsOfOneNameAtOnceAreBounded) {
  auto lookups = make({found()}, NameLookupSettings{1ms, 1h, 3});
  std::vector<std::optional<std::optional<NameAnswer>>> waiting(5);
  for (auto& out : waiting) start(lookups, "stun.example.org", 1s, out);
  ASSERT_TRUE(run_until([&] { return std::ranges::all_of(waiting, [](auto& o) { return o.has_value(); }); }));
  for (const auto& out : waiting) EXPECT_FALSE(out->has_value());
  EXPECT_EQ(resolver_->calls(), 3u);
}

// "No such name" is the name's answer and is remembered; a resolver that
// could not ask its servers answers the connections waiting then, and the
// next connection asks again.
TEST_F(NameLookupTest, OnlyALastingAnswerServesTheConnectionsAfter) {
  struct Case {
    NameAnswer first;
    std::size_t calls_for_two;
  };
  const std::vector<Case> cases = {
      {NameAnswer{{}, true}, 1},
      {NameAnswer{{}, false}, 2},
  };
  for (const auto& c : cases) {
    auto lookups = make({c.first, found()}, NameLookupSettings{10s, 1h, 4});
    resolver_->let_all_go();
    std::optional<std::optional<NameAnswer>> first;
    start(lookups, "stun.example.org", 30s, first);
    ASSERT_TRUE(run_until([&] { return first.has_value(); }));
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->addresses.empty());
    std::optional<std::optional<NameAnswer>> second;
    start(lookups, "stun.example.org", 30s, second);
    ASSERT_TRUE(run_until([&] { return second.has_value(); }));
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(resolver_->calls(), c.calls_for_two) << "lasting " << c.first.lasting;
    EXPECT_EQ((*second)->addresses.empty(), c.calls_for_two == 1) << "lasting " << c.first.lasting;
  }
}

// Names of different servers never wait for each other, and an address
// literal needs no lookup at all.
TEST_F(NameLookupTest, OneNameNeverWaitsForAnother) {
  auto lookups = make({NameAnswer{{}, false}, found()}, NameLookupSettings{10s, 1h, 4});
  std::optional<std::optional<NameAnswer>> stuck;
  start(lookups, "slow.example.org", 60s, stuck);
  ASSERT_TRUE(run_until([&] { return resolver_->calls() == 1; }));
  std::optional<std::optional<NameAnswer>> other;
  start(lookups, "turn.example.org", 60s, other);
  ASSERT_TRUE(run_until([&] { return resolver_->calls() == 2; }));
  resolver_->let_go(1);  // the second name's lookup answers; the first's stays silent
  std::optional<std::optional<NameAnswer>> literal;
  start(lookups, "2001:db8::1", 60s, literal);
  ASSERT_TRUE(run_until([&] { return other.has_value() && literal.has_value(); }));
  EXPECT_FALSE(stuck.has_value());
  ASSERT_TRUE(other->has_value());
  EXPECT_EQ((*other)->addresses, std::vector{kAddress});
  ASSERT_TRUE(literal->has_value());
  EXPECT_EQ((*literal)->addresses, std::vector{asio::ip::make_address("2001:db8::1")});
  EXPECT_EQ(resolver_->calls(), 2u);
  resolver_->let_all_go();
  ASSERT_TRUE(run_until([&] { return stuck.has_value(); }));
}

}  // namespace
}  // namespace zurera::platform::webrtc::detail
