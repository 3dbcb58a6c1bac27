#pragma once
// How much of the console the offers of one sender may take. Every offer that
// reaches this peer prints a line or two (what came, what was decided), so a
// peer that sends hundreds of offers a second would otherwise fill the log as
// fast as it sends. The lines of at most kOfferLogsPerSender offers of one
// sender go out in each second; the rest are held back and counted, and the
// next line of that sender that goes out says how many were.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zurera {

inline constexpr std::uint64_t kOfferLogsPerSender = 5;
// Senders tracked in one second; past that the others share one budget, so a
// flood under ever new names cannot grow the table either.
inline constexpr std::size_t kOfferLogSenders = 1024;

class OfferLogBudget {
 public:
  // UNIX seconds.
  using Clock = std::function<std::uint64_t()>;
  explicit OfferLogBudget(Clock clock);

  struct Grant {
    bool granted = false;
    std::uint64_t held_back = 0;  // offers of this sender not shown since its last shown one
    explicit operator bool() const { return granted; }
  };
  // Whether the lines of one more offer of `sender` may go out now.
  Grant take(std::string_view sender);

 private:
  struct Sender {
    std::uint64_t second = 0;
    std::uint64_t shown = 0;
    std::uint64_t held_back = 0;
  };

  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Sender, std::less<>> senders_;
};

// The note a shown offer line ends with when earlier ones were held back, else "".
std::string held_back_note(const OfferLogBudget::Grant& grant);

}  // namespace zurera
