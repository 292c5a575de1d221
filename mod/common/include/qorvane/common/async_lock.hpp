#pragma once
// Locks for coroutines: AsyncMutex and AsyncRwLock.
//
// Waiting suspends the coroutine, never the thread. Waiters are served in
// arrival order: a lock that has waiters is not taken by a newcomer, so a
// writer waiting behind readers is never starved by later readers. Ownership
// is held by RAII guards (movable, default-constructible as "holds nothing").
//
// Cancel-safe: a waiter cancelled while queued (cancellation slot, `||`) or
// destroyed leaves the queue, and ownership handed to a waiter that then never
// takes it is given back, so nothing leaks.
//
// A lock must outlive its guards and its waiters, like any mutex.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace qorvane::common {

namespace detail {

class LockCore;
enum class LockMode : std::uint8_t { Shared = 1, Exclusive = 2 };

void release_lock(LockCore* core, LockMode mode) noexcept;

template <LockMode M>
class LockGuard {
 public:
  LockGuard() noexcept = default;
  explicit LockGuard(LockCore* core) noexcept : core_(core) {}
  LockGuard(LockGuard&& other) noexcept : core_(other.core_) { other.core_ = nullptr; }
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = other.core_;
      other.core_ = nullptr;
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { unlock(); }

  bool owns_lock() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

  // Gives the lock back early; the guard then holds nothing.
  void unlock() noexcept {
    if (core_ != nullptr) release_lock(std::exchange(core_, nullptr), M);
  }

 private:
  LockCore* core_ = nullptr;
};

}  // namespace detail

class AsyncMutex {
 public:
  using Guard = detail::LockGuard<detail::LockMode::Exclusive>;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws (operation aborted) when the waiting coroutine is cancelled.
  boost::asio::awaitable<Guard> lock();

  // Takes the lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  std::unique_ptr<detail::LockCore> core_;
};

class AsyncRwLock {
 public:
  using ReadGuard = detail::LockGuard<detail::LockMode::Shared>;
  using WriteGuard = detail::LockGuard<detail::LockMode::Exclusive>;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access, held together with other readers.
  boost::asio::awaitable<ReadGuard> read();
  // Exclusive access.
  boost::asio::awaitable<WriteGuard> write();

  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::unique_ptr<detail::LockCore> core_;
};

}  // namespace qorvane::common
