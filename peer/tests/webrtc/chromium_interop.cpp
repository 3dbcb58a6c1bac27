// Our peer connections against Chromium's: a page in Debian's Chromium
// answers our offer and offers to us, with complete session descriptions as
// the lobby carries them. "secure-chat" carries messages both ways on the
// session we offer and on the one the page offers (where the page opens the
// channel). The page signals over a small HTTP server of the test.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/support/lobby_session_peer.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "webrtc/peer_sessions.hpp"
#include "webrtc/rtc_ice_servers.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::webrtc::DataChannel;
using platform::webrtc::PeerConnection;
using platform::webrtc::SdpType;
using platform::webrtc::SessionDescription;
using test::eventually;
using namespace std::chrono_literals;

// The page: one session that answers our offer, one that offers to us. Each
// channel greets on open and echoes what is not an echo; the page reports
// once each side heard both the other's greeting and the echo of its own.
constexpr const char* kPage = R"html(<!doctype html><meta charset="utf-8"><title>webrtc interop</title>
<script>
const received = { answering: [], offering: [] };
window.received = received;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function gathered(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => {
    if (pc.iceGatheringState === 'complete') resolve();
  }));
}
function watch(pc, name) {
  pc.onconnectionstatechange = () => console.log(`${name}: connection ${pc.connectionState}`);
  pc.oniceconnectionstatechange = () => console.log(`${name}: ice ${pc.iceConnectionState}`);
}
function wire(channel, log, done, name) {
  // Like our own sender, a pause after the open before the first message:
  // the answering end learns of the channel only as the first data comes in.
  channel.onopen = () => {
    console.log(`channel ${channel.label} open`);
    setTimeout(() => channel.send('hello from chromium'), 150);
  };
  channel.onmessage = (e) => {
    log.push(e.data);
    console.log(`${name} received ${JSON.stringify(e.data)}`);
    if (!e.data.startsWith('echo:')) channel.send('echo:' + e.data);
    if (log.includes('hello from zurera') && log.includes('echo:hello from chromium')) done();
  };
}
async function answerOffer() {
  const offer = await (await fetch('/offer')).json();
  const pc = new RTCPeerConnection();
  watch(pc, 'answering');
  const finished = new Promise((done) => {
    pc.ondatachannel = (e) => { received.label = e.channel.label; wire(e.channel, received.answering, done, 'answering'); };
  });
  await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  await fetch('/answer', { method: 'POST', body: JSON.stringify({ sdp: pc.localDescription.sdp }) });
  await finished;
}
async function makeOffer() {
  const pc = new RTCPeerConnection();
  watch(pc, 'offering');
  const channel = pc.createDataChannel('secure-chat');
  const finished = new Promise((done) => wire(channel, received.offering, done, 'offering'));
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  await fetch('/page-offer', { method: 'POST', body: JSON.stringify({ sdp: pc.localDescription.sdp }) });
  for (;;) {
    const reply = await fetch('/page-answer');
    if (reply.status === 200) {
      await pc.setRemoteDescription({ type: 'answer', sdp: (await reply.json()).sdp });
      break;
    }
    await sleep(100);
  }
  await finished;
}
Promise.all([answerOffer(), makeOffer()]).then(
  () => { window.report = { ok: true, received }; },
  (e) => { window.report = { ok: false, error: String(e), received }; });
</script>)html";

// What one of our channels heard.
struct Heard {
  // Guards messages, which are appended where the channel's handler runs and searched from the
  // test's own thread. The label is outside the lock: wire() writes it once, before the channel is
  // started, and the test compares it after its wait on the messages.
  std::mutex mutex;
  std::vector<std::string> messages;
  std::string label;
  // Matches a whole message, not a part of one: "echo:hello from zurera" does not count as "hello
  // from zurera", so greeting and echo are told apart.
  bool has(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::ranges::find(messages, text) != messages.end();
  }
};

