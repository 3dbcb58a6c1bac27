#pragma once
// The in-process start of the peer core: at most one core per process, the
// wait until its health route answers on 127.0.0.1, then the main window.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/result.hpp"

namespace zurera::desktop {

struct HealthWaitLimits {
  std::chrono::milliseconds probe_timeout{2000};  // one whole request
  std::chrono::milliseconds first_pause{200};     // after the first failed probe, then doubled
  std::chrono::milliseconds max_pause{2000};
  std::chrono::milliseconds deadline{30000};  // of the whole wait
};

// Completes when the core is asked to end.
using StopSignal = std::function<boost::asio::awaitable<void>()>;
// The core's main run: ends in order once `stop` completes, or with an error.
using CoreRun = std::function<boost::asio::awaitable<Result<void>>(StopSignal stop)>;
// What the core is doing during its start-up, as it tells it (a text a person
// reads: "waiting for the lobby at …"); shared between the core and the wait.
class CoreStep {
 public:
  void set(std::string step) {
    std::lock_guard lock(mutex_);
    step_ = std::move(step);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return step_;
  }

 private:
  mutable std::mutex mutex_;
  std::string step_;
};

// Opens the main window on the local port unless it is open.
using WindowOpener = std::function<boost::asio::awaitable<Result<void>>(std::uint16_t port)>;

// "http://127.0.0.1:{port}/health" and "http://127.0.0.1:{port}".
std::string health_url(std::uint16_t port);
std::string dashboard_url(std::uint16_t port);

class ClientStart {
 public:
  ClientStart(boost::asio::any_io_executor executor, CoreRun core, WindowOpener open_window,
              HealthWaitLimits limits = {}, std::shared_ptr<const CoreStep> core_step = nullptr);
  ~ClientStart();
  ClientStart(const ClientStart&) = delete;
  ClientStart& operator=(const ClientStart&) = delete;

  // Once a core runs: only opens the main window (on this call's port).
  // Otherwise starts the core, waits for its health route and opens the main
  // window. Fails with "client startup already in progress" while another
  // start waits, with "timed out waiting for client at {health url} ({n} s)"
  // when the deadline passes, followed by "; the client was still {step}" when
  // the core told what it was doing, and at once when the core's run ends
  // before it answered;
  // a failed start asks its core to stop. The caller keeps this object alive
  // until the returned task completes.
  boost::asio::awaitable<Result<void>> start_once(std::uint16_t port);

  // The port of the core that started, if one did.
  std::optional<std::uint16_t> running_port() const;

  // Asks the core (running, or left from a failed start) to end in order and
  // waits at most `bound`; true when no core is left running.
  boost::asio::awaitable<bool> stop(std::chrono::milliseconds bound);

  // The spawned core (defined in bootstrap.cpp).
  struct CoreTask;

 private:
  boost::asio::awaitable<Result<void>> start_core(std::uint16_t port);
  boost::asio::awaitable<Result<void>> wait_for_health(std::uint16_t port, std::shared_ptr<CoreTask> core);
  std::string health_timeout_text(const std::string& url) const;

  boost::asio::any_io_executor executor_;
  CoreRun core_run_;
  WindowOpener open_window_;
  HealthWaitLimits limits_;
  std::shared_ptr<const CoreStep> core_step_;

  mutable std::mutex mutex_;  // held for the state test-and-set only
  bool starting_ = false;
  std::optional<std::uint16_t> running_port_;
  std::shared_ptr<CoreTask> core_;
};

}  // namespace zurera::desktop
