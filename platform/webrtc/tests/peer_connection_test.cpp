// Two webrtcbin peer connections in one process on loopback, negotiated with
// complete session descriptions as the lobby carries them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/peer_connection.hpp"

namespace zurera::platform::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Messages a side received, in order, and what its channel reported.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::vector<std::string> received;
  bool open = false;
  bool in_handler = false;
  bool overlapped = false;  // a message was handed over while the previous one was still handled
  std::optional<std::string> closed;
};

asio::awaitable<void> record(Side* side, Message message) {
  if (side->in_handler) side->overlapped = true;
  side->in_handler = true;
  // The handler yields once: the next message must still wait for it.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  side->received.push_back(std::move(message.data));
  side->in_handler = false;
}

DataChannel::Handlers recording(Side& side, Heartbeat heartbeat = {}) {
  DataChannel::Handlers handlers;
  handlers.on_open = [&side] { side.open = true; };
  handlers.on_message = [&side](Message message) { return record(&side, std::move(message)); };
  handlers.on_close = [&side](const std::string& reason) { side.closed = reason; };
  handlers.heartbeat = std::move(heartbeat);
  return handlers;
}

class LoopbackPair : public ::testing::Test {
 protected:
  // Runs the io_context until done() holds or the bound passes.
  template <typename Done>
  bool run_until(Done done, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_for(20ms);
    return done();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      out = std::move(value);
    });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }, 60s));
    return std::move(*out);
  }

  static asio::awaitable<Result<void>> negotiate(std::shared_ptr<PeerConnection> offerer,
                                                 std::shared_ptr<PeerConnection> answerer) {
    auto offer = co_await offerer->create_offer();
    if (!offer) co_return fail(offer.error());
    auto offer_set = co_await offerer->set_local_description(*offer);
    if (!offer_set) co_return offer_set;
    co_await offerer->gathering_complete();
    auto complete_offer = offerer->local_description();
    if (!complete_offer) co_return fail("no local offer");
    auto remote_set = co_await answerer->set_remote_description(*complete_offer);
    if (!remote_set) co_return remote_set;
    auto answer = co_await answerer->create_answer();
    if (!answer) co_return fail(answer.error());
    auto answer_set = co_await answerer->set_local_description(*answer);
    if (!answer_set) co_return answer_set;
    co_await answerer->gathering_complete();
    auto complete_answer = answerer->local_description();
    if (!complete_answer) co_return fail("no local answer");
    co_return co_await offerer->set_remote_description(*complete_answer);
  }

  // a offers with the channel "secure-chat"; b answers and receives it.
  void connect(Heartbeat a_heartbeat = {}, Heartbeat b_heartbeat = {}) {
    auto a_pc = PeerConnection::create(io_.get_executor(), {});
    auto b_pc = PeerConnection::create(io_.get_executor(), {});
    ASSERT_TRUE(a_pc) << a_pc.error();
    ASSERT_TRUE(b_pc) << b_pc.error();
    a_.pc = *a_pc;
    b_.pc = *b_pc;
    auto channel = a_.pc->create_data_channel("secure-chat");
    ASSERT_TRUE(channel) << channel.error();
    a_.channel = *channel;
    a_.channel->start(recording(a_, std::move(a_heartbeat)));
    b_.pc->on_data_channel([this, b_heartbeat](std::shared_ptr<DataChannel> remote) {
      b_.channel = std::move(remote);
      b_.channel->start(recording(b_, b_heartbeat));
    });
    auto negotiated = run(negotiate(a_.pc, b_.pc));
    ASSERT_TRUE(negotiated) << negotiated.error();
    ASSERT_TRUE(run_until([&] { return a_.open && b_.open; })) << "the channel did not open";
    EXPECT_EQ(b_.channel->label(), "secure-chat");
    EXPECT_EQ(a_.channel->ready_state(), ReadyState::open);
  }

  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      if (side->pc) run(close(side->pc));
    }
  }

  static asio::awaitable<bool> close(std::shared_ptr<PeerConnection> pc) {
    co_await pc->close();
    co_return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  Side a_;
  Side b_;
};

std::string numbered(std::size_t index, std::size_t size) {
  std::string text = std::to_string(index);
  text.insert(0, 8 - text.size(), '0');
  text.resize(size, static_cast<char>('a' + index % 26));
  return text;
}

