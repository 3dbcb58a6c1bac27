/*
 * Keeps run entries in a vector guarded by one mutex. Step changes and download percentages come
 * in through separate methods, because a percentage has to respect the step already shown; both
 * pass the written entry to the observer before unlocking.
 */
#include "model_runs/run_board.hpp"

#include <algorithm>

#include "platform/core/unix_clock.hpp"

namespace zurera {

void ModelRunBoard::update(const std::string& job_id, const std::string& model, std::string status,
                           std::optional<std::string> message, std::optional<std::uint8_t> progress_pct) {
  const std::uint64_t now = unix_seconds_now();
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find(runs_, job_id, &LocalModelRunView::job_id);
  if (it == runs_.end()) {
    if (runs_.size() >= kRunBoardLimit) {
      // Entries are appended, so the first finished one found is the oldest. With 256 entries all
      // running nothing is erased and the vector grows to 257.
      const auto finished = std::ranges::find_if(runs_, [](const LocalModelRunView& run) {
        return run.status == "ready" || run.status == "failed";
      });
      if (finished != runs_.end()) runs_.erase(finished);
    }
    runs_.push_back(
        LocalModelRunView{job_id, model, std::move(status), progress_pct, std::move(message), now});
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
  const std::uint64_t now = unix_seconds_now();
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find(runs_, job_id, &LocalModelRunView::job_id);
  if (it == runs_.end() || it->status != "downloading") return;
  // The step's opening entry carries a message; the first report replaces it.
  const bool opening = it->message.has_value();
  // Suppose the entry opens with a message and 0. A report of 0 is taken because the message marks
  // the opening, and it clears that message. After that another 0 is dropped, 7 is taken and a
  // late 5 is dropped.
  if (!opening && it->progress_pct && *it->progress_pct >= progress_pct) return;
  it->message.reset();
  it->progress_pct = progress_pct;
  it->updated_at_unix = now;
  if (observer_) observer_(*it);
}

void ModelRunBoard::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  // Entries already on the board are not replayed to a new observer; it hears only later writes.
  observer_ = std::move(observer);
}

std::vector<LocalModelRunView> ModelRunBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace zurera
