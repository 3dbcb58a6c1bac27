#include "platform/webrtc/detail/job_thread.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zurera::platform::webrtc::detail {

struct JobThread::State {
  std::mutex mutex;
  std::condition_variable wake;      // a job came, or the end
  std::condition_variable finished;  // the thread has run every job and returns
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool done = false;
  std::thread thread;
};

namespace {

void run(JobThread::State& state) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(state.mutex);
      state.wake.wait(lock, [&] { return state.stopping || !state.jobs.empty(); });
      if (state.jobs.empty()) {
        state.done = true;
        state.finished.notify_all();
        return;
      }
      job = std::move(state.jobs.front());
      state.jobs.pop_front();
    }
    job();
  }
}

}  // namespace

JobThread::JobThread(std::chrono::milliseconds stop_bound)
    : stop_bound_(stop_bound), state_(std::make_shared<State>()) {}

JobThread::~JobThread() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
  if (!state_->thread.joinable()) return;
  const bool done = state_->finished.wait_for(lock, stop_bound_, [&] { return state_->done; });
  lock.unlock();
  // The thread holds the state too: left running, it never reaches freed memory.
  if (done) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

void JobThread::add(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (!state_->thread.joinable()) state_->thread = std::thread([state = state_] { run(*state); });
  state_->wake.notify_one();
}

}  // namespace zurera::platform::webrtc::detail
