#pragma once
// One thread of ours that runs its jobs one after another, started with the
// first job. Its end (at the end of the process, for the layer's workers)
// waits for the jobs given so far, but at most `stop_bound`: a job that is
// still running then (a pipeline whose stop does not return) is left to
// finish on its own, or to end with the process.
#include <chrono>
#include <functional>
#include <memory>

namespace zurera::platform::webrtc::detail {

class JobThread {
 public:
  explicit JobThread(std::chrono::milliseconds stop_bound);
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  void add(std::function<void()> job);

  struct State;  // shared with the thread, which may outlive this object

 private:
  std::chrono::milliseconds stop_bound_;
  std::shared_ptr<State> state_;
};

}  // namespace zurera::platform::webrtc::detail
