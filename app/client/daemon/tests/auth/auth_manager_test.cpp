// Token state, on-demand refresh with backoff, sign-in, sign-out and the
// background refresh task, against the stand-in provider over TLS with
// controllable clocks.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <future>
#include <optional>

#include "daemon/auth/auth_manager.hpp"
#include "support/log_capture.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd::auth {
namespace {

using test::AsyncRunner;
using test::ProviderEnv;
using testing::Script;
using namespace std::chrono_literals;

// Clocks the test moves: the wall clock stands at the moment the fixture was
// made plus an offset, so no second boundary can pass under a comparison of
// expiry times; the monotonic clock runs with the real one plus an offset.
struct TestClock {
  std::chrono::system_clock::time_point wall_base = std::chrono::system_clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> wall_offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> mono_offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  AuthClock clock() const {
    AuthClock c;
    c.wall = [base = wall_base, w = wall_offset_s] { return base + std::chrono::seconds(w->load()); };
    c.monotonic = [m = mono_offset_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(m->load()); };
    return c;
  }
};

// Completes once no token refresh is under way.
boost::asio::awaitable<void> refresh_ended(std::shared_ptr<AuthManager> manager) {
  auto held = co_await manager->hold_refreshes();
}

class AuthManagerTest : public ::testing::Test {
 protected:
  AuthManagerTest() { make_manager(env.dir / "data" / "tokens.json"); }

  void make_manager(const std::filesystem::path& tokens) {
    manager = std::make_shared<AuthManager>(env.settings, client_common::AuthStore(tokens, files), &files);
    manager->clock = clock.clock();
  }

  std::int64_t now() const { return unix_now_secs(manager->clock); }

  // Signs "demo@example.net" in with tokens the provider knows, expiring at now + the given seconds.
  // `provider_refresh_in` lets the provider keep the refresh token longer than the stored record says.
  client_common::AuthState seed(std::int64_t access_in, std::int64_t refresh_in, bool write_file = true,
                                std::optional<std::int64_t> provider_refresh_in = std::nullopt) {
    auto t = env.provider->issue_tokens("demo@example.net", now() + access_in,
                                        now() + provider_refresh_in.value_or(refresh_in));
    client_common::AuthState s{"demo@example.net",
                               {t.access_token, t.refresh_token, t.access_expires_at, now() + refresh_in}};
    manager->state = s;
    if (write_file) {
      EXPECT_TRUE(manager->token_store.save_sync(s).ok());
    }
    return s;
  }

  bool token_file_exists() const { return std::filesystem::exists(manager->token_store.path()); }