asio::awaitable<Result<void>> send_numbered(std::shared_ptr<DataChannel> channel, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = numbered(i, size);
    auto sent = co_await channel->send(std::move(text));
    if (!sent) co_return sent;
  }
  co_return Result<void>();
}

TEST_F(LoopbackPair, ManyFullSizeMessagesBothWaysArriveInOrderOneAtATime) {
  connect();
  constexpr std::size_t kCount = 1000;
  std::optional<Result<void>> a_sent, b_sent;
  asio::co_spawn(io_, send_numbered(a_.channel, kCount, kMaxMessageBytes),
                 [&](std::exception_ptr, Result<void> r) { a_sent = r; });
  asio::co_spawn(io_, send_numbered(b_.channel, kCount, kMaxMessageBytes),
                 [&](std::exception_ptr, Result<void> r) { b_sent = r; });
  ASSERT_TRUE(run_until([&] { return a_.received.size() == kCount && b_.received.size() == kCount; }, 120s))
      << "a received " << a_.received.size() << ", b received " << b_.received.size();
  ASSERT_TRUE(a_sent && b_sent);
  EXPECT_TRUE(*a_sent) << a_sent->error();
  EXPECT_TRUE(*b_sent) << b_sent->error();
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(a_.received[i], numbered(i, kMaxMessageBytes)) << "a, message " << i;
    ASSERT_EQ(b_.received[i], numbered(i, kMaxMessageBytes)) << "b, message " << i;
  }
  EXPECT_FALSE(a_.overlapped);
  EXPECT_FALSE(b_.overlapped);
}

TEST_F(LoopbackPair, RefusesOversizeAndNulMessagesAndReportsTheRemoteClose) {
  connect();
  auto too_big = run(a_.channel->send(std::string(kMaxMessageBytes + 1, 'x')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "message is 8193 bytes (limit 8192)");
  auto nul = run(a_.channel->send(std::string("a\0b", 3)));
  EXPECT_FALSE(nul);
  auto full = run(a_.channel->send(std::string(kMaxMessageBytes, 'y')));
  EXPECT_TRUE(full) << full.error();
  ASSERT_TRUE(run_until([&] { return b_.received.size() == 1; }));
  EXPECT_EQ(b_.received[0], std::string(kMaxMessageBytes, 'y'));

  a_.channel->close();
  EXPECT_EQ(a_.closed, "closed");
  ASSERT_TRUE(run_until([&] { return b_.closed.has_value(); })) << "b did not see the close";
  auto after = run(b_.channel->send(std::string("late")));
  EXPECT_FALSE(after);
}

TEST_F(LoopbackPair, IdleChannelsStayOpenWhileBothSidesBeat) {
  const Heartbeat heartbeat{"ping", 100ms, 800ms};
  connect(heartbeat, heartbeat);
  // Several timeouts pass without any application message.
  run_until([] { return false; }, 3s);
  EXPECT_FALSE(a_.closed.has_value()) << *a_.closed;
  EXPECT_FALSE(b_.closed.has_value()) << *b_.closed;
  EXPECT_FALSE(b_.received.empty());  // the pings arrive as messages
}

TEST_F(LoopbackPair, ASilentPeerIsNoticedByTheHeartbeat) {
  connect(Heartbeat{"ping", 100ms, 800ms}, Heartbeat{});
  ASSERT_TRUE(run_until([&] { return a_.closed.has_value(); }, 20s)) << "the silent peer went unnoticed";
  EXPECT_NE(a_.closed->find("no message from the remote peer"), std::string::npos) << *a_.closed;
}

TEST_F(LoopbackPair, NegotiationErrorsComeBackAsResults) {
  auto pc = PeerConnection::create(io_.get_executor(), {});
  ASSERT_TRUE(pc) << pc.error();
  a_.pc = *pc;
  auto garbage = run(a_.pc->set_remote_description(SessionDescription{SdpType::answer, "not sdp"}));
  EXPECT_FALSE(garbage);
  auto early_answer = run(a_.pc->create_answer());
  EXPECT_FALSE(early_answer);  // no remote offer yet
  run(close(a_.pc));
  EXPECT_FALSE(a_.pc->create_data_channel("late"));
  EXPECT_EQ(a_.pc->connection_state(), ConnectionState::closed);
}

}  // namespace
}  // namespace zurera::platform::webrtc
