#pragma once
// A fake inference cell on FakeHttpServer: /zurera/v1/info names its engine,
// /v1/models lists its models, and the admin pull API takes a pull job and
// answers each status request with the next of a scripted list of job status
// words (the last one repeats). With an admin token set, admin requests
// without "Authorization: Bearer <token>" get 401.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer/tests/fakes/fake_http_server.hpp"

namespace zurera::test {

class FakeInferenceCell {
 public:
  explicit FakeInferenceCell(std::string job_id = "job-1");
  std::string base_url() const { return http_.url(); }
  FakeHttpServer& http() { return http_; }
  std::vector<RecordedRequest> requests() const { return http_.requests(); }

  void require_admin_token(std::string token);
  // The status words of the job, one per status request ("failed" carries
  // `error` when set; a word outside the five is sent as it is).
  void set_job_statuses(std::vector<std::string> statuses, std::optional<std::string> error = std::nullopt);
  // The models /v1/models lists.
  void set_models(std::vector<std::string> models);

 private:
  struct State;
  FakeReply answer(const RecordedRequest& request);
  std::shared_ptr<State> state_;
  std::string job_id_;
  FakeHttpServer http_;
};

}  // namespace zurera::test
