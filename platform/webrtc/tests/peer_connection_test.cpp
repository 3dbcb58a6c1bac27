// Two webrtcbin peer connections in one process on loopback.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/webrtc/tests/loopback_pair.hpp"

namespace zurera::platform::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::LoopbackPair;

class Loopback : public ::testing::Test {
 protected:
  void connect(Heartbeat a_heartbeat = {}, Heartbeat b_heartbeat = {}) {
    const std::string failed = pair_.connect("secure-chat", std::move(a_heartbeat), std::move(b_heartbeat));
    ASSERT_EQ(failed, "");
    EXPECT_EQ(b_.channel->label(), "secure-chat");
    EXPECT_EQ(a_.channel->ready_state(), ReadyState::open);
  }
  template <typename Done>
  bool run_until(Done done, std::chrono::seconds bound = 30s) {
    return pair_.run_until(done, bound);
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return pair_.run(std::move(task));
  }
  static asio::awaitable<bool> close(std::shared_ptr<PeerConnection> pc) {
    co_await pc->close();
    co_return true;
  }

  LoopbackPair pair_;
  asio::io_context& io_ = pair_.io;
  testing::Side& a_ = pair_.a;
  testing::Side& b_ = pair_.b;
};

void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

std::string numbered(std::size_t index, std::size_t size) {
  std::string text = std::to_string(index);
  text.insert(0, 8 - text.size(), '0');
  text.resize(size, static_cast<char>('a' + index % 26));
  return text;
}

asio::awaitable<Result<void>> send_numbered(std::shared_ptr<DataChannel> channel, std::size_t count,
                                            std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = numbered(i, size);
    auto sent = co_await channel->send(std::move(text));
    if (!sent) co_return sent;
  }
  co_return Result<void>();
}

// Where one side of a transfer stands, for a test that stopped waiting.
std::string transfer_state(const char* name, const testing::Side& side, std::size_t count,
                           const std::optional<Result<void>>& sent) {
  std::string text = std::string(name) + ": received " + std::to_string(side.received.size()) + " of " +
                     std::to_string(count) + "; its sends ";
  text += !sent ? "still going" : *sent ? "done" : "failed: " + sent->error();
  if (side.channel) {
    text += "; channel " + std::string(state_word(side.channel->ready_state())) + ", " +
            std::to_string(side.channel->buffered_amount()) + " bytes buffered";
  }
  if (side.closed) text += "; closed: " + *side.closed;
  return text + "\n";
}

// The connection address of each candidate line of a session description.
std::vector<std::string> candidate_addresses(const std::string& sdp) {
  std::vector<std::string> addresses;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("a=candidate:")) continue;
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, address;
    fields >> foundation >> component >> transport >> priority >> address;
    addresses.push_back(address);
  }
  return addresses;
}

// The pair's connections gather on the loopback address alone, so links that
// other programs add and take away meanwhile (a virtual network of an
// end-to-end scenario) never carry it.
TEST_F(Loopback, CandidatesAreOnTheLoopbackAddressAlone) {
  connect();
  for (const testing::Side* side : {&a_, &b_}) {
    const auto addresses =
        candidate_addresses(side->pc->local_description().value_or(SessionDescription{}).sdp);
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) EXPECT_EQ(address, "127.0.0.1");
  }
  ASSERT_TRUE(run(a_.channel->send("over loopback")));
  ASSERT_TRUE(run_until([&] { return b_.received.size() == 1; }));
}

