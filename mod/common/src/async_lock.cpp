#include "qorvane/common/async_lock.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <vector>

#include "async_waiter.hpp"

namespace qorvane::common {

namespace detail {

// The state shared by both locks: a mutex is this core used in exclusive mode only.
class LockCore {
 public:
  LockCore() = default;
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;

  bool try_acquire(LockMode mode) {
    std::lock_guard lock(mutex_);
    return take_if_free_locked(mode);
  }

  boost::asio::awaitable<void> acquire(LockMode mode);

  void release(LockMode mode) noexcept {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex_);
      drop_locked(mode);
      grant_locked(wake);
    }
    for (auto& w : wake) w->wake();
  }

 private:
  // Ends a wait that did not end by its wake-up being taken: leaves the queue,
  // or gives back what was granted.
  struct WaitGuard {
    LockCore& core;
    std::shared_ptr<Waiter> waiter;
    bool accepted = false;

    ~WaitGuard() {
      if (accepted) return;
      std::vector<std::shared_ptr<Waiter>> wake;
      {
        std::lock_guard lock(core.mutex_);
        if (waiter->queued) {
          core.queue_.erase(waiter->position);
          waiter->queued = false;
        } else if (waiter->granted) {
          core.drop_locked(static_cast<LockMode>(waiter->mode));
        }
        // A waiter that left the head may have held back the ones behind it.
        core.grant_locked(wake);
      }
      for (auto& w : wake) w->wake();
    }
  };

  bool compatible_locked(LockMode mode) const noexcept {
    return mode == LockMode::Shared ? !writer_ : (!writer_ && readers_ == 0);
  }

  void take_locked(LockMode mode) noexcept {
    if (mode == LockMode::Shared) {
      ++readers_;
    } else {
      writer_ = true;
    }
  }

  // Arrivals do not pass waiters: that keeps writers from being starved.
  bool take_if_free_locked(LockMode mode) noexcept {
    if (!queue_.empty() || !compatible_locked(mode)) return false;
    take_locked(mode);
    return true;
  }

  void drop_locked(LockMode mode) noexcept {
    if (mode == LockMode::Shared) {
      --readers_;
    } else {
      writer_ = false;
    }
  }

  // Hands the lock to waiters at the head of the queue, in order, as long as
  // they fit: one writer, or a run of readers.
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& wake) {
    while (!queue_.empty()) {
      auto& head = queue_.front();
      const auto mode = static_cast<LockMode>(head->mode);
      if (!compatible_locked(mode)) break;
      take_locked(mode);
      head->queued = false;
      head->granted = true;
      wake.push_back(std::move(head));
      queue_.pop_front();
    }
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitQueue queue_;
};

boost::asio::awaitable<void> LockCore::acquire(LockMode mode) {
  if (try_acquire(mode)) co_return;
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  waiter->mode = static_cast<int>(mode);
  {
    std::lock_guard lock(mutex_);
    if (take_if_free_locked(mode)) co_return;
    waiter->position = queue_.insert(queue_.end(), waiter);
    waiter->queued = true;
  }
  WaitGuard guard{*this, waiter};
  co_await waiter->wait();
  guard.accepted = true;
}

void release_lock(LockCore* core, LockMode mode) noexcept { core->release(mode); }

}  // namespace detail

using detail::LockMode;

AsyncMutex::AsyncMutex() : core_(std::make_unique<detail::LockCore>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await core_->acquire(LockMode::Exclusive);
  co_return Guard(core_.get());
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!core_->try_acquire(LockMode::Exclusive)) return std::nullopt;
  return Guard(core_.get());
}

AsyncRwLock::AsyncRwLock() : core_(std::make_unique<detail::LockCore>()) {}
AsyncRwLock::~AsyncRwLock() = default;

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await core_->acquire(LockMode::Shared);
  co_return ReadGuard(core_.get());
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await core_->acquire(LockMode::Exclusive);
  co_return WriteGuard(core_.get());
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!core_->try_acquire(LockMode::Shared)) return std::nullopt;
  return ReadGuard(core_.get());
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!core_->try_acquire(LockMode::Exclusive)) return std::nullopt;
  return WriteGuard(core_.get());
}

}  // namespace qorvane::common