  ProviderEnv env;
  TestClock clock;
  // Torn down in this order: the manager (its channels post to the runner),
  // the file and search pool (it resumes coroutines on the runner), the runner.
  AsyncRunner runner;
  boost::asio::thread_pool files{1};
  std::shared_ptr<AuthManager> manager;
};

TEST_F(AuthManagerTest, RefreshMarginIsStrict) {
  EXPECT_FALSE(runner.run(manager->needs_refresh()));
  struct Case {
    std::int64_t access_in;
    bool due;
  };
  for (Case c : {Case{300, false}, Case{299, true}, Case{3600, false}, Case{-10, true}}) {
    SCOPED_TRACE(c.access_in);
    seed(c.access_in, 10000, false);
    EXPECT_EQ(runner.run(manager->needs_refresh()), c.due);
  }
}

TEST_F(AuthManagerTest, SignedOutGivesNotLoggedInWithoutARemoteCall) {
  auto token = runner.run(manager->valid_access_token());
  ASSERT_FALSE(token.ok());
  ASSERT_NE(token.error().find<AuthError>(), nullptr);
  EXPECT_EQ(*token.error().find<AuthError>(), AuthError::NotLoggedIn);
  EXPECT_EQ(token.error().message(), "Not logged in");
  EXPECT_EQ(env.provider->calls("Refresh"), 0);
}

TEST_F(AuthManagerTest, ExpiryGateOfTheRefreshToken) {
  // A refresh token that expires this very second still refreshes (the
  // provider itself keeps the token for an hour, as its clock runs on).
  auto held = seed(100, 0, true, 3600);
  auto token = runner.run(manager->valid_access_token());
  ASSERT_TRUE(token.ok()) << token.error().chain_text();
  EXPECT_NE(*token, held.tokens.access_token);
  EXPECT_EQ(env.provider->calls("Refresh"), 1);
  auto saved = manager->token_store.load_sync();
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ((*saved)->tokens.access_token, *token);
  EXPECT_EQ((*saved)->username, "demo@example.net");

  // One second past: signed out, file removed, no remote call, backoff untouched.
  seed(100, -1);
  auto expired = runner.run(manager->valid_access_token());
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(*expired.error().find<AuthError>(), AuthError::LoginRequired);
  EXPECT_EQ(expired.error().message(), "Refresh token expired, please login again");
  EXPECT_FALSE(manager->state.has_value());
  EXPECT_FALSE(token_file_exists());
  EXPECT_EQ(env.provider->calls("Refresh"), 1);
  EXPECT_EQ(manager->backoff.failures, 0u);
}

TEST_F(AuthManagerTest, RejectedRefreshSignsOut) {
  for (rpc::Code code : {rpc::Code::NotFound, rpc::Code::Unauthenticated}) {
    SCOPED_TRACE(static_cast<int>(code));
    manager->backoff = {};
    seed(100, 10000);
    env.provider->script("Refresh", Script{rpc::Status(code, "gone"), {}, false, 1});
    auto r = runner.run(manager->valid_access_token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error().find<AuthError>(), AuthError::LoginRequired);
    EXPECT_FALSE(manager->state.has_value());
    EXPECT_FALSE(token_file_exists());
    EXPECT_EQ(manager->backoff.failures, 1u);
  }
}

TEST_F(AuthManagerTest, TransientFailureBacksOffAndKeepsTheCurrentToken) {
  auto held = seed(200, 10000);
  const auto backoff_window = [&](std::int64_t lo_ms) {
    const auto ahead = *manager->backoff.next_retry_at - manager->clock.monotonic();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count();
    EXPECT_GE(ms, lo_ms - 100);  // the time the call itself took
    EXPECT_LE(ms, lo_ms + 499);
  };

  // The refresh itself fails with the provider's status...
  env.provider->script("Refresh", Script{rpc::Status(rpc::Code::Unavailable, "busy"), {}, false, 1});
  auto failed = runner.run(manager->refresh_access_token());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().find<api::ApiError>()->kind(), api::ApiError::Kind::Request);
  EXPECT_EQ(manager->backoff.failures, 1u);
  backoff_window(2000);

  // ...within the window the current token comes back without a call...
  auto within = runner.run(manager->valid_access_token());
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(*within, held.tokens.access_token);
  EXPECT_EQ(env.provider->calls("Refresh"), 1);

  // ...after it a second failure still gives the caller its working token.
  *clock.mono_offset_ms += 3000;
  env.provider->script("Refresh", Script{rpc::Status(rpc::Code::PermissionDenied, "no"), {}, false, 1});
  auto kept = runner.run(manager->valid_access_token());
  ASSERT_TRUE(kept.ok()) << kept.error().chain_text();
  EXPECT_EQ(*kept, held.tokens.access_token);
  EXPECT_EQ(env.provider->calls("Refresh"), 2);
  EXPECT_EQ(manager->backoff.failures, 2u);
  backoff_window(4000);
  EXPECT_TRUE(manager->state.has_value());

  // No gateway at all is transient too.
  *clock.mono_offset_ms += 5000;
  {
    auto unreachable = manager->gateway_settings;
    unreachable.addresses = test::addresses({"https://127.0.0.1:1"});
    auto other = std::make_shared<AuthManager>(unreachable, client_common::AuthStore(env.dir / "t2.json", files));
    other->clock = clock.clock();
    other->state = manager->state;
    auto r = runner.run(other->valid_access_token());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, held.tokens.access_token);
  }

  // A success resets the record.
  auto fresh = runner.run(manager->valid_access_token());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, held.tokens.access_token);
  EXPECT_EQ(manager->backoff.failures, 0u);
  EXPECT_FALSE(manager->backoff.next_retry_at.has_value());
}

