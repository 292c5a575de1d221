#pragma once
// Internal: turns the completion handler of a suspended coroutine into a
// plain callable that resumes it from any thread. Include only in sources:
// it brings in Asio.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace qorvane::common::detail {

// The handler is posted to its own executor, which counts it as outstanding
// work from now until the post is done: the awaiting side's run() cannot
// return, and its context cannot go away, while a resume from another thread
// is still on its way.
template <class Handler>
std::function<void()> make_resumer(Handler handler) {
  auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared, work]() { boost::asio::post(work, std::move(*shared)); };
}

}  // namespace qorvane::common::detail
