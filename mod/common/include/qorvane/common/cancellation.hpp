#pragma once
// CancellationToken: a shared, thread-safe flag that goes from not cancelled to
// cancelled once and never back.
//
// Copies share one token. `child_token()` makes a new token that is cancelled
// together with its parent (and its parent's ancestors); cancelling a child
// leaves the parent alone, and a child made from a cancelled token starts
// cancelled. `co_await token.cancelled()` suspends until the token is
// cancelled; it is cancel-safe and meant to be raced with other work:
//
//   co_await (token.cancelled() || do_work());

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qorvane::common {

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A new token cancelled when this one is.
  CancellationToken child_token() const;

  // Cancels this token and every token made from it, and wakes their waiters.
  // Any thread; later calls do nothing.
  void cancel() const noexcept;

  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once when it already is). The
  // waiting coroutine resumes on its own executor. When the waiting coroutine
  // is cancelled, this throws (operation aborted) and leaves the token as it was.
  boost::asio::awaitable<void> cancelled() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qorvane::common
