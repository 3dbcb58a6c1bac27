#pragma once
// The status entries of the local model runs, one per run in order of
// creation, for the dashboard's "Local runs" panel. In memory only; the lock
// is the board's own and is held only for one search and write.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/board_records.hpp"

namespace zurera {

// The board keeps at most this many entries: a new one beyond it pushes out
// the oldest finished ("ready" or "failed") entry; running ones always stay.
inline constexpr std::size_t kRunBoardLimit = 256;

class ModelRunBoard {
 public:
  // Replaces the entry's status, message, progress and time (absent values
  // clear the stored ones; the model stays), or appends a new entry.
  void update(const std::string& job_id, const std::string& model, std::string status,
              std::optional<std::string> message, std::optional<std::uint8_t> progress_pct);
  // A download percentage: taken only while the entry is still "downloading"
  // and the percentage is higher than the one shown (or the step's first), so
  // a late report never undoes a later step or a higher percentage.
  void report_progress(const std::string& job_id, std::uint8_t progress_pct);
  std::vector<LocalModelRunView> snapshot() const;

  // Called with every entry as written, under the board's lock (so in the
  // order of the writes); it must not wait or touch the board. For a live view.
  using Observer = std::function<void(const LocalModelRunView&)>;
  void set_observer(Observer observer);

 private:
  mutable std::mutex mutex_;
  std::vector<LocalModelRunView> runs_;
  Observer observer_;
};

}  // namespace zurera