// A refresh that runs out of time is not left to finish on its connection:
// the connection is aborted at once and the next refresh connects afresh.
TEST_F(AuthManagerTest, ARefreshOutOfTimeAbortsItsConnectionAndTheNextConnectsAfresh) {
  manager->gateway_settings.refresh_timeout = 1s;
  seed(-5, 10000);  // expired: every call refreshes, backoff or not
  ASSERT_TRUE(runner.run(manager->refresh_access_token()).ok());
  const auto first = manager->refresh_client.current();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(env.provider->connections(), 1);

  *clock.wall_offset_s += 3700;  // the new token has expired too
  // (The held call would fail late rather than rotate the token: here the
  // provider has the request, which a real network would not deliver.)
  env.provider->script("Refresh", Script{rpc::Status(rpc::Code::Unavailable, "late"), 30s, false, 1});
  auto timed_out = runner.run(manager->refresh_access_token());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().find<api::ApiError>()->status()->code(), rpc::Code::DeadlineExceeded);
  EXPECT_TRUE(first->channel.aborted());

  auto next = runner.run(manager->refresh_access_token());
  ASSERT_TRUE(next.ok()) << next.error().chain_text();
  EXPECT_TRUE(test::eventually([&] { return env.provider->connections() == 2; })) << env.provider->connections();
  EXPECT_FALSE(manager->refresh_client.current()->channel.aborted());
}

// A provider slower than a caller waits: the caller goes on with the current
// token at its own limit, and the refresh, with a deadline of its own, keeps
// the answer that spent the refresh token.
TEST_F(AuthManagerTest, ACallerStopsWaitingAtItsLimitAndTheRefreshKeepsItsLateAnswer) {
  manager->gateway_settings.request_timeout = 1s;
  manager->gateway_settings.refresh_timeout = 10s;
  const auto held = seed(60, 10000);  // due (within the margin), not expired
  env.provider->script("Refresh", Script{std::nullopt, 2500ms, false, 1});
  const auto start = std::chrono::steady_clock::now();
  auto token = runner.run(manager->valid_access_token());
  ASSERT_TRUE(token.ok()) << token.error().chain_text();
  EXPECT_EQ(*token, held.tokens.access_token);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(test::eventually([&] {
    auto now = runner.run(manager->current_state());
    return now && now->tokens.refresh_token != held.tokens.refresh_token;
  })) << "the late answer was not kept";
  // The refresh ends, its write of the token file included, before the
  // fixture's pools go.
  runner.run(refresh_ended(manager));
}

// A refresh under way when its session ends (a sign-out, a new sign-in) does
// not touch the session that exists when its answer comes: neither its
// tokens nor its "log in again".
TEST_F(AuthManagerTest, ARefreshAnswerAppliesOnlyToTheSessionWhoseTokenItSent) {
  struct Case {
    const char* name;
    std::optional<rpc::Status> answer;  // none: new tokens
  };
  for (const Case& c : {Case{"tokens", std::nullopt}, Case{"refused", rpc::Status(rpc::Code::Unauthenticated, "no")}}) {
    SCOPED_TRACE(c.name);
    seed(-5, 10000);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    Script held{c.answer, {}, false, 1};
    held.arrived = [arrived] { *arrived = true; };
    held.hold = [release] { return release->load(); };
    env.provider->script("Refresh", held);
    auto refresh = std::async(std::launch::async, [this] { return runner.run(manager->refresh_access_token()); });
    ASSERT_TRUE(test::eventually([&] { return arrived->load(); }));
    // A new session meanwhile (the same user signing in again is one as well).
    auto signed_in = runner.run(manager->login("demo@example.net", "demo-password"));
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().chain_text();
    const auto fresh = runner.run(manager->current_state());
    *release = true;
    auto outcome = refresh.get();
    EXPECT_TRUE(outcome.ok()) << outcome.error().chain_text();
    EXPECT_EQ(runner.run(manager->current_state()), fresh);
    auto stored = manager->token_store.load_sync();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, fresh);
  }
}

