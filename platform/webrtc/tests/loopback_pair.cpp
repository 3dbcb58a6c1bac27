#include "platform/webrtc/tests/loopback_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zurera::platform::webrtc::testing {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> record(Side* side, Message message) {
  if (side->in_handler) side->overlapped = true;
  side->in_handler = true;
  // The handler yields once at least: the next message must still wait for it.
  const auto executor = co_await asio::this_coro::executor;
  if (side->handling.count() > 0) {
    asio::steady_timer busy(executor, side->handling);
    co_await busy.async_wait(asio::use_awaitable);
  } else {
    co_await asio::post(executor, asio::use_awaitable);
  }
  const bool answered = side->answers && side->channel && message.data == side->answers->first;
  side->received.push_back(std::move(message.data));
  side->in_handler = false;
  if (answered) (void)co_await side->channel->send(side->answers->second);
}

asio::awaitable<bool> close_connection(std::shared_ptr<PeerConnection> pc) {
  co_await pc->close();
  co_return true;
}

}  // namespace

DataChannel::Handlers recording(Side& side, Heartbeat heartbeat) {
  DataChannel::Handlers handlers;
  handlers.on_open = [&side] { side.open = true; };
  handlers.on_message = [&side](Message message) { return record(&side, std::move(message)); };
  handlers.on_close = [&side](const std::string& reason) { side.closed = reason; };
  handlers.heartbeat = std::move(heartbeat);
  return handlers;
}

PeerConnectionConfig loopback_config() {
  PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1"};
  return config;
}

LoopbackPair::LoopbackPair() : guard_(asio::make_work_guard(io)) {}

LoopbackPair::~LoopbackPair() {
  close_all();
}

void LoopbackPair::close_all() {
  for (Side* side : {&a, &b}) {
    if (side->pc) run(close_connection(side->pc));
  }
}

bool LoopbackPair::run_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(20));
  return done();
}

bool LoopbackPair::run_while_progressing(const std::function<bool()>& done,
                                         const std::function<std::size_t()>& progress,
                                         std::chrono::seconds stall) {
  std::size_t seen = progress();
  auto deadline = std::chrono::steady_clock::now() + stall;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(20));
    if (const std::size_t now = progress(); now != seen) {
      seen = now;
      deadline = std::chrono::steady_clock::now() + stall;
    }
  }
  return done();
}

void LoopbackPair::spawn_bool(asio::awaitable<bool> task, std::optional<bool>& out) {
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr error, bool value) {
    if (error) std::rethrow_exception(error);
    out = value;
  });
}

asio::awaitable<Result<void>> LoopbackPair::negotiate(std::shared_ptr<PeerConnection> offerer,
                                                      std::shared_ptr<PeerConnection> answerer,
                                                      IceGatheringState* offer_gathered,
                                                      IceGatheringState* answer_gathered) {
  auto offer = co_await offerer->create_offer();
  if (!offer) co_return fail(offer.error());
  auto offer_set = co_await offerer->set_local_description(*offer);
  if (!offer_set) co_return offer_set;
  co_await offerer->gathering_complete();
  if (offer_gathered) *offer_gathered = offerer->ice_gathering_state();
  auto complete_offer = offerer->local_description();
  if (!complete_offer) co_return fail("no local offer");
  auto remote_set = co_await answerer->set_remote_description(*complete_offer);
  if (!remote_set) co_return remote_set;
  auto answer = co_await answerer->create_answer();
  if (!answer) co_return fail(answer.error());
  auto answer_set = co_await answerer->set_local_description(*answer);
  if (!answer_set) co_return answer_set;
  co_await answerer->gathering_complete();
  if (answer_gathered) *answer_gathered = answerer->ice_gathering_state();
  auto complete_answer = answerer->local_description();
  if (!complete_answer) co_return fail("no local answer");
  co_return co_await offerer->set_remote_description(*complete_answer);
}

std::string LoopbackPair::connect(const std::string& label, Heartbeat a_heartbeat, Heartbeat b_heartbeat,
                                  const PeerConnectionConfig& config) {
  auto a_pc = PeerConnection::create(io.get_executor(), config);
  if (!a_pc) return a_pc.error();
  auto b_pc = PeerConnection::create(io.get_executor(), config);
  if (!b_pc) return b_pc.error();
  a.pc = *a_pc;
  b.pc = *b_pc;
  auto channel = a.pc->create_data_channel(label);
  if (!channel) return channel.error();
  a.channel = *channel;
  a.channel->start(recording(a, std::move(a_heartbeat)));
  b.pc->on_data_channel([this, b_heartbeat](std::shared_ptr<DataChannel> remote) {
    b.channel = std::move(remote);
    b.channel->start(recording(b, b_heartbeat));
  });
  auto negotiated = run(negotiate(a.pc, b.pc, &a.gathered, &b.gathered));
  if (!negotiated) return negotiated.error();
  if (!run_until([&] { return a.open && b.open; })) return "the channel did not open";
  return {};
}

}  // namespace zurera::platform::webrtc::testing
