/*
 * Runs the js-libp2p peer as a Node.js child process with pipes on its stdin and stdout. The
 * constructor spawns it and starts read_loop, which turns stdout lines into JSON events and
 * appends them to a shared list. wait searches that list and marks what it hands out as taken,
 * while send writes commands straight to the pipe. Events arrive only while the io_context runs,
 * so the waits must be awaited on it. The destructor closes stdin, allows the child a short time
 * to exit and then kills it.
 */
#include "platform/libp2p/tests/js_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace zurera::platform::libp2p::testing {

std::filesystem::path JsPeer::script() {
  const char* binary = std::getenv("ZURERA_BINARY_DIR");
  if (!binary) return {};
  auto path = std::filesystem::path(binary) / "interop" / "libp2p-peer" / "peer.mjs";
  return std::filesystem::exists(path) ? path : std::filesystem::path();
}

JsPeer::JsPeer(boost::asio::io_context& io, std::vector<std::string> args) : io_(io), stdout_(io) {
  auto path = script();
  if (path.empty()) throw std::runtime_error("the js-libp2p peer is not installed (scripts/interop-deps)");
  // Named from the child's side: it reads in[0] as stdin and writes out[1] as stdout.
  int in[2];
  int out[2];
  // Close-on-exec keeps our pipe ends out of the child. If it inherited in[1], closing ours would
  // not end its stdin. The dup2 copies at 0 and 1 do not carry the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, path.parent_path().c_str());
  std::vector<std::string> argv_text = {"node", path.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer into argv_text, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the child's ends have to go: with out[1] still open here, read_loop would not
  // see the end of the output when the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start node (is Node.js installed?)");
  }
  stdin_fd_ = in[1];
  stdout_.assign(out[0]);
  boost::asio::co_spawn(io_, read_loop(), boost::asio::detached);
}

JsPeer::~JsPeer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the peer stops when its stdin closes
  if (pid_ > 0) {
    // 50 polls of 20 ms give the child about one second; after SIGKILL the blocking waitpid
    // collects it, so no zombie remains.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  boost::system::error_code ec;
  stdout_.close(ec);
}

void JsPeer::send(const std::string& command) {
  std::string line = command + "\n";
  if (write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("cannot write to the js peer");
}

Task<void> JsPeer::read_loop() {
  boost::asio::streambuf buffer;
  for (;;) {
    auto [ec, n] = co_await boost::asio::async_read_until(stdout_, buffer, '\n',
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    // n counts up to and including the line feed, hence n - 1. The buffer may already hold part of
    // the next line, which consume(n) leaves in place.
    std::string line(static_cast<const char*>(buffer.data().data()), n - 1);
    buffer.consume(n);
    // With exceptions turned off, a line that is not JSON is dropped and reading goes on.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) continue;
    events_.push_back(std::move(event));
    taken_.push_back(false);
  }
  ended_ = true;
}

Task<nlohmann::json> JsPeer::wait(std::function<bool(const nlohmann::json&)> match,
                                  std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(io_);
  for (;;) {
    // The list is searched before ended_ and the deadline are checked, so events that came in
    // before the child exited can still be taken.
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (!taken_[i] && match(events_[i])) {
        taken_[i] = true;
        co_return events_[i];
      }
    if (ended_) throw std::runtime_error("the js peer ended");
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("timed out waiting for the js peer");
    // Polls every 5 ms; suspending here is what lets read_loop run and add events.
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

Task<nlohmann::json> JsPeer::wait_event(std::string name, std::chrono::steady_clock::duration limit) {
  std::function<bool(const nlohmann::json&)> match = [name](const nlohmann::json& e) {
    return e.value("ev", "") == name;
  };
  auto event = co_await wait(match, limit);
  co_return event;
}

}  // namespace zurera::platform::libp2p::testing