// A caller that goes away while its refresh is on the way (a local request
// dropped midway, a connect ended by the daemon's stop) does not take the
// refresh with it: the provider's answer, for which it spent the old refresh
// token, is stored all the same. The log tells how long the caller waited,
// not its limit.
TEST_F(AuthManagerTest, ARefreshWhoseCallerGoesAwayStillStoresItsAnswer) {
  manager->gateway_settings.request_timeout = 10s;
  const auto held = seed(-5, 10000);
  test::LogCapture logs;
  env.provider->script("Refresh", Script{std::nullopt, 300ms, false, 1});  // answers late
  auto leave_early = [this]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    auto first = co_await (manager->valid_access_token() || timer.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 1;
  };
  ASSERT_TRUE(runner.run(leave_early()));
  EXPECT_EQ(logs.count("Access token refresh still under way after"), 1) << logs.peek();
  EXPECT_EQ(logs.count("Access token refresh still under way after 10000 ms"), 0) << logs.peek();
  EXPECT_TRUE(test::eventually([&] {
    auto now = runner.run(manager->current_state());
    return now && now->tokens.refresh_token != held.tokens.refresh_token;
  }));
  *clock.wall_offset_s += 3700;
  auto next = runner.run(manager->valid_access_token());
  ASSERT_TRUE(next.ok()) << next.error().chain_text();
  EXPECT_EQ(env.provider->calls("Refresh"), 2);
}

TEST_F(AuthManagerTest, ExpiredAccessTokenIgnoresTheBackoff) {
  auto held = seed(-5, 10000);
  manager->backoff.failures = 3;
  manager->backoff.next_retry_at = manager->clock.monotonic() + 1h;
  // A transient failure cannot hand out an expired token.
  env.provider->script("Refresh", Script{rpc::Status(rpc::Code::Unavailable, "busy"), {}, false, 1});
  auto failed = runner.run(manager->valid_access_token());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().find<api::ApiError>()->kind(), api::ApiError::Kind::Request);
  auto token = runner.run(manager->valid_access_token());
  ASSERT_TRUE(token.ok()) << token.error().chain_text();
  EXPECT_NE(*token, held.tokens.access_token);
  EXPECT_EQ(env.provider->calls("Refresh"), 2);
}

TEST(RefreshBackoffRecord, DelaysDoubleUpToTheCapAndCountSaturates) {
  // Wall clock on a whole second: no jitter.
  AuthClock fixed;
  const auto mono = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  fixed.monotonic = [mono] { return mono; };
  fixed.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  RefreshBackoff b;
  const std::int64_t expected[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (std::int64_t ms : expected) {
    b.record_refresh_failure(fixed);
    EXPECT_EQ(*b.next_retry_at - mono, std::chrono::milliseconds(ms));
  }
  EXPECT_TRUE(b.in_refresh_backoff(fixed));
  b.failures = UINT32_MAX - 1;
  b.record_refresh_failure(fixed);
  b.record_refresh_failure(fixed);
  EXPECT_EQ(b.failures, UINT32_MAX);
  EXPECT_EQ(*b.next_retry_at - mono, 60000ms);

  // Jitter from the sub-second nanoseconds; none before 1970, where Unix time is 0.
  AuthClock jittery = fixed;
  jittery.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(5) + 1234567891ns); };
  RefreshBackoff j;
  j.record_refresh_failure(jittery);
  EXPECT_EQ(*j.next_retry_at - mono, std::chrono::milliseconds(2000 + 234567891 % 500));
  AuthClock early = fixed;
  early.wall = [] { return std::chrono::system_clock::time_point(-std::chrono::seconds(5) - 300ms); };
  RefreshBackoff e;
  e.record_refresh_failure(early);
  EXPECT_EQ(*e.next_retry_at - mono, 2000ms);
  EXPECT_EQ(unix_now_secs(early), 0);
  // The deadline itself is no longer inside the window.
  AuthClock at_deadline = fixed;
  at_deadline.monotonic = [d = *e.next_retry_at] { return d; };
  EXPECT_FALSE(e.in_refresh_backoff(at_deadline));
}

