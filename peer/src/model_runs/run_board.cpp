#include "model_runs/run_board.hpp"

#include <algorithm>
#include <chrono>

namespace zurera {

nlohmann::ordered_json to_json_value(const ModelRunView& view) {
  nlohmann::ordered_json out;
  out["job_id"] = view.job_id;
  out["model"] = view.model;
  out["status"] = view.status;
  if (view.progress_pct) out["progress_pct"] = *view.progress_pct;
  if (view.message) out["message"] = *view.message;
  out["updated_at_unix"] = view.updated_at_unix;
  return out;
}

nlohmann::ordered_json to_json_value(const std::vector<ModelRunView>& views) {
  auto out = nlohmann::ordered_json::array();
  for (const ModelRunView& view : views) out.push_back(to_json_value(view));
  return out;
}

std::uint64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void ModelRunBoard::update(const std::string& job_id, const std::string& model, std::string status,
                           std::optional<std::string> message, std::optional<std::uint8_t> progress_pct) {
  const std::uint64_t now = unix_now_seconds();
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find(runs_, job_id, &ModelRunView::job_id);
  if (it == runs_.end()) {
    if (runs_.size() >= kRunBoardLimit) {
      const auto finished = std::ranges::find_if(
          runs_, [](const ModelRunView& run) { return run.status == "ready" || run.status == "failed"; });
      if (finished != runs_.end()) runs_.erase(finished);
    }
    runs_.push_back(ModelRunView{job_id, model, std::move(status), progress_pct, std::move(message), now});
    if (observer_) observer_(runs_.back());
    return;
  }
  it->status = std::move(status);
  it->message = std::move(message);
  it->progress_pct = progress_pct;
  it->updated_at_unix = now;
  if (observer_) observer_(*it);
}

void ModelRunBoard::report_progress(const std::string& job_id, std::uint8_t progress_pct) {
  const std::uint64_t now = unix_now_seconds();
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find(runs_, job_id, &ModelRunView::job_id);
  if (it == runs_.end() || it->status != "downloading") return;
  // The step's opening entry carries a message; the first report replaces it.
  const bool opening = it->message.has_value();
  if (!opening && it->progress_pct && *it->progress_pct >= progress_pct) return;
  it->message.reset();
  it->progress_pct = progress_pct;
  it->updated_at_unix = now;
  if (observer_) observer_(*it);
}

void ModelRunBoard::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<ModelRunView> ModelRunBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace zurera
