// The thread of ours that stops pipelines one after another.
#include "platform/webrtc/detail/job_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zurera::platform::webrtc::detail {
namespace {

using namespace std::chrono_literals;

TEST(JobThread, RunsItsJobsInOrderAndFinishesThemBeforeItEnds) {
  std::vector<int> done;
  {
    JobThread worker(10s);
    for (int i = 0; i < 3; ++i) {
      worker.add([&done, i] {
        std::this_thread::sleep_for(20ms);
        done.push_back(i);
      });
    }
  }
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
}

// A pipeline whose stop never returns must not hold up the end of the
// process (its worker ends with the process's static objects).
TEST(JobThread, AJobThatDoesNotEndHoldsItsEndUpNoLongerThanTheBound) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::promise<void>>();
  auto worker = std::make_unique<JobThread>(200ms);
  worker->add([gate = release->get_future().share(), released] {
    gate.wait();
    released->set_value();
  });
  auto ended = std::async(std::launch::async, [&worker] { worker.reset(); });
  const bool in_time = ended.wait_for(5s) == std::future_status::ready;
  release->set_value();  // lets the job end either way, so nothing is left waiting
  released->get_future().wait();
  ended.wait();
  EXPECT_TRUE(in_time) << "the worker's end waited for a job that does not end";
}

}  // namespace
}  // namespace zurera::platform::webrtc::detail