TEST_F(AuthManagerTest, ConcurrentCallersShareOneRefresh) {
  seed(100, 10000);
  env.provider->script("Refresh", Script{std::nullopt, 300ms, false, 1});
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = runner.run([](std::shared_ptr<AuthManager> m) -> boost::asio::awaitable<
                                                                std::tuple<common::Result<std::string>, common::Result<std::string>>> {
    auto a = m->valid_access_token();
    auto b = m->valid_access_token();
    co_return co_await (std::move(a) && std::move(b));
  }(manager));
  ASSERT_TRUE(std::get<0>(both).ok());
  ASSERT_TRUE(std::get<1>(both).ok());
  EXPECT_EQ(*std::get<0>(both), *std::get<1>(both));
  EXPECT_EQ(env.provider->calls("Refresh"), 1);
}

TEST_F(AuthManagerTest, FailedSaveAfterRefreshKeepsTheNewTokensInMemory) {
  // The token file's folder cannot be made: its parent is a file.
  env.dir.write("blocker", "x");
  make_manager(env.dir / "blocker" / "tokens.json");
  seed(100, 10000, false);
  auto r = runner.run(manager->refresh_access_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(manager->backoff.failures, 1u);
  auto token = runner.run(manager->valid_access_token());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, manager->state->tokens.access_token);
  EXPECT_EQ(env.provider->calls("Refresh"), 1);
}

TEST_F(AuthManagerTest, SignOutLeavesNoTokenFileWhateverSavesWereInFlight) {
  EXPECT_TRUE(runner.run(manager->clear_auth_state()).ok());  // nothing to remove
  EXPECT_TRUE(runner.run(manager->save_auth_state()).ok());   // signed out: writes nothing
  EXPECT_FALSE(token_file_exists());
  using namespace boost::asio::experimental::awaitable_operators;
  for (int i = 0; i < 30; ++i) {
    seed(3600, 10000, false);
    runner.run([](std::shared_ptr<AuthManager> m) -> boost::asio::awaitable<void> {
      auto save = m->save_auth_state();
      auto clear = m->clear_auth_state();
      auto [saved, cleared] = co_await (std::move(save) && std::move(clear));
      (void)saved;
      (void)cleared;
    }(manager));
    ASSERT_FALSE(token_file_exists()) << "round " << i;
    ASSERT_FALSE(manager->state.has_value());
  }
}

