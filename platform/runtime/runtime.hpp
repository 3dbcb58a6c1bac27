#pragma once
// The runtime: one event loop per core. Each loop is an io_context run by one
// thread of its own (concurrency hint 1), so what runs on a loop runs one
// thing at a time, with no lock and no hand-off between threads. A connection
// lives on one loop from accept to close; a long-lived task lives on the loop
// it was started on. Loops talk through `post` and channels.
//
// The destructor stops every loop and joins its thread; tasks still pending
// are destroyed with their loop.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zurera::platform::runtime {

class Runtime;

// One event loop: an io_context that a single thread runs.
//
// Every loop keeps a timer that fires once a second. The kernel timer of a
// loop is re-armed only when a new deadline is the earliest one it holds; with
// the tick always due within a second, the long deadlines that every read and
// write of a connection sets (a minute and more) never are, and cost no
// system call.
class Loop : public boost::asio::io_context {
 public:
  Loop(Runtime& owner, std::size_t index);
  ~Loop();

  // Destroys the loop's values and the handlers and tasks still pending on
  // it, while every other loop of the runtime still exists: a task of one
  // loop may hold objects of another. Only once the threads have stopped.
  void shut_down();
  Runtime& owner() const { return owner_; }
  std::size_t index() const { return index_; }

  // Blocking jobs (run_blocking) whose result is still to be posted to this
  // loop: the loop must outlive them. Thread-safe.
  void blocking_job_started() noexcept { blocking_jobs_.fetch_add(1, std::memory_order_relaxed); }
  void blocking_job_done() noexcept { blocking_jobs_.fetch_sub(1, std::memory_order_release); }
  std::size_t blocking_jobs() const noexcept { return blocking_jobs_.load(std::memory_order_acquire); }

  // This loop's own T for `owner` (say, a client's kept connections on this
  // loop), made on first use. Call it on the loop's thread only: the value is
  // touched there alone. Every tick calls its on_tick(); it is destroyed on
  // this thread at the first tick after its owner has gone, or with the loop.
  template <typename T>
  std::shared_ptr<T> local(const std::shared_ptr<const void>& owner) {
    for (const auto& entry : locals_) {
      if (entry.key == owner.get() && !entry.owner.expired()) return std::static_pointer_cast<T>(entry.value);
    }
    auto value = std::make_shared<T>();
    locals_.push_back(Local{owner.get(), owner, value, [raw = value.get()] { raw->on_tick(); }});
    return value;
  }

 private:
  struct Local {
    const void* key;
    std::weak_ptr<const void> owner;
    std::shared_ptr<void> value;
    std::function<void()> on_tick;
  };
  void tick();

  Runtime& owner_;
  std::size_t index_;
  std::vector<Local> locals_;
  boost::asio::steady_timer tick_;
  std::atomic<std::size_t> blocking_jobs_{0};
};

class Runtime {
 public:
  // threads: the number of loops; 0 picks the number of cores the process may
  // run on (at least 2).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: where main() and tests start their tasks.
  boost::asio::io_context& context() { return *loops_.front(); }
  boost::asio::any_io_executor executor() { return loops_.front()->get_executor(); }
  std::size_t thread_count() const { return loops_.size(); }

  Loop& loop(std::size_t index) { return *loops_.at(index); }
  // The loops in turn: where the next connection or task goes. Thread-safe.
  Loop& next_loop();

  // Stops every loop and joins its thread; a loop's own thread may call it (it
  // is not joined with itself), but the destructor must run elsewhere. Safe to
  // call twice.
  void stop();

  // Runs `task` on the first loop and waits for its result on the calling
  // thread; an exception of the task is rethrown here. Never call it from a
  // loop's thread: it blocks its caller. Meant for main() and tests.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
  }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

// The calling thread's loop when `executor` runs on it (what a task asks of
// its own executor before it uses the loop's values); nullptr otherwise.
Loop* own_loop(const boost::asio::any_io_executor& executor);

// The loop that runs `executor` (a loop's executor or a strand over one);
// nullptr when it belongs to no runtime's loop.
Loop* loop_of(const boost::asio::any_io_executor& executor);

// Another loop of the runtime that runs `executor`, in turn: where work that
// need not run on a busy loop (sealing, a store lookup, a server's reply)
// goes beside it. `executor` itself when it belongs to no runtime's loop or
// its runtime has a single loop.
boost::asio::any_io_executor beside(const boost::asio::any_io_executor& executor);

// True when handlers on `executor` never run at once: a strand, or a loop of a
// runtime. Work that must not run concurrently with itself (a Beast stream and
// its timer) may run there directly.
bool is_serial(const boost::asio::any_io_executor& executor);

}  // namespace zurera::platform::runtime
