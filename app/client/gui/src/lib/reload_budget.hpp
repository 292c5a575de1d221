#pragma once
// How often the window reloads its page after the page's web process ended:
// at most a few times within a sliding period, so that a page that takes its
// process down every time does not spin for ever.

#include <chrono>
#include <cstddef>
#include <deque>

namespace qorvane::gui {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReloadBudget(std::size_t max_reloads = 3, Clock::duration period = std::chrono::minutes(1))
      : max_reloads_(max_reloads), period_(period) {}

  // Whether a reload at `now` stays within `max_reloads` in any `period`; it is counted when it does.
  bool take(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= period_) recent_.pop_front();
    if (recent_.size() >= max_reloads_) return false;
    recent_.push_back(now);
    return true;
  }

  // Reloads counted within the period ending at the last take.
  std::size_t used() const noexcept { return recent_.size(); }
  std::size_t max_reloads() const noexcept { return max_reloads_; }
  Clock::duration period() const noexcept { return period_; }

 private:
  std::size_t max_reloads_;
  Clock::duration period_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace qorvane::gui
