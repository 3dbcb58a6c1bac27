#include "platform/webrtc/detail/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/webrtc/detail/event_flag.hpp"
#include "platform/webrtc/detail/gst.hpp"
#include "platform/webrtc/limits.hpp"

namespace zurera::platform::webrtc::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One connection waiting for a name; its answer is set on its executor.
struct Waiter {
  explicit Waiter(asio::any_io_executor executor) : bridge(std::move(executor)) {}
  Bridge bridge;
  EventFlag answered;
  std::optional<NameAnswer> answer;
};

struct Entry {
  std::optional<NameAnswer> answer;  // the last lasting answer
  Clock::time_point answered_at;
  std::size_t running = 0;  // lookups under way
  Clock::time_point last_started;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

}  // namespace

struct NameLookups::State {
  ResolveName resolve;
  NameLookupSettings settings;
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

namespace {

using State = NameLookups::State;

void answer_waiters(const std::shared_ptr<State>& state, const std::string& host, NameAnswer answer) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state->mutex);
    Entry& entry = state->entries[host];
    --entry.running;
    if (answer.lasting) {
      entry.answer = answer;
      entry.answered_at = Clock::now();
    }
    waiters.swap(entry.waiters);
  }
  for (auto& waiter : waiters) {
    waiter->bridge.post([waiter, answer] {
      waiter->answer = answer;
      waiter->answered.set();
    });
  }
}

// Starts a lookup of the entry's name when someone waits for it and none is
// under way, or the latest has been silent for the retry time; never more
// than the bound at once. Called under the state's lock.
void maybe_start(const std::shared_ptr<State>& state, const std::string& host, Entry& entry) {
  const auto now = Clock::now();
  if (entry.waiters.empty() || entry.running >= state->settings.most_at_once) return;
  if (entry.running > 0 && now - entry.last_started < state->settings.retry) return;
  try {
    std::thread([state, host] { answer_waiters(state, host, state->resolve(host)); }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: the waiters' deadlines end their wait
  }
  ++entry.running;
  entry.last_started = now;
}

// Takes the waiter out of its name's entry however its wait ends, and cuts
// its bridge, so that no lookup posts to an executor that may have gone.
class WaiterHold {
 public:
  WaiterHold(std::shared_ptr<State> state, std::string host, std::shared_ptr<Waiter> waiter)
      : state_(std::move(state)), host_(std::move(host)), waiter_(std::move(waiter)) {}
  ~WaiterHold() {
    waiter_->bridge.cut();
    std::lock_guard lock(state_->mutex);
    auto& waiters = state_->entries[host_].waiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter_), waiters.end());
  }
  WaiterHold(const WaiterHold&) = delete;
  WaiterHold& operator=(const WaiterHold&) = delete;

 private:
  std::shared_ptr<State> state_;
  std::string host_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace

NameAnswer resolve_with_system(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  NameAnswer answer;
  if (error != 0) {
    // Only "no such name" is the name's answer; the rest (the resolver's
    // servers unreachable, out of memory) may pass.
    answer.lasting = error == EAI_NONAME || error == EAI_NODATA;
    return answer;
  }
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    asio::ip::address address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(reinterpret_cast<const unsigned char*>(&in->sin_addr), bytes.size(), bytes.begin());
      address = asio::ip::address_v4(bytes);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(reinterpret_cast<const unsigned char*>(&in6->sin6_addr), bytes.size(), bytes.begin());
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(answer.addresses.begin(), answer.addresses.end(), address) == answer.addresses.end())
      answer.addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return answer;
}

NameLookups::NameLookups(ResolveName resolve, NameLookupSettings settings)
    : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
  state_->settings = settings;
}

NameLookups& NameLookups::process() {
  static NameLookups lookups(resolve_with_system,
                             NameLookupSettings{kServerLookupRetry, kServerNameMemory, kServerLookupsAtOnce});
  return lookups;
}

asio::awaitable<std::optional<NameAnswer>> NameLookups::look_up(asio::any_io_executor executor,
                                                                std::string host,
                                                                Clock::time_point deadline) {
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    NameAnswer answer;
    answer.addresses.push_back(literal);
    co_return answer;
  }
  auto waiter = std::make_shared<Waiter>(executor);
  std::optional<NameAnswer> remembered;
  {
    std::lock_guard lock(state_->mutex);
    Entry& entry = state_->entries[host];
    if (entry.answer && Clock::now() - entry.answered_at < state_->settings.memory) {
      remembered = entry.answer;
    } else {
      entry.waiters.push_back(waiter);
      maybe_start(state_, host, entry);
    }
  }
  if (remembered) co_return remembered;
  WaiterHold hold(state_, host, waiter);
  while (!waiter->answered.is_set() && Clock::now() < deadline) {
    co_await waiter->answered.wait_until(executor, std::min(deadline, Clock::now() + state_->settings.retry));
    if (waiter->answered.is_set()) break;
    std::lock_guard lock(state_->mutex);
    maybe_start(state_, host, state_->entries[host]);
  }
  co_return waiter->answer;
}

}  // namespace zurera::platform::webrtc::detail
