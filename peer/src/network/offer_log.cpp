/*
 * Grants each sender a few offers per clock second and counts the refused ones, which the next
 * grant hands over for the note.
 */
#include "network/offer_log.hpp"

#include "network/offer_texts.hpp"

namespace zurera {

OfferLogBudget::OfferLogBudget(Clock clock) : clock_(std::move(clock)) {}

OfferLogBudget::Grant OfferLogBudget::take(std::string_view sender) {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  if (senders_.size() >= kOfferLogSenders) {
    // Senders quiet in this second have nothing left to count.
    std::erase_if(senders_, [&](const auto& entry) { return entry.second.second != now; });
  }
  std::string key = bounded_offer_text(std::string(sender));
  // With the table full, a sender not in it uses the entry under the empty key.
  if (senders_.size() >= kOfferLogSenders && !senders_.contains(key)) key.clear();
  Sender& entry = senders_[key];
  if (entry.second != now) {
    entry.second = now;
    entry.shown = 0;
  }
  // Of seven offers in one second, five pass and two are counted; the first one granted later
  // reports 2 and resets the count.
  if (entry.shown >= kOfferLogsPerSender) {
    ++entry.held_back;
    return {};
  }
  ++entry.shown;
  return Grant{true, std::exchange(entry.held_back, 0)};
}

std::string held_back_note(const OfferLogBudget::Grant& grant) {
  if (grant.held_back == 0) return {};
  return " (" + std::to_string(grant.held_back) + " more offer(s) from this sender not shown)";
}

}  // namespace zurera
