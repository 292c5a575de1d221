#pragma once
// Test helpers for the provider client: a stand-in provider over TLS in a
// temporary folder, gateway client settings that point at it, and a runner
// of coroutines until they finish.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "api/api_error.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "qorvane/testing/provider.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::test {

// The ApiError in a failed call's chain; throws when there is none.
inline const api::ApiError& api_error(const common::Error& e) {
  const api::ApiError* api = e.find<api::ApiError>();
  if (api == nullptr) throw std::runtime_error("no ApiError in: " + e.chain_text());
  return *api;
}

// Runs coroutines as the daemon's event loops do: on one event loop of the
// test's own with one thread, so that no two parts of a coroutine (the two
// sides of an `a || b`, a completion and the code that set it up) ever run at
// once. Runs from several threads interleave on it as requests do on one of
// the daemon's loops; blocking work goes on `pool()`, which runs beside the
// loop. `run` waits (at most a generous minute).
class AsyncRunner {
 public:
  using Executor = boost::asio::io_context::executor_type;

  AsyncRunner() : thread_([this] { loop_.run(); }) {}
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;
  // What is still queued is dropped, as a stopped pool's work is.
  ~AsyncRunner() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(loop_, std::move(work), [promise](std::exception_ptr e) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value();
        }
      });
    } else {
      boost::asio::co_spawn(loop_, wrap(std::move(work)), [promise](std::exception_ptr e, std::optional<T> value) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value(std::move(*value));
        }
      });
    }
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish within 60 s");
    }
    return future.get();
  }
  // The loop, for coroutines a test spawns itself and for what outlives a
  // run (a cached gateway connection, as on the daemon's runtime loop).
  Executor loop() { return loop_.get_executor(); }
  // For blocking work only: coroutines go on the loop.
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  // co_spawn needs a default-constructible result.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
  }
  boost::asio::thread_pool pool_{2};
  boost::asio::io_context loop_{1};
  std::optional<boost::asio::executor_work_guard<Executor>> work_{std::in_place, loop_.get_executor()};
  std::thread thread_;
};

// Polls `done` until it holds or 30 s pass; the provider counts a
// connection a moment after the client sees it open.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each text parsed as a gateway address (it must parse).
std::vector<client_common::GatewayAddress> addresses(const std::vector<std::string>& texts);
client_common::GatewayAddress address(std::string text);

// Settings with the given addresses, the CA file and short time limits.
app::GatewayClientConfig gateway_settings(std::vector<std::string> addresses, std::filesystem::path ca_path);

struct ProviderEnv {
  explicit ProviderEnv(testing::ProviderOptions options = {});
  testing::TempDir dir;
  std::unique_ptr<testing::TestProvider> provider;
  app::GatewayClientConfig settings;  // the provider's address only
};

// Options whose CA file goes to `dir`.
testing::ProviderOptions provider_options(const testing::TempDir& dir);

}  // namespace qorvane::clientd::test
