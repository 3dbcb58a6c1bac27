// Remote inference in a swarm under sustained load, on 127.0.0.1: many
// streamed requests at once from the consumer's proxy to the provider, round
// after round for ZURERA_STRESS_SECONDS (a short default for CI;
// scripts/reliability runs it for minutes), and a provider that vanishes with
// requests in flight. Figures go out on lines that start with "[figures]".
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "peer/tests/support/memory_trace.hpp"
#include "peer/tests/swarm/swarm_proxy_fixture.hpp"

namespace zurera::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Streams at once through the one provider. The connection to it admits 100
// request-response exchanges in flight (both directions together) and every
// streamed reply takes some for its pieces; each side keeps to its half and
// queues the rest, so many more streams than that wait their turn, none fails.
int streams() {
  const char* set = std::getenv("ZURERA_STRESS_SWARM_STREAMS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : 48;
}

std::chrono::seconds load_time() {
  const char* set = std::getenv("ZURERA_STRESS_SECONDS");
  const long seconds = set ? std::atol(set) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

std::string words() {
  std::string text;
  for (int i = 0; i < 16; ++i) text += (i ? " w" : "w") + std::to_string(100 + i).substr(1);
  return text;
}

// Empty when the reply carries the fake's events each once and in order,
// its usage and one end marker.
std::string reply_fault(const CollectedReply& got) {
  if (got.error) return "error: " + *got.error;
  if (got.timed_out) return "timed out";
  std::string text;
  int done = 0;
  bool usage = false;
  for (const auto& line : got.chunks) {
    if (line.starts_with("data: [DONE]")) {
      ++done;
    } else if (line.starts_with("data: {")) {
      const json event = json::parse(line.substr(6));
      if (done > 0) return "an event after the end marker";
      usage = usage || event.contains("usage");
      if (!event["choices"].empty()) text += event["choices"][0]["delta"].value("content", "");
    }
  }
  if (text != words()) return "words \"" + text + "\"";
  if (done != 1) return std::to_string(done) + " end markers";
  return usage ? "" : "no usage";
}

long rows(const Core& core) {
  auto txn = core.db.store().begin_read();
  if (!txn) return -1;
  auto count = txn->count("2_1_req_id");
  return count ? static_cast<long>(*count) : -1;
}

struct Tally {
  std::atomic<long> answered = 0;
  std::atomic<long> failed = 0;
  std::mutex mutex;
  std::string first_failure;
};

using SwarmUnderLoad = SwarmProxyCores;

// Every request streams the whole reply, each event once; each side keeps one
// record per request; the process's memory stays flat.
TEST_F(SwarmUnderLoad, StreamsThroughTheProviderHoldWithOneRecordEachSideAndFlatMemory) {
  llm.set_reply_text(words());
  const auto deadline = Clock::now() + load_time();
  Tally tally;
  std::vector<std::future<void>> clients;
  for (int i = 0; i < streams(); ++i) {
    auto client = [](std::shared_ptr<ProxyCommandChannel> channel, Clock::time_point deadline,
                     Tally& tally) -> asio::awaitable<void> {
      while (Clock::now() < deadline) {
        nlohmann::json body = chat_body(true);
        std::string path = "/v1/chat/completions";
        const CollectedReply got = co_await collect(channel, std::move(body), std::move(path));
        std::string fault = reply_fault(got);
        if (fault.empty()) {
          ++tally.answered;
          continue;
        }
        ++tally.failed;
        std::lock_guard lock(tally.mutex);
        if (tally.first_failure.empty()) tally.first_failure = std::move(fault);
      }
    };
    clients.push_back(
        asio::co_spawn(runtime_.executor(), client(consumer_commands, deadline, tally), asio::use_future));
  }
  MemoryTrace memory;
  while (Clock::now() < deadline) {
    memory.sample(::getpid());
    std::this_thread::sleep_for(1s);
  }
  for (auto& client : clients) ASSERT_EQ(client.wait_for(60s), std::future_status::ready);

  EXPECT_EQ(tally.failed.load(), 0) << tally.first_failure;
  EXPECT_GT(tally.answered.load(), streams());
  const long answered = tally.answered.load();
  EXPECT_TRUE(eventually([&] { return rows(provider()) >= answered && rows(consumer()) >= answered; }, 60s));
  EXPECT_EQ(rows(provider()), answered);
  EXPECT_EQ(rows(consumer()), answered);
  EXPECT_TRUE(memory.flat(24 * 1024)) << memory.text();
  std::printf(
      "[figures] swarm: %d concurrent streams through the provider for %ld s: %ld whole replies, 0 lost "
      "or doubled events; %ld records on each side; RSS of both cores and the fakes %s\n",
      streams(), static_cast<long>(load_time().count()), answered, answered, memory.text().c_str());
}

// The provider's node goes away while requests wait for their replies: each
// ends with an error within the silence bound, none waits on.
TEST_F(SwarmUnderLoad, AProviderThatVanishesMidReplyEndsEveryRequestInFlightWithAnError) {
  FakeReply silent = FakeReply::chunked(200, "text/event-stream", {FakePiece{"data: one\n"}});
  silent.hang = true;
  llm.fail_path("/v1/chat/completions", silent);
  constexpr std::size_t kInFlight = 32;
  std::vector<std::future<CollectedReply>> pending;
  for (std::size_t i = 0; i < kInFlight; ++i) {
    pending.push_back(asio::co_spawn(runtime_.executor(),
                                     collect(consumer_commands, chat_body(true), "/v1/chat/completions"),
                                     asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return llm.http().replies_in_flight() == kInFlight; }));
  const auto vanished = Clock::now();
  runtime_.block_on(stop(tasks_.at(0)));  // the provider's node
  for (auto& reply : pending) {
    ASSERT_EQ(reply.wait_for(kSilentReplyBound + 10s), std::future_status::ready);
    const CollectedReply got = reply.get();
    EXPECT_TRUE(got.error.has_value()) << got.text();
    EXPECT_FALSE(got.timed_out);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - vanished);
  EXPECT_LE(took, kSilentReplyBound + 1s);
  std::printf(
      "[figures] swarm: provider vanished with %zu replies in flight: every one ended with an error "
      "after %lld ms (bound %lld ms)\n",
      kInFlight, static_cast<long long>(took.count()),
      static_cast<long long>(std::chrono::milliseconds(kSilentReplyBound).count()));
}

}  // namespace
}  // namespace zurera::test
