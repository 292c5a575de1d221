#pragma once
// Pieces the two stores share. Internal to this component.

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorvane/client_common/atomic_file.hpp"
#include "qorvane/common/error.hpp"
#include "resume.hpp"

namespace qorvane::client_common::store_support {

// A system error as an error value; the code stays findable as its payload.
inline common::Error system_error(std::error_code ec) { return common::Error::with_payload(ec, ec.message()); }

// The messages one store gives its failures.
struct Messages {
  const char* read;
  const char* parse;
  const char* write;
  const char* replace;
};

inline common::Error write_failure(const WriteFailure& f, const Messages& m) {
  switch (f.step) {
    case WriteStep::CreateFolder:
      return system_error(f.code);
    case WriteStep::Write:
      return system_error(f.code).context(m.write);
    case WriteStep::Replace:
      break;
  }
  return system_error(f.code).context(m.replace);
}

// A result that one task delivers and one coroutine awaits, in either order.
template <class T>
class OneShot {
 public:
  void set(T value) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      value_.emplace(std::move(value));
      resume = std::move(resume_);
    }
    if (resume) resume();
  }

  // Completes on the awaiting coroutine's executor once the value is there.
  static boost::asio::awaitable<T> wait(std::shared_ptr<OneShot> self) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&self](auto handler) {
          std::function<void()> resume = detail::make_resumer(std::move(handler));
          {
            std::lock_guard lock(self->mu_);
            if (!self->value_) {
              self->resume_ = std::move(resume);
              return;
            }
          }
          resume();
        },
        boost::asio::use_awaitable);
    std::lock_guard lock(self->mu_);
    co_return std::move(*self->value_);
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::function<void()> resume_;
};

// Starts `fn` now: it takes its place in the file's line at once and runs on
// the blocking pool when every earlier change of the file has ended, whether
// or not the returned awaitable is ever awaited (a change asked for is made).
// The awaitable gives its result.
template <class Fn>
auto start_in_line(PathSequence& sequence, boost::asio::thread_pool* pool, Fn fn)
    -> boost::asio::awaitable<decltype(fn())> {
  assert(pool != nullptr && "this store was made without a blocking pool");
  using R = decltype(fn());
  auto done = std::make_shared<OneShot<R>>();
  boost::asio::co_spawn(
      pool->get_executor(),
      [turn = sequence.take(), f = std::move(fn), done]() mutable -> boost::asio::awaitable<void> {
        co_await turn.async_wait();
        R r = f();
        turn.release();
        done->set(std::move(r));
      },
      boost::asio::detached);
  return OneShot<R>::wait(std::move(done));
}

}  // namespace qorvane::client_common::store_support