TEST_F(Loopback, ManyFullSizeMessagesBothWaysArriveInOrderOneAtATime) {
  connect();
  constexpr std::size_t kCount = 1000;
  std::optional<Result<void>> a_sent, b_sent;
  asio::co_spawn(io_, send_numbered(a_.channel, kCount, kMaxMessageBytes),
                 [&](std::exception_ptr, Result<void> r) { a_sent = r; });
  asio::co_spawn(io_, send_numbered(b_.channel, kCount, kMaxMessageBytes),
                 [&](std::exception_ptr, Result<void> r) { b_sent = r; });
  // However slow the machine, messages keep arriving; a send that fails ends the wait.
  const auto arrived = [&] { return a_.received.size() == kCount && b_.received.size() == kCount; };
  const auto ended = [&] { return arrived() || (a_sent && !*a_sent) || (b_sent && !*b_sent); };
  const auto progress = [&] { return a_.received.size() + b_.received.size(); };
  pair_.run_while_progressing(ended, progress, kSendRoomBound);
  ASSERT_TRUE(arrived()) << "the transfer stopped (a send failed, or nothing arrived for "
                         << kSendRoomBound.count() << " s):\n"
                         << transfer_state("a", a_, kCount, a_sent)
                         << transfer_state("b", b_, kCount, b_sent);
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

TEST_F(Loopback, RefusesOversizeAndNulMessagesAndReportsTheRemoteClose) {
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

std::size_t count_of(const std::vector<std::string>& received, const std::string& text) {
  return static_cast<std::size_t>(std::count(received.begin(), received.end(), text));
}

// The most pings a heartbeat sends over `span`: one a tick at most, plus the
// ticks a late wake-up may crowd together.
std::size_t ping_bound(std::chrono::milliseconds span, std::chrono::milliseconds interval) {
  return static_cast<std::size_t>(span / interval) + 2;
}

TEST_F(Loopback, IdleChannelsStayOpenWhileBothSidesBeat) {
  const Heartbeat heartbeat{"ping", 100ms, 800ms, ""};
  connect(heartbeat, heartbeat);
  // Several timeouts pass without any application message.
  run_until([] { return false; }, 3s);
  EXPECT_FALSE(a_.closed.has_value()) << *a_.closed;
  EXPECT_FALSE(b_.closed.has_value()) << *b_.closed;
  // The pings arrive as messages, and no more than one a tick.
  const std::size_t a_pings = count_of(a_.received, "ping");
  const std::size_t b_pings = count_of(b_.received, "ping");
  std::cout << "idle session, 3 s at 100 ms a tick: a received " << a_pings << " pings, b " << b_pings
            << "\n";
  EXPECT_GT(b_pings, 0u);
  EXPECT_LE(a_pings, ping_bound(3s, 100ms));
  EXPECT_LE(b_pings, ping_bound(3s, 100ms));
}

// What a user's log shows of a connection: a line per change of its ICE
// component and of its state, and the candidate pair in use (so a channel
// that fell silent can be matched with the network link it ran over).
TEST_F(Loopback, TheTransportsStateChangesAndItsCandidatePairAreLogged) {
  PeerConnectionConfig config = testing::loopback_config();
  config.log_name = "session to loopback";
  auto lines_logged = std::make_shared<std::vector<std::string>>();
  config.log = [lines_logged](const std::string& line) { lines_logged->push_back(line); };
  const std::vector<std::string>& log = *lines_logged;
  ASSERT_EQ(pair_.connect("secure-chat", {}, {}, config), "");
  auto lines = [&](const std::string& start) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
  };
  // Each side says each of these; the pair's line may come a little after the channel opened.
  const std::vector<std::string> expected = {"WebRTC session to loopback: ICE component connecting",
                                             "WebRTC session to loopback: ICE component ready",
                                             "WebRTC session to loopback: connection state Connected",
                                             "WebRTC session to loopback: ICE candidate pair host "};
  run_until(
      [&] { return std::all_of(expected.begin(), expected.end(), [&](auto& l) { return lines(l) >= 2; }); });
  std::string all;
  for (const auto& line : log) all += line + "\n";
  for (const auto& line : expected)
    EXPECT_GE(lines(line), 2) << "each side logs \"" << line << "\"; the log:\n" << all;
  // No line per message.
  const std::size_t before = log.size();
  ASSERT_TRUE(run(send_numbered(a_.channel, 20, 100)));
  ASSERT_TRUE(run_until([&] { return b_.received.size() == 20; }));
  EXPECT_LT(log.size() - before, 20u) << all;
}

TEST_F(Loopback, ASilentPeerIsNoticedByTheHeartbeat) {
  connect(Heartbeat{"ping", 100ms, 800ms, ""}, Heartbeat{});
  ASSERT_TRUE(run_until([&] { return a_.closed.has_value(); }, 20s)) << "the silent peer went unnoticed";
  EXPECT_NE(a_.closed->find("no message from the remote peer"), std::string::npos) << *a_.closed;
}

// A machine that gives both ends no CPU for a while (a busy host, a paused
// VM) is no peer gone: each end hears nothing, but only because neither ran.
// Once they run again they hear each other and the channel stays.
TEST_F(Loopback, ChannelsOutliveAStallOfBothEnds) {
  const Heartbeat heartbeat{"ping", 100ms, 800ms, ""};
  connect(heartbeat, heartbeat);
  run_until([] { return false; }, 1s);  // beating
  // Both ends share this thread: holding it holds them both, past the time-out.
  bool stalled = false;
  asio::post(io_, [&stalled] {
    std::this_thread::sleep_for(3 * 800ms);
    stalled = true;
  });
  ASSERT_TRUE(run_until([&] { return stalled; }));
  run_until([] { return false; }, 2s);  // running again, for several intervals
  EXPECT_FALSE(a_.closed.has_value()) << *a_.closed;
  EXPECT_FALSE(b_.closed.has_value()) << *b_.closed;
  const std::size_t before = b_.received.size();
  auto sent = run(a_.channel->send("after the stall"));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(run_until([&] {
    return std::find(b_.received.begin() + before, b_.received.end(), "after the stall") != b_.received.end();
  })) << "the message sent after the stall did not arrive";
}

asio::awaitable<void> store_probe(std::shared_ptr<DataChannel> channel, std::chrono::milliseconds bound,
                                  std::optional<bool>* heard) {
  *heard = co_await channel->probe(bound);
}

// Sends a frame every 100 ms for `span`; false when a send failed.
asio::awaitable<bool> keep_sending(std::shared_ptr<DataChannel> channel, std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    auto sent = co_await channel->send(std::string(512, 'x'));
    if (!sent) co_return false;
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A remote that takes in every frame this end sends but says nothing back (no
// ping of its own, no answer) is not heard: this end's transport takes frames
// in whether or not anyone is still there. The channel closes after the
// time-out while this end goes on sending.
TEST_F(Loopback, APeerThatOnlyTakesInWhatThisEndSendsIsNotHeard) {
  connect(Heartbeat{"ping", 100ms, 800ms, ""}, Heartbeat{});
  const auto started = std::chrono::steady_clock::now();
  std::optional<bool> sending;
  asio::co_spawn(io_, keep_sending(a_.channel, 10s), [&](std::exception_ptr error, bool done) {
    rethrow(error);
    sending = done;
  });
  ASSERT_TRUE(run_until([&] { return a_.closed.has_value(); }, 20s)) << "the silent peer went unnoticed";
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "a silent peer taking in this end's frames: closed after " << after.count() << " ms\n";
  EXPECT_LT(after, 5s) << "closed only once this end stopped sending";
  EXPECT_FALSE(sending.has_value() && *sending) << "the channel stayed open while this end sent";
  EXPECT_NE(a_.closed->find("no message from the remote peer"), std::string::npos) << *a_.closed;
  run_until([&] { return sending.has_value(); });
}

// A remote that sends nothing of its own but answers every ping (as any
// peer's data-channel service does) is heard through its answers while this
// end streams to it, for several time-outs.
TEST_F(Loopback, APeerThatAnswersPingsIsHeardWhileThisEndStreams) {
  b_.answers.emplace("ping", "pong");
  connect(Heartbeat{"ping", 100ms, 800ms, ""}, Heartbeat{});
  EXPECT_TRUE(run(keep_sending(a_.channel, 3s)));
  EXPECT_FALSE(a_.closed.has_value()) << *a_.closed;
  EXPECT_FALSE(b_.closed.has_value()) << *b_.closed;
  EXPECT_GT(count_of(a_.received, "pong"), 0u);
}

// A live peer far behind on its messages (its handler takes 20 ms each, and
// this end sent it hundreds at once) answers this end's pings only once it
// reaches them, but its own heartbeat speaks meanwhile: neither end closes,
// the peer gets every message, and each side pings at most once a tick.
TEST_F(Loopback, APeerBehindOnItsMessagesIsStillHeard) {
  // A time-out longer than the others' here: both ends share one process,
  // and on a loaded machine one end's threads alone may wait for a core.
  const Heartbeat heartbeat{"ping", 100ms, 1500ms, ""};
  b_.answers.emplace("ping", "pong");
  b_.handling = 20ms;
  connect(heartbeat, heartbeat);
  // 6 s of the peer's handling, several time-outs, in few enough messages
  // that moving them costs little (under ThreadSanitizer too).
  constexpr std::size_t kCount = 300;
  const auto started = std::chrono::steady_clock::now();
  std::optional<Result<void>> sent;
  asio::co_spawn(io_, send_numbered(a_.channel, kCount, 4096), [&](std::exception_ptr error, Result<void> r) {
    rethrow(error);
    sent = r;
  });
  const auto taken = [&] {
    return static_cast<std::size_t>(std::count_if(b_.received.begin(), b_.received.end(),
                                                  [](const std::string& m) { return m.size() == 4096; }));
  };
  const auto ended = [&] { return taken() == kCount || a_.closed || b_.closed; };
  pair_.run_while_progressing(ended, taken, 10s);
  const auto span =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_FALSE(a_.closed.has_value()) << *a_.closed;
  EXPECT_FALSE(b_.closed.has_value()) << *b_.closed;
  EXPECT_EQ(taken(), kCount);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent) << sent->error();
  const std::size_t a_pings = count_of(a_.received, "ping");
  const std::size_t b_pings = count_of(b_.received, "ping");
  std::cout << "busy session, " << span.count() << " ms at 100 ms a tick: a received " << a_pings
            << " pings, b " << b_pings << "\n";
  EXPECT_LE(a_pings, ping_bound(span, 100ms));
  EXPECT_LE(b_pings, ping_bound(span, 100ms));
}

TEST_F(Loopback, APeerThatVanishesWithoutClosingIsNoticedByTheHeartbeat) {
  const Heartbeat heartbeat{"ping", 100ms, 800ms, ""};
  connect(heartbeat, heartbeat);
  // b's process "dies": its pipeline stops without closing the channel.
  b_.channel.reset();
  b_.pc.reset();
  ASSERT_TRUE(run_until([&] { return a_.closed.has_value(); }, 20s)) << "the vanished peer went unnoticed";
  EXPECT_NE(a_.closed->find("no message from the remote peer"), std::string::npos) << *a_.closed;
}

// A probe asks whether the remote end is still there, far sooner than the
// heartbeat's time-out: a live peer is heard (any message of it counts, here
// its own heartbeat), a vanished one is not, and the probe closes nothing.
TEST_F(Loopback, AProbeHearsALivePeerAndNotAVanishedOne) {
  connect(Heartbeat{"ping", 10s, 60s, ""}, Heartbeat{"ping", 100ms, 60s, ""});
  EXPECT_TRUE(run(a_.channel->probe(2s)));
  // b's process "dies": its pipeline stops without closing the channel.
  b_.channel.reset();
  b_.pc.reset();
  run_until([] { return false; }, 1s);  // what b sent before is in
  EXPECT_FALSE(run(a_.channel->probe(300ms)));
  EXPECT_FALSE(a_.closed.has_value()) << *a_.closed;
  EXPECT_EQ(a_.channel->ready_state(), ReadyState::open);
  a_.channel->close();
  EXPECT_FALSE(run(a_.channel->probe(2s)));  // a closed channel answers nothing
}

// A probe counts only the time this end runs: held up longer than the bound
// (both ends share this thread), it still hears the peer that speaks as soon
// as it runs again. The peer's message then crosses webrtcbin's threads, which
// a loaded machine may keep waiting for a core: the bound leaves it most of
// 1.5 s, and the stall alone is longer.
TEST_F(Loopback, AProbeDoesNotCountAStallOfThisEnd) {
  connect(Heartbeat{"ping", 10s, 60s, ""}, Heartbeat{});
  std::optional<bool> heard;
  asio::co_spawn(io_, store_probe(a_.channel, 1500ms, &heard), rethrow);
  asio::post(io_, [] { std::this_thread::sleep_for(2s); });
  asio::co_spawn(io_, b_.channel->send("after the stall"), [](std::exception_ptr error, Result<void>) {
    if (error) std::rethrow_exception(error);
  });
  ASSERT_TRUE(run_until([&] { return heard.has_value(); }));
  EXPECT_TRUE(*heard);
}

// A channel whose heartbeat has an answer answers pings where they arrive:
// a peer whose handler is seconds behind on its messages (each takes 1 s,
// and it was sent several) is heard by a probe at once, and the pings never
// reach its handler. (Answered by the handler, the probe's ping waited behind
// every message sent before it.)
TEST_F(Loopback, AChannelAnswersPingsAsTheyArriveWhateverItsHandlerIsDoing) {
  b_.handling = 1s;
  connect(Heartbeat{"ping", 10s, 60s, ""}, Heartbeat{"ping", 10s, 60s, "pong"});
  ASSERT_TRUE(run(send_numbered(a_.channel, 5, 100)));
  ASSERT_TRUE(run_until([&] { return !b_.received.empty(); }));
  std::optional<bool> heard;
  asio::co_spawn(io_, store_probe(a_.channel, 500ms, &heard), rethrow);
  ASSERT_TRUE(run_until([&] { return heard.has_value(); }));
  EXPECT_TRUE(*heard);
  EXPECT_EQ(count_of(a_.received, "pong"), 1u);
  ASSERT_TRUE(run_until([&] { return b_.received.size() == 5; }, 20s));
  EXPECT_EQ(count_of(b_.received, "ping"), 0u);
}

// A path that carries nothing either way (ICE still connected beneath it)
// closes the channel after the time-out at both ends; until then the silence
// each end counts grows from the last message it heard, and a quiet but live
// channel never counts more than an interval and its answer.
TEST_F(Loopback, APathThatFallsSilentClosesBothEndsAtTheTimeOut) {
  const Heartbeat heartbeat{"ping", 200ms, 1500ms, "pong"};
  connect(heartbeat, heartbeat);
  std::chrono::nanoseconds loudest{0};
  run_until(
      [&] {
        loudest = std::max({loudest, a_.channel->silence(), b_.channel->silence()});
        return false;
      },
      2s);
  EXPECT_LT(loudest, 300ms) << "a live, quiet channel counted that much silence";
  a_.pc->hold_transport(true);
  ASSERT_TRUE(run_until([&] { return a_.closed && b_.closed; }, 20s));
  EXPECT_NE(a_.closed->find("no message from the remote peer"), std::string::npos) << *a_.closed;
  EXPECT_NE(b_.closed->find("no message from the remote peer"), std::string::npos) << *b_.closed;
}

TEST_F(Loopback, NegotiationErrorsComeBackAsResults) {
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

  PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1", "no address"};
  auto refused = PeerConnection::create(io_.get_executor(), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not an IP address: no address");
}

// While it lives, every SCTP element that a bin of the process takes in gets
// one association id, as if webrtcbin had drawn the same for each connection.
class OneAssociationIdForAll {
 public:
  static constexpr guint kId = 4242;
  OneAssociationIdForAll()
      : bin_class_(bin_class()),
        signal_(g_signal_lookup("element-added", GST_TYPE_BIN)),
        hook_(g_signal_add_emission_hook(signal_, 0, &OneAssociationIdForAll::added, nullptr, nullptr)) {}
  ~OneAssociationIdForAll() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(bin_class_);
  }
  OneAssociationIdForAll(const OneAssociationIdForAll&) = delete;
  OneAssociationIdForAll& operator=(const OneAssociationIdForAll&) = delete;

 private:
  // GStreamer started (before any of its classes), and the bin's class, whose signals exist with it.
  static gpointer bin_class() {
    gst_init(nullptr, nullptr);
    return g_type_class_ref(GST_TYPE_BIN);
  }
  static gboolean added(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2) return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    const std::string kind = factory ? GST_OBJECT_NAME(factory) : "";
    if (kind == "sctpdec" || kind == "sctpenc") g_object_set(element, "sctp-association-id", kId, nullptr);
    return TRUE;
  }
  gpointer bin_class_;
  guint signal_;
  gulong hook_;
};

// webrtcbin draws each connection's SCTP association id at random, and the
// SCTP elements find their association by that id in a table of the whole
// process: in a burst of connections two drew one id now and then, and the
// later one's channel never opened ("Association already in use"). Here both
// ends of the pair are in this process and their webrtcbins drew one id.
TEST_F(Loopback, ConnectionsWhoseWebrtcbinDrewOneAssociationIdOpenTheirChannels) {
  OneAssociationIdForAll same_id;
  connect();
  ASSERT_TRUE(run(a_.channel->send("to b")));
  ASSERT_TRUE(run(b_.channel->send("to a")));
  ASSERT_TRUE(run_until([&] { return b_.received.size() == 1 && a_.received.size() == 1; }));
  EXPECT_EQ(b_.received, std::vector<std::string>{"to b"});
  EXPECT_EQ(a_.received, std::vector<std::string>{"to a"});
}

// The threads webrtcbin runs for a connection ("webrtcbinN:pc", "webrtcbinN:ice").
std::size_t webrtcbin_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("webrtcbin")) ++count;
  }
  return count;
}

TEST_F(Loopback, ClosedConnectionsLeaveNoThreadBehind) {
  // The connections of the tests before may still be on their way out (the
  // pipelines are freed on a thread of their own): their threads are not
  // this test's to count, whether they are still there or already gone.
  (void)run_until([&] { return webrtcbin_threads() == 0; }, 15s);
  const std::size_t before = webrtcbin_threads();
  for (int round = 0; round < 3; ++round) {
    connect();
    EXPECT_GT(webrtcbin_threads(), before);
    auto sent = run(a_.channel->send("ping"));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(run_until([&] { return !b_.received.empty(); }));
    pair_.close_all();
    a_ = {};
    b_ = {};
  }
  // Each connection's pipeline is freed, and with it webrtcbin's threads.
  EXPECT_TRUE(run_until([&] { return webrtcbin_threads() <= before; }, 15s))
      << webrtcbin_threads() << " left";
}

}  // namespace
}  // namespace zurera::platform::webrtc