// Records the message first, then echoes it unless it is an echo itself. "hello from chromium" is
// stored and goes back as "echo:hello from chromium"; "echo:hello from zurera" is stored and ends
// there. Without that check the two ends would echo each other without end. The parameters are
// taken by value because the coroutine may still be suspended when the handler that made it has
// returned.
asio::awaitable<void> answer_message(std::weak_ptr<DataChannel> weak, std::shared_ptr<Heard> heard,
                                     platform::webrtc::Message message) {
  {
    // The inner block releases the lock before the co_await below. Held across a suspension, it
    // could block has() on the test's thread, and a std::mutex must be unlocked by the thread that
    // locked it.
    std::lock_guard lock(heard->mutex);
    heard->messages.push_back(message.data);
  }
  // The strong reference lasts to the end of the coroutine, so the channel cannot go away during
  // the send. If it is gone already, the message stays recorded and no echo is sent.
  auto channel = weak.lock();
  if (!channel || message.data.starts_with("echo:")) co_return;
  std::string echo = "echo:" + message.data;
  (void)co_await channel->send(std::move(echo));
}

// Runs as a coroutine of its own, so the channel may have been dropped between the open and this
// point; then there is nobody to greet.
asio::awaitable<void> greet(std::weak_ptr<DataChannel> weak) {
  auto channel = weak.lock();
  if (!channel) co_return;
  std::string greeting = "hello from zurera";
  (void)co_await channel->send(std::move(greeting));
}

// Start comes last, so the label and both handlers are in place before anything can be reported.
// The handlers hold the channel weakly: they are handed to the channel itself, and a strong
// reference in them could keep it alive in a cycle. The Heard is shared, so a late message still
// has a place to go.
void wire(const std::shared_ptr<DataChannel>& channel, const std::shared_ptr<Heard>& heard,
          const asio::any_io_executor& executor) {
  heard->label = channel->label();
  std::weak_ptr<DataChannel> weak = channel;
  DataChannel::Handlers handlers;
  // This handler is no coroutine and cannot await the send, so it spawns the greeting on the
  // executor. The message handler below returns its coroutine instead.
  handlers.on_open = [weak, executor] { platform::runtime::spawn(executor, "greet", greet(weak)); };
  handlers.on_message = [weak, heard](platform::webrtc::Message message) {
    return answer_message(weak, heard, std::move(message));
  };
  channel->start(std::move(handlers));
}

