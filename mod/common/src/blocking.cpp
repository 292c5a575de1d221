#include "qorvane/common/blocking.hpp"

#include "qorvane/common/detail/resume.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace qorvane::common::detail {

boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, std::function<void()> fn) {
  namespace asio = boost::asio;
  std::exception_ptr error;
  // The handler owns the suspended caller, so `fn` and `error` stay valid until
  // it is invoked. The caller's executor counts the resume as outstanding work
  // until it has been posted, so its context outlives the pool thread's post.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &fn, &error](auto handler) {
        asio::post(pool, [&fn, &error, resume = make_resumer(std::move(handler))] {
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          resume();
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace qorvane::common::detail
