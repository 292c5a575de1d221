#pragma once
// A limit on request bytes shared by many server connections.

#include <atomic>
#include <cstddef>

namespace qorvane::rpc {

// Request bytes held by every connection that shares it (across servers and
// threads): frames being read and the requests of calls not yet answered.
// Connections stop reading while it is spent.
class RequestBudget {
 public:
  explicit RequestBudget(std::size_t limit) noexcept : limit_(limit) {}
  void add(std::size_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void remove(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  bool spent() const noexcept { return used_.load(std::memory_order_relaxed) >= limit_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t limit_;
};

// In a connection's extensions: its request bytes are not counted against
// the shared budget, and it reads while the budget is spent (its own receive
// window still bounds them). For the few connections of whoever administers
// the server, whom other clients must not be able to shut out.
struct OutsideRequestBudget {};

}  // namespace qorvane::rpc