// What the page posted, and what it may fetch; written by the test, read by
// the server's thread.
struct Signals {
  // One lock for all four strings. An empty string means "not there yet": the test polls for the
  // page's two, and the page polls for our answer.
  std::mutex mutex;
  std::string our_offer, page_answer, page_offer, our_answer;
  // The member pointer picks the string, as in get(&Signals::page_offer). The caller receives a
  // copy made under the lock and can use it without holding anything.
  std::string get(std::string Signals::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
  void set(std::string Signals::*field, std::string value) {
    std::lock_guard lock(mutex);
    this->*field = std::move(value);
  }
};

// Parses without exceptions: malformed JSON, a body that is no object, or an "sdp" that is no
// string, such as {"sdp": 5}, all give an empty string. As empty means "not there yet" in Signals,
// a bad post shows up as a wait that runs out.
std::string sdp_of(const std::string& body) {
  auto parsed = json::parse(body, nullptr, false);
  return parsed.is_object() && parsed.contains("sdp") && parsed["sdp"].is_string()
             ? parsed["sdp"].get<std::string>()
             : std::string();
}

// A TURN entry without credentials is left out, so no STUN server is looked
// up (name look-ups may hang offline) and the candidates are the host's.
std::vector<IceServerConfig> host_candidates_only() {
  IceServerConfig entry;
  entry.urls = {"turn:127.0.0.1:9"};
  return {entry};
}

// The coroutines below take this by raw pointer, and the data channel handler keeps that pointer
// after answer_offer() has finished, so it has to outlive the connection's use of it.
struct OurSide {
  std::shared_ptr<PeerConnection> connection;
  // Our own on the offering side, the page's on the answering side: held, as
  // a channel nobody holds any more hands nothing on.
  std::shared_ptr<DataChannel> channel;
};

// The channel is created and wired before the offer is made: an offer describes a data session
// only if a channel exists by then, and the handlers must be ready before it opens.
asio::awaitable<Result<std::string>> make_offer(OurSide* side, std::shared_ptr<Heard> heard) {
  const auto executor = co_await asio::this_coro::executor;
  auto created = create_peer_connection(executor, host_candidates_only());
  if (!created) co_return fail(created.error());
  side->connection = *created;
  auto channel = side->connection->create_data_channel(kSecureChatLabel);
  if (!channel) co_return fail(channel.error());
  side->channel = *channel;
  wire(side->channel, heard, executor);
  auto offer = co_await side->connection->create_offer();
  if (!offer) co_return fail(offer.error());
  auto local = co_await side->connection->set_local_description(*offer);
  if (!local) co_return fail(local.error());
  // Only one description travels each way, with no later message for further candidates, so they
  // all have to be in it. The description is therefore read back after gathering rather than taken
  // from the offer made above.
  co_await side->connection->gathering_complete();
  co_return side->connection->local_description().value().sdp;
}

// Completes the session begun by make_offer(), which must have succeeded on the same side; before
// that there is no connection to apply the answer to.
asio::awaitable<Result<void>> take_answer(OurSide* side, std::string sdp) {
  SessionDescription answer{SdpType::answer, std::move(sdp)};
  co_return co_await side->connection->set_remote_description(std::move(answer));
}

// The mirror of make_offer(): no channel is created here, it arrives from the page. The offer has
// to be applied before an answer can be made from it, and the answer is returned only once
// gathering is complete.
asio::awaitable<Result<std::string>> answer_offer(OurSide* side, std::shared_ptr<Heard> heard,
                                                  std::string sdp) {
  const auto executor = co_await asio::this_coro::executor;
  auto created = create_peer_connection(executor, host_candidates_only());
  if (!created) co_return fail(created.error());
  side->connection = *created;
  // Registered before the remote description is applied, so the page's channel cannot arrive
  // unnoticed. Storing it in the side keeps it alive, since wire() leaves only weak references in
  // the handlers.
  side->connection->on_data_channel([side, heard, executor](std::shared_ptr<DataChannel> channel) {
    side->channel = channel;
    wire(channel, heard, executor);
  });
  SessionDescription offer{SdpType::offer, std::move(sdp)};
  auto remote = co_await side->connection->set_remote_description(std::move(offer));
  if (!remote) co_return fail(remote.error());
  auto answer = co_await side->connection->create_answer();
  if (!answer) co_return fail(answer.error());
  auto local = co_await side->connection->set_local_description(*answer);
  if (!local) co_return fail(local.error());
  co_await side->connection->gathering_complete();
  co_return side->connection->local_description().value().sdp;
}

// Does nothing for a side that never got a connection. The result is true in either case and says
// nothing about the close.
asio::awaitable<bool> close_side(OurSide* side) {
  if (side->connection) co_await side->connection->close();
  co_return true;
}

TEST(ChromiumInterop, APageAnswersOurOfferAndOffersToUsAndMessagesFlowBothWays) {
  const char* script = std::getenv("ZURERA_BROWSER_PEER");
  ASSERT_NE(script, nullptr) << "ZURERA_BROWSER_PEER is not set (the test runs under CTest)";
  platform::runtime::Runtime rt(1);
  // Declared before the server, whose handlers refer to it, so it is destroyed after the server.
  Signals signals;
  test::FakeHttpServer server;
  server.on("GET", "/", test::FakeReply::text(200, kPage, "text/html; charset=utf-8"));
  server.on("GET", "/offer", [&](const test::RecordedRequest&) {
    return test::FakeReply::json(200, json{{"sdp", signals.get(&Signals::our_offer)}});
  });
  server.on("POST", "/answer", [&](const test::RecordedRequest& request) {
    signals.set(&Signals::page_answer, sdp_of(request.body));
    return test::FakeReply::text(200, "ok");
  });
  server.on("POST", "/page-offer", [&](const test::RecordedRequest& request) {
    signals.set(&Signals::page_offer, sdp_of(request.body));
    return test::FakeReply::text(200, "ok");
  });
  // Until our answer is set the reply is 204; the page takes any status but 200 as "not yet" and
  // asks again after 100 ms.
  server.on("GET", "/page-answer", [&](const test::RecordedRequest&) {
    const std::string sdp = signals.get(&Signals::our_answer);
    return sdp.empty() ? test::FakeReply::text(204, "") : test::FakeReply::json(200, json{{"sdp", sdp}});
  });

  OurSide offering, answering;
  auto heard_offering = std::make_shared<Heard>();
  auto heard_answering = std::make_shared<Heard>();
  auto offer = rt.block_on(make_offer(&offering, heard_offering));
  ASSERT_TRUE(offer) << offer.error();
  // Must be set before the page is started: it fetches /offer once, without a retry.
  signals.set(&Signals::our_offer, *offer);

  test::ChildProcess page("/usr/bin/env", {"node", script, server.url("/")});
  ASSERT_TRUE(eventually([&] { return !signals.get(&Signals::page_answer).empty(); }, 60s)) << page.err();
  auto applied = rt.block_on(take_answer(&offering, signals.get(&Signals::page_answer)));
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_TRUE(eventually([&] { return !signals.get(&Signals::page_offer).empty(); }, 60s)) << page.err();
  auto answer = rt.block_on(answer_offer(&answering, heard_answering, signals.get(&Signals::page_offer)));
  ASSERT_TRUE(answer) << answer.error();
  // Ends the page's polling of /page-answer, so its own session can connect.
  signals.set(&Signals::our_answer, *answer);

  // Only an exit status that is present and zero passes. A mismatch does not stop the test here,
  // so the report can still tell what went wrong.
  const auto status = page.wait(90s);
  EXPECT_EQ(status, std::optional<int>(0)) << page.out() << page.err();
  ASSERT_TRUE(page.out().find("REPORT ") != std::string::npos) << page.err();
  // The marker is 7 characters long with its space, so REPORT {"ok":true} is parsed from the brace
  // on. Everything after the first marker is parsed, so the report has to be the last output.
  const json report = json::parse(page.out().substr(page.out().find("REPORT ") + 7));
  ASSERT_EQ(report.value("ok", false), true) << report.dump();
  // The page sets this from the channel that reached it, so it shows that our label crossed over.
  EXPECT_EQ(report["received"]["label"], "secure-chat");
  // Both ways on the session we offered.
  const auto& page_answered = report["received"]["answering"];
  EXPECT_NE(std::ranges::find(page_answered, json("hello from zurera")), page_answered.end());
  EXPECT_NE(std::ranges::find(page_answered, json("echo:hello from chromium")), page_answered.end());
  // The page is done once it has heard both messages; its own last echo may still be on the way to
  // us, hence the wait.
  EXPECT_TRUE(eventually([&] {
    return heard_offering->has("hello from chromium") && heard_offering->has("echo:hello from zurera");
  }));
  EXPECT_EQ(heard_offering->label, "secure-chat");
  // Both ways on the session the page offered, over the channel the page opened.
  const auto& page_offered = report["received"]["offering"];
  EXPECT_NE(std::ranges::find(page_offered, json("hello from zurera")), page_offered.end());
  EXPECT_NE(std::ranges::find(page_offered, json("echo:hello from chromium")), page_offered.end());
  EXPECT_TRUE(eventually([&] {
    return heard_answering->has("hello from chromium") && heard_answering->has("echo:hello from zurera");
  }));
  EXPECT_EQ(heard_answering->label, "secure-chat");
  // The connections are closed while the runtime still runs, as closing is itself a coroutine that
  // needs it.
  rt.block_on(close_side(&offering));
  rt.block_on(close_side(&answering));
}

}  // namespace
}  // namespace zurera