TEST_F(AuthManagerTest, SignInStoresTheUserAndItsTokens) {
  auto tokens = runner.run(manager->login("demo@example.net", "demo-password"));
  ASSERT_TRUE(tokens.ok()) << tokens.error().chain_text();
  auto saved = manager->token_store.load_sync();
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ((*saved)->username, "demo@example.net");
  EXPECT_EQ((*saved)->tokens.access_token, tokens->access_token);
  EXPECT_EQ(manager->state, **saved);

  // A failed sign-in leaves the signed-in user as it was and reuses the client.
  auto wrong = runner.run(manager->login("demo@example.net", "wrong"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(manager->state->tokens.access_token, tokens->access_token);
  EXPECT_TRUE(test::eventually([&] { return env.provider->connections() == 1; }));

  // Sign-out: memory, then the file.
  EXPECT_TRUE(runner.run(manager->clear_auth_state()).ok());
  EXPECT_FALSE(manager->state.has_value());
  EXPECT_FALSE(token_file_exists());
}

TEST_F(AuthManagerTest, ProofOfWorkRunsOnTheBlockingPool) {
  // Hold the manager's blocking pool: a search on it cannot start, while one
  // on the calling thread would be done at once.
  boost::asio::thread_pool search{1};
  manager = std::make_shared<AuthManager>(env.settings, client_common::AuthStore(env.dir / "t.json", files), &search);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  boost::asio::post(search, [released] { released.wait(); });
  auto signed_in = std::make_shared<std::promise<bool>>();
  auto outcome = signed_in->get_future();
  auto sign_in = [](std::shared_ptr<AuthManager> m) -> boost::asio::awaitable<bool> {
    auto r = co_await m->login("demo@example.net", "demo-password");
    co_return r.ok();
  };
  boost::asio::co_spawn(runner.loop(), sign_in(manager),
                        [signed_in](std::exception_ptr, bool ok) { signed_in->set_value(ok); });
  EXPECT_TRUE(test::eventually([&] { return env.provider->calls("Login") == 1; }));
  EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout);
  // The I/O threads still serve other work meanwhile.
  EXPECT_FALSE(runner.run(manager->needs_refresh()));
  release->set_value();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  EXPECT_EQ(env.provider->calls("Login"), 2);
  manager.reset();
}

TEST_F(AuthManagerTest, SignInWhoseSaveFailsStaysSignedInMemory) {
  env.dir.write("blocker", "x");
  make_manager(env.dir / "blocker" / "tokens.json");
  auto r = runner.run(manager->login("demo@example.net", "demo-password"));
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(manager->state.has_value());
  EXPECT_EQ(manager->state->username, "demo@example.net");
}

TEST_F(AuthManagerTest, LoadStateReadsTheTokenFile) {
  auto held = seed(3600, 10000);
  manager->state.reset();
  ASSERT_TRUE(runner.run(manager->load_state()).ok());
  EXPECT_EQ(manager->state, held);
  env.dir.write("data/tokens.json", "{not json");
  manager->state.reset();
  auto bad = runner.run(manager->load_state());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to parse token file");
  EXPECT_FALSE(manager->state.has_value());
}

TEST_F(AuthManagerTest, BackgroundTaskRefreshesAtOnceAndStopsOnShutdown) {
  auto held = seed(100, 10000);
  common::CancellationToken shutdown;
  auto done = std::make_shared<std::promise<void>>();
  boost::asio::co_spawn(runner.loop(), run_refresh_task(manager, shutdown, 100ms),
                        [done](std::exception_ptr) { done->set_value(); });
  EXPECT_TRUE(test::eventually([&] { return env.provider->calls("Refresh") >= 1; }));
  EXPECT_TRUE(test::eventually([&] {
    auto s = manager->token_store.load_sync();
    return s.ok() && s->has_value() && (*s)->tokens.access_token != held.tokens.access_token;
  }));
  // A few more ticks find nothing due.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(env.provider->calls("Refresh"), 1);
  shutdown.cancel();
  EXPECT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(AuthManagerTest, BackgroundTaskClearsAnExpiredSignIn) {
  seed(-100, -50);
  common::CancellationToken shutdown;
  auto done = std::make_shared<std::promise<void>>();
  boost::asio::co_spawn(runner.loop(), run_refresh_task(manager, shutdown, 100ms),
                        [done](std::exception_ptr) { done->set_value(); });
  EXPECT_TRUE(test::eventually([&] { return !token_file_exists(); }));
  shutdown.cancel();
  EXPECT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(manager->state.has_value());
  EXPECT_EQ(env.provider->calls("Refresh"), 0);
}

TEST_F(AuthManagerTest, RefreshTaskEndsAtOnceWhenShutdownCameFirst) {
  seed(100, 10000);
  common::CancellationToken shutdown;
  shutdown.cancel();
  runner.run(run_refresh_task(manager, shutdown, 100ms));
  EXPECT_EQ(env.provider->calls("Refresh"), 0);
}

}  // namespace
}  // namespace qorvane::clientd::auth
