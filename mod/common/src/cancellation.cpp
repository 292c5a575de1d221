#include "qorvane/common/cancellation.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "async_waiter.hpp"

namespace qorvane::common {

struct CancellationToken::State {
  State() = default;
  explicit State(std::shared_ptr<State> p) : parent(std::move(p)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A long chain of ancestors is released one by one, not recursively.
  ~State() {
    std::shared_ptr<State> p = std::move(parent);
    while (p && p.use_count() == 1) {
      std::shared_ptr<State> next = std::move(p->parent);
      p = std::move(next);
    }
  }

  // A token keeps its ancestors alive, so a grandchild stays reachable from
  // the root when the tokens between them are dropped.
  std::shared_ptr<State> parent;
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  // Children are held weakly: a dropped child token (with no descendants
  // left) leaves nothing behind but an expired entry, swept when the list grows.
  std::vector<std::weak_ptr<State>> children;
  std::size_t sweep_at = 8;
  detail::WaitQueue waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>(state_);
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    auto& children = state_->children;
    if (children.size() >= state_->sweep_at) {
      std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
      state_->sweep_at = std::max<std::size_t>(8, children.size() * 2);
    }
    children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const noexcept {
  // Iterative over the tree of children; nothing is woken while a lock is held.
  std::vector<std::shared_ptr<State>> pending{state_};
  std::vector<std::shared_ptr<detail::Waiter>> wake;
  while (!pending.empty()) {
    std::shared_ptr<State> state = std::move(pending.back());
    pending.pop_back();
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled.load(std::memory_order_relaxed)) continue;
      state->cancelled.store(true, std::memory_order_release);
      for (auto& w : state->waiters) {
        w->queued = false;
        w->granted = true;
        wake.push_back(std::move(w));
      }
      state->waiters.clear();
      for (auto& weak : state->children) {
        if (auto child = weak.lock()) pending.push_back(std::move(child));
      }
      state->children.clear();
    }
    for (auto& w : wake) w->wake();
    wake.clear();
  }
}

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

namespace {

// Takes a waiter out of the token's queue when its wait ends by cancellation
// or by the destruction of the waiting coroutine.
struct TokenWaitGuard {
  std::mutex& mutex;
  detail::WaitQueue& queue;
  std::shared_ptr<detail::Waiter> waiter;

  ~TokenWaitGuard() {
    std::lock_guard lock(mutex);
    if (waiter->queued) {
      queue.erase(waiter->position);
      waiter->queued = false;
    }
  }
};

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  const std::shared_ptr<State> state = state_;
  if (state->cancelled.load(std::memory_order_acquire)) co_return;
  auto waiter = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) co_return;
    waiter->position = state->waiters.insert(state->waiters.end(), waiter);
    waiter->queued = true;
  }
  TokenWaitGuard guard{state->mutex, state->waiters, waiter};
  co_await waiter->wait();
}

}  // namespace qorvane::common
