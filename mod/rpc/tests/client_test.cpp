// The client channel's unary call against our server and against a raw
// HTTP/2 server that answers in ways ours never does.

#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "fixtures.hpp"
#include "qorvane/rpc/asio_stream.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"

namespace qorvane::rpc::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using CallResult = common::Result<UnaryReply, Status>;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Waits up to 30 s for what the server's handlers record; true once `seen_it()` holds.
template <class Pred>
bool handler_has(Pred seen_it) {
  for (int i = 0; i < 6000 && !seen_it(); ++i) std::this_thread::sleep_for(5ms);
  return seen_it();
}

struct Seen {
  std::atomic<int> calls{0};
  std::atomic<bool> slow_started{false};
  std::atomic<int> slow_starts{0};
  std::atomic<bool> slow_cancelled{false};
  std::atomic<int> slow_cancellations{0};
  std::mutex mu;
  std::string authorization;
};

std::shared_ptr<RawService> echo_service(std::shared_ptr<Seen> seen) {
  auto svc = std::make_shared<RawService>("test.v1.Echo");
  svc->add("Echo", [seen](Bytes in, Metadata md, Extensions ext) -> asio::awaitable<Reply> {
    ++seen->calls;
    if (auto a = md.get("authorization")) {
      std::lock_guard lock(seen->mu);
      seen->authorization = std::string(*a);
    }
    Metadata out;
    out.append("x-echo", "1");
    if (const auto* peer = ext.get<UnixPeer>()) out.append("x-peer-uid", std::to_string(peer->uid));
    co_return bytes_reply(std::move(in), std::move(out));
  });
  svc->add("Fail", [](Bytes in, Metadata, Extensions) -> asio::awaitable<Reply> {
    Status st(Code::PermissionDenied, std::string(in.begin(), in.end()));
    st.set_details("\x08\x07");
    st.metadata().append("x-why", "because");
    co_return st;
  });
  svc->add("Throw", [](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> {
    throw std::runtime_error("handler bug");
    co_return Status();
  });
  svc->add("Slow", [seen](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> {
    seen->slow_started = true;
    ++seen->slow_starts;
    try {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, 30s);
      co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      seen->slow_cancelled = true;
      ++seen->slow_cancellations;
      throw;
    }
    co_return bytes_reply({});
  });
  return svc;
}

class ChannelToOurServer : public ::testing::Test {
 protected:
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  ServerFixture fx{echo_service(seen)};
};

TEST_F(ChannelToOurServer, UnaryCallAndStatus) {
  auto path = fx.socket_path();
  auto [ok, failed] = run([&]() -> asio::awaitable<std::pair<CallResult, CallResult>> {
    auto ex = co_await asio::this_coro::executor;
    Channel ch(ex, unix_connector(path));
    Metadata md;
    md.append("authorization", "Bearer token-value");
    auto a = co_await ch.unary("/test.v1.Echo/Echo", make_frame(text_bytes("ping")), md);
    auto b = co_await ch.unary("/test.v1.Echo/Fail", make_frame(text_bytes("no: 100% \xc3\xa9")));
    co_return std::make_pair(std::move(a), std::move(b));
  });
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(text_of(ok.value().message), "ping");
  EXPECT_EQ(ok.value().metadata.get("x-echo"), "1");
  EXPECT_EQ(ok.value().metadata.get("x-peer-uid"), std::to_string(::getuid()));
  EXPECT_FALSE(ok.value().metadata.contains("grpc-status"));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->authorization, "Bearer token-value");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), Code::PermissionDenied);
  EXPECT_EQ(failed.error().message(), "no: 100% \xc3\xa9");
  EXPECT_EQ(failed.error().details(), "\x08\x07");
  EXPECT_EQ(failed.error().metadata().get("x-why"), "because");
}

TEST_F(ChannelToOurServer, ManyConcurrentCallsShareOneConnection) {
  auto path = fx.socket_path();
  auto results = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    Channel ch(ex, unix_connector(path));
    std::vector<std::future<std::optional<CallResult>>> futs;
    for (int i = 0; i < 100; ++i) {
      futs.push_back(
          asio::co_spawn(ex, optional_of(ch.unary("/test.v1.Echo/Echo", make_frame(text_bytes(std::to_string(i))))),
                         asio::use_future));
    }
    // Let the calls run, then collect them.
    std::vector<std::string> out;
    asio::steady_timer t(ex);
    for (auto& f : futs) {
      while (f.wait_for(0s) != std::future_status::ready) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      auto r = std::move(*f.get());
      out.push_back(r.ok() ? text_of(r.value().message) : r.error().message());
    }
    co_return out;
  });
  ASSERT_EQ(results.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(seen->calls.load(), 100);
}

TEST_F(ChannelToOurServer, CancelledCallerResetsTheStream) {
  auto path = fx.socket_path();
  bool timer_won = run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    Channel ch(ex, unix_connector(path));
    asio::steady_timer t(ex, 100ms);
    auto r = co_await (ch.unary("/test.v1.Echo/Slow", make_frame({})) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  });
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(handler_has([&] { return seen->slow_cancelled.load(); }));
}

// Calls on one connection after calls their callers gave up on: each
// answer reaches its own caller, each cancellation its own handler, and OK
// and failed outcomes stay apart (the connections reuse what a call left).
TEST_F(ChannelToOurServer, CallsAfterCancelledOnesOnTheSameConnection) {
  auto path = fx.socket_path();
  asio::io_context ioc;
  Channel ch(ioc.get_executor(), unix_connector(path));
  // The caller gives up once the handler runs (a reset that overtakes the
  // request would leave no handler to cancel), within 30 s.
  auto give_up_on_slow = [&](int round) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto handler_started = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 6000 && seen->slow_starts.load() < round; ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    auto r = co_await (ch.unary("/test.v1.Echo/Slow", make_frame({})) || handler_started());
    co_return r.index() == 1;
  };
  auto echo = [&](std::string text) -> asio::awaitable<CallResult> {
    co_return co_await ch.unary("/test.v1.Echo/Echo", make_frame(text_bytes(text)));
  };
  auto run_here = [&](auto aw) {
    auto f = asio::co_spawn(ioc, optional_of(std::move(aw)), asio::use_future);
    ioc.restart();
    while (f.wait_for(0s) != std::future_status::ready) ioc.run_one();
    return std::move(*f.get());
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(run_here(give_up_on_slow(round)));
    // The channel's loop runs meanwhile: it is the one that sends the reset.
    for (int i = 0; i < 3000 && seen->slow_cancellations.load() < round; ++i) {
      ioc.restart();
      if (ioc.run_for(10ms) == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(seen->slow_cancellations.load(), round);
    auto a = run_here(echo("a" + std::to_string(round)));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(text_of(a.value().message), "a" + std::to_string(round));
    EXPECT_EQ(a.value().metadata.get("x-echo"), "1");
    EXPECT_FALSE(a.value().metadata.contains("grpc-status"));
    auto failed = run_here(ch.unary("/test.v1.Echo/Fail", make_frame(text_bytes("no"))));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), Code::PermissionDenied);
    EXPECT_EQ(failed.error().message(), "no");
    EXPECT_EQ(failed.error().metadata().get("x-why"), "because");
  }
  EXPECT_EQ(fx.server().connection_count(), 1u);
  ch.close();
  ioc.restart();
  ioc.poll();
}

// A caller still waiting when its event loop is destroyed is let go, and
// with it its connection: the server sees the client leave.
TEST_F(ChannelToOurServer, CallerWaitingWhenItsEventLoopEndsLetsItsConnectionGo) {
  const std::string path = fx.socket_path();
  std::atomic<bool> resumed{false};
  {
    auto io = std::make_unique<asio::io_context>();
    // Parameters, not captures: the coroutine outlives the lambda object.
    auto caller = [](std::string socket, std::atomic<bool>& after_call) -> asio::awaitable<void> {
      ChannelOptions opt;
      opt.single_threaded = true;
      Channel ch(co_await asio::this_coro::executor, unix_connector(socket), opt);
      auto r = co_await ch.unary("/test.v1.Echo/Slow", make_frame({}));
      after_call = true;
    };
    asio::co_spawn(*io, caller(path, resumed), asio::detached);
    std::thread t([&] { io->run(); });
    ASSERT_TRUE(handler_has([&] { return seen->slow_started.load(); }));
    io->stop();
    t.join();
    io.reset();  // the caller's coroutine is destroyed where it waits
  }
  EXPECT_FALSE(resumed.load());
  EXPECT_TRUE(handler_has([&] { return seen->slow_cancelled.load(); }));
}

// A handler that ends abnormally writes no answer; its stream is reset so
// that the client is not left waiting, and the connection goes on.
TEST_F(ChannelToOurServer, AbnormalHandlerEndResetsTheStream) {
  auto path = fx.socket_path();
  auto [failed, next] = run([&]() -> asio::awaitable<std::pair<CallResult, CallResult>> {
    auto ex = co_await asio::this_coro::executor;
    Channel ch(ex, unix_connector(path));
    auto a = co_await ch.unary("/test.v1.Echo/Throw", make_frame({}));
    auto b = co_await ch.unary("/test.v1.Echo/Echo", make_frame(text_bytes("after")));
    co_return std::make_pair(std::move(a), std::move(b));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), Code::Internal);
  EXPECT_EQ(failed.error().message(), "stream reset by the server: error code 2");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(text_of(next.value().message), "after");
}

TEST_F(ChannelToOurServer, RequestTimeout) {
  auto path = fx.socket_path();
  auto r = run([&]() -> asio::awaitable<CallResult> {
    ChannelOptions opt;
    opt.request_timeout = 50ms;
    auto ex = co_await asio::this_coro::executor;
    Channel ch(ex, unix_connector(path), opt);
    co_return co_await ch.unary("/test.v1.Echo/Slow", make_frame({}));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), Code::DeadlineExceeded);
}

TEST_F(ChannelToOurServer, InvalidMetadataIsRefusedBeforeSending) {
  auto path = fx.socket_path();
  auto r = run([&]() -> asio::awaitable<CallResult> {
    auto ex = co_await asio::this_coro::executor;
    Channel ch(ex, unix_connector(path));
    Metadata md;
    md.append("authorization", "Bearer a\nb");
    co_return co_await ch.unary("/test.v1.Echo/Echo", make_frame({}), md);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), Code::Internal);
  EXPECT_EQ(r.error().message().find("a\nb"), std::string::npos);
  EXPECT_EQ(seen->calls.load(), 0);
}

// Server and client on one io_context run by one thread, without strands;
// each call starts the moment the previous one returns (the caller resumes
// right after the connection has read the answer).
TEST(Channel, SingleThreadedServerAndClient) {
  TempDir dir;
  auto seen = std::make_shared<Seen>();
  asio::io_context ioc{1};
  auto listener = UnixListener::bind(ioc.get_executor(), (dir / "one.sock").string());
  ASSERT_TRUE(listener.ok());
  ServerOptions server_options;
  server_options.single_threaded = true;
  Server server(ioc.get_executor(), echo_service(seen), server_options);
  asio::co_spawn(ioc, server.serve(*listener.value()), asio::detached);
  int good = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        ChannelOptions opt;
        opt.single_threaded = true;
        Channel ch(ioc.get_executor(), unix_connector((dir / "one.sock").string()), opt);
        for (int i = 0; i < 200; ++i) {
          std::string text = std::to_string(i);
          auto r = co_await ch.unary("/test.v1.Echo/Echo", make_frame(text_bytes(text)));
          if (r.ok() && text_of(r.value().message) == text) ++good;
        }
        ch.close();
        server.stop();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(good, 200);
  EXPECT_EQ(seen->calls.load(), 200);
}

TEST_F(ChannelToOurServer, KeepAlivePingsAreAnswered) {
  auto path = fx.socket_path();
  auto r = run([&]() -> asio::awaitable<CallResult> {
    auto ex = co_await asio::this_coro::executor;
    ChannelOptions opt;
    opt.keepalive_interval = 5ms;
    opt.keepalive_timeout = 2s;
    opt.keepalive_while_idle = true;
    Channel ch(ex, unix_connector(path), opt);
    auto first = co_await ch.unary("/test.v1.Echo/Echo", make_frame(text_bytes("a")));
    if (!first.ok()) co_return first;
    // Idle for a few PING rounds; the connection stays up.
    asio::steady_timer t(ex, 60ms);
    co_await t.async_wait(asio::use_awaitable);
    auto second = co_await ch.unary("/test.v1.Echo/Echo", make_frame(text_bytes("b")));
    ch.close();
    co_return second;
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text_of(r.value().message), "b");
}

// A peer on a Unix socket that accepts one connection and never answers anything.
struct SilentPeer {
  explicit SilentPeer(asio::io_context& ioc) {
    auto bound = UnixListener::bind(ioc.get_executor(), path);
    if (!bound.ok()) return;
    listener = std::move(bound).value();
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          auto c = co_await listener->next();
          if (c.ok()) held = std::move(c.value().stream);
        },
        asio::detached);
  }

  TempDir dir;
  std::string path = (dir / "silent.sock").string();
  std::unique_ptr<UnixListener> listener;  // none: the socket could not be bound
  std::unique_ptr<ByteStream> held;
};

TEST(Channel, UnansweredKeepAliveEndsTheCall) {
  asio::io_context ioc;
  SilentPeer peer(ioc);
  ASSERT_NE(peer.listener, nullptr);
  std::optional<CallResult> result;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        ChannelOptions opt;
        opt.keepalive_interval = 20ms;
        opt.keepalive_timeout = 50ms;
        Channel ch(ioc.get_executor(), unix_connector(peer.path), opt);
        result = co_await ch.unary("/test.v1.Echo/Echo", make_frame({}));
        peer.held.reset();
      },
      asio::detached);
  ioc.run_for(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code(), Code::Unavailable);
  EXPECT_EQ(result->error().message(), "connection closed: keep-alive ping timed out");
}

// A channel dropped by abort ends its calls at once; the channel says so.
TEST(Channel, AbortEndsTheCallsInFlight) {
  asio::io_context ioc;
  SilentPeer peer(ioc);
  ASSERT_NE(peer.listener, nullptr);
  Channel ch(ioc.get_executor(), unix_connector(peer.path));
  std::optional<CallResult> result;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result = co_await ch.unary("/test.v1.Echo/Echo", make_frame({})); },
      asio::detached);
  asio::steady_timer later(ioc, 100ms);
  later.async_wait([&](boost::system::error_code) {
    EXPECT_FALSE(ch.aborted());
    ch.abort();
    EXPECT_TRUE(ch.aborted());
  });
  ioc.run_for(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code(), Code::Unavailable);
  EXPECT_EQ(result->error().message(), "connection closed: channel aborted");
}

// A channel dropped for good opens no connection again: a call made on a
// copy of it after the drop (one handed out before) ends at once as the
// calls in flight did, where it would otherwise open a connection over
// whatever routes stand at that moment, which no later drop could reach. An
// abort alone lets the next call open a new one.
TEST(Channel, ADroppedChannelOpensNoConnectionAgain) {
  asio::io_context ioc;
  SilentPeer peer(ioc);
  ASSERT_NE(peer.listener, nullptr);
  int opened = 0;
  Connector counted = [inner = unix_connector(peer.path), &opened] {
    ++opened;
    return inner();
  };
  Channel ch(ioc.get_executor(), std::move(counted));
  Channel copy = ch;
  std::optional<CallResult> in_flight, after;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { in_flight = co_await ch.unary("/test.v1.Echo/Echo", make_frame({})); },
      asio::detached);
  asio::steady_timer later(ioc, 100ms);
  later.async_wait([&](boost::system::error_code) {
    ch.drop();
    EXPECT_TRUE(ch.aborted());
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { after = co_await copy.unary("/test.v1.Echo/Echo", make_frame({})); },
        asio::detached);
  });
  ioc.run_for(5s);
  ASSERT_TRUE(in_flight.has_value());
  ASSERT_TRUE(after.has_value()) << "the call after the abort waited on a new connection";
  ASSERT_FALSE(after->ok());
  EXPECT_EQ(after->error().code(), Code::Unavailable);
  EXPECT_EQ(after->error().message(), "connection closed: channel aborted");
  EXPECT_EQ(opened, 1);
  auto ready = asio::co_spawn(ioc, copy.ready(), asio::use_future);
  ioc.restart();
  ioc.run_for(5s);
  ASSERT_EQ(ready.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(ready.get().ok());
  EXPECT_EQ(opened, 1);
}

// What a TCP stream still holds unsent when it ends: a close delivers it all
// (the kernel keeps sending after the socket is gone), an abort throws it
// away and resets the connection.
TEST(AsioStream, AnAbortThrowsAwayWhatIsQueuedAndAPlainCloseDoesNot) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket peer = acceptor.accept();
    AsioStream<asio::ip::tcp::socket> stream(std::move(client));
    // Fill both ends' buffers while the peer reads nothing.
    const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    std::size_t written = 0;
    for (;;) {
      auto r = stream.try_write(chunk);
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->ec) << r->ec.message();
      if (r->bytes == 0) break;
      written += r->bytes;
    }
    if (abort) {
      stream.abort();
    } else {
      stream.close();
    }
    std::size_t received = 0;
    boost::system::error_code ec;
    std::vector<std::uint8_t> in(64 * 1024);
    while (!ec) received += peer.read_some(asio::buffer(in), ec);
    if (abort) {
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
      EXPECT_LT(received, written);
    } else {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      EXPECT_EQ(received, written);
    }
  }
}

// The stream adaptor fits a TLS stream too; such a stream is written only
// through its own asynchronous operations.
TEST(AsioStream, FitsATlsStream) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  std::unique_ptr<ByteStream> s = std::make_unique<AsioStream<Tls>>(Tls(ioc, ctx));
  const std::uint8_t byte = 0;
  EXPECT_FALSE(s->try_write(std::span<const std::uint8_t>(&byte, 1)).has_value());
  s->close();
}

// A caller on another event loop gives up waiting for the channel's
// connection (or its call) just as the connection attempt ends: the
// cancellation, handed to the channel's executor, must never reach the
// attempt once it is over. Many rounds, with the caller's give-up timed
// around the end of the attempt; a dangling hand-over crashes the process.
TEST(Channel, AGiveUpFromAnotherLoopAsTheConnectEndsIsSafe) {
#if defined(__SANITIZE_THREAD__)
  // Copies of the channel's strand die on both loops by the thousand here, and
  // the thread sanitizer does not model the acquire fence behind the shared
  // executor's count: it would report each release as a race.
  GTEST_SKIP() << "executor copies released across threads: not modelled by the thread sanitizer";
#endif
  using namespace asio::experimental::awaitable_operators;
  asio::io_context channel_loop;
  auto work = asio::make_work_guard(channel_loop);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { channel_loop.run(); });
  asio::io_context caller_loop;
  const int rounds = 4000;
  int given_up = 0, ended = 0;
  asio::co_spawn(
      caller_loop,
      [&]() -> asio::awaitable<void> {
        auto strand = asio::make_strand(channel_loop);
        for (int round = 0; round < rounds; ++round) {
          const auto attempt = std::chrono::microseconds(round % 50);
          Connector connect = [attempt]() -> asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> {
            asio::steady_timer t(co_await asio::this_coro::executor, attempt);
            co_await t.async_wait(asio::use_awaitable);
            co_return common::Error("refused");
          };
          Channel ch(strand, connect);
          asio::steady_timer give_up(caller_loop, std::chrono::microseconds((round * 7) % 60));
          auto waited = give_up.async_wait(asio::as_tuple(asio::use_awaitable));
          auto first = co_await (ch.ready() || std::move(waited));
          (first.index() == 0 ? ended : given_up) += 1;
          if (round % 2 == 1) {
            asio::steady_timer again(caller_loop, std::chrono::microseconds((round * 3) % 60));
            auto waited_call = again.async_wait(asio::as_tuple(asio::use_awaitable));
            auto call = ch.unary("/test.v1.Echo/Echo", make_frame({}));
            co_await (std::move(call) || std::move(waited_call));
          }
        }
      },
      asio::detached);
  caller_loop.run();
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(given_up + ended, rounds);
}

// The same hand-over still ends a wait at once: a connection attempt that
// would take a minute is given up when the caller on another loop stops
// waiting.
TEST(Channel, AGiveUpFromAnotherLoopEndsTheConnectAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context channel_loop;
  auto work = asio::make_work_guard(channel_loop);
  std::thread runner([&] { channel_loop.run(); });
  asio::io_context caller_loop;
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      caller_loop,
      [&]() -> asio::awaitable<void> {
        Connector connect = []() -> asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::minutes(1));
          co_await t.async_wait(asio::use_awaitable);
          co_return common::Error("refused");
        };
        Channel ch(asio::make_strand(channel_loop), connect);
        const auto start = std::chrono::steady_clock::now();
        asio::steady_timer give_up(caller_loop, std::chrono::milliseconds(20));
        auto waited = give_up.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await (ch.ready() || std::move(waited));
        took = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  caller_loop.run();
  work.reset();
  runner.join();
  EXPECT_LT(took, std::chrono::seconds(30));
}

// A caller already on the channel's executor (the command-line client's one
// thread) is answered within its own step when the connection attempt ends
// without waiting: no hop through the event loop and back, which would let
// what the caller posted just before run first.
TEST(Channel, ACallerOnTheChannelsExecutorIsAnsweredWithoutAHop) {
  asio::io_context ioc;
  int attempts = 0;
  Connector connect = [&]() -> asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> {
    ++attempts;
    co_return common::Error("refused");
  };
  ChannelOptions options;
  options.single_threaded = true;
  Channel ch(ioc.get_executor(), connect, options);
  bool posted_ran = false;
  std::optional<bool> posted_ran_before_the_answer;
  std::optional<common::Result<void>> up;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::post(ioc, [&] { posted_ran = true; });
        up = co_await ch.ready();
        posted_ran_before_the_answer = posted_ran;
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(attempts, 1);
  ASSERT_TRUE(up.has_value());
  ASSERT_FALSE(up->ok());
  EXPECT_EQ(up->error().message(), "refused");
  ASSERT_TRUE(posted_ran_before_the_answer.has_value());
  EXPECT_FALSE(*posted_ran_before_the_answer);
}

TEST(Channel, NotReadyWhenNothingListens) {
  TempDir dir;
  auto r = run([&]() -> asio::awaitable<CallResult> {
    auto ex = co_await asio::this_coro::executor;
    Channel ch(ex, unix_connector((dir / "none.sock").string()));
    co_return co_await ch.unary("/test.v1.Echo/Echo", make_frame({}));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), Code::Unknown);
  EXPECT_EQ(r.error().message().rfind("Service was not ready: ", 0), 0u) << r.error().message();
}

// Answers of a raw server, one per scenario, chosen by the request path.
void answer(http2::Session& s, const RawServer::Request& req) {
  std::string path;
  for (const auto& h : req.head)
    if (h.name == ":path") path = h.value;
  const http2::Headers ok_head = {{":status", "200"}, {"content-type", "application/grpc"}};
  auto body = [&](Bytes data, http2::Headers trailers) {
    s.submit_response(req.stream, ok_head, true);
    s.send_data(req.stream, std::move(data), false);
    s.send_trailers(req.stream, std::move(trailers));
  };
  if (path == "/t/OkNoMessage") {
    s.submit_response(req.stream, {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}},
                      false);
  } else if (path == "/t/TwoMessages") {
    Bytes d = make_frame(text_bytes("one"));
    Bytes two = make_frame(text_bytes("two"));
    d.insert(d.end(), two.begin(), two.end());
    body(std::move(d), {{"grpc-status", "0"}, {"x-trailer", "t"}});
  } else if (path == "/t/Limit") {
    body(make_frame(Bytes(kDefaultMaxMessageSize, 1)), {{"grpc-status", "0"}});
  } else if (path == "/t/TooLarge") {
    // Only the prefix: the client must not wait for the payload.
    s.submit_response(req.stream, ok_head, true);
    s.send_data(req.stream, frame_with(0, 4194305, {}), false);
  } else if (path == "/t/StatusAfterMessage") {
    body(make_frame(text_bytes("x")), {{"grpc-status", "5"}, {"grpc-message", "gone%20away"}});
  } else if (path == "/t/StatusInHead") {
    http2::Headers head = ok_head;
    head.push_back({"grpc-status", "14"});
    head.push_back({"grpc-message", "busy"});
    s.submit_response(req.stream, head, true);
    s.send_data(req.stream, make_frame(text_bytes("late")), false);
    s.send_trailers(req.stream, {{"grpc-status", "0"}});
  } else if (path == "/t/Http404") {
    s.submit_response(req.stream, {{":status", "404"}}, false);
  } else if (path == "/t/Reset") {
    s.reset_stream(req.stream, http2::kRefusedStream);
  } else if (path == "/t/Compressed") {
    body(frame_with(1, 1, {7}), {{"grpc-status", "0"}});
  } else if (path == "/t/Cut") {
    body(frame_with(0, 9, {1, 2}), {{"grpc-status", "0"}});
  } else if (path == "/t/Close") {
    s.terminate(http2::kInternalError);
  }
}

class ChannelToRawServer : public ::testing::Test {
 protected:
  TempDir dir;
  RawServer server{(dir / "raw.sock").string(), answer};

  CallResult call(const std::string& path, Metadata md = {}, ChannelOptions opt = {}) {
    auto sock = server.socket_path();
    return run([&]() -> asio::awaitable<CallResult> {
      auto ex = co_await asio::this_coro::executor;
      Channel ch(ex, unix_connector(sock), opt);
      co_return co_await ch.unary(path, make_frame(text_bytes("req")), md);
    });
  }
};

TEST_F(ChannelToRawServer, Answers) {
  struct Case {
    const char* path;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/t/OkNoMessage", Code::Internal, "Missing response message."},
      {"/t/TooLarge", Code::OutOfRange,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"/t/StatusAfterMessage", Code::NotFound, "gone away"},
      {"/t/StatusInHead", Code::Unavailable, "busy"},
      {"/t/Http404", Code::Unimplemented, "HTTP status code 404"},
      {"/t/Reset", Code::Unavailable, "stream reset by the server: error code 7"},
      {"/t/Compressed", Code::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"/t/Cut", Code::Internal, "Unexpected EOF decoding stream."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto closed = call("/t/Close");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code(), Code::Unavailable);
}

TEST_F(ChannelToRawServer, FirstMessageKeptTrailersMerged) {
  auto r = call("/t/TwoMessages");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text_of(r.value().message), "one");
  EXPECT_EQ(r.value().metadata.get("x-trailer"), "t");
  EXPECT_EQ(r.value().metadata.get("content-type"), "application/grpc");
  EXPECT_FALSE(r.value().metadata.contains("grpc-status"));
}

TEST_F(ChannelToRawServer, MessageOfExactlyTheLimitIsAccepted) {
  auto r = call("/t/Limit");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().message.size(), kDefaultMaxMessageSize);
}

TEST_F(ChannelToRawServer, RequestHead) {
  Metadata md;
  md.append("authorization", "Bearer abc");
  (void)call("/t/OkNoMessage", md);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  std::map<std::string, std::string> h;
  for (const auto& x : heads[0]) h[x.name] = x.value;
  EXPECT_EQ(h[":method"], "POST");
  EXPECT_EQ(h[":path"], "/t/OkNoMessage");
  EXPECT_EQ(h[":scheme"], "http");
  EXPECT_EQ(h["te"], "trailers");
  EXPECT_EQ(h["content-type"], "application/grpc");
  EXPECT_EQ(h["authorization"], "Bearer abc");
  EXPECT_EQ(h.count("grpc-timeout"), 0u);

  // A time limit travels as grpc-timeout, in at most eight digits.
  ChannelOptions opt;
  opt.request_timeout = std::chrono::milliseconds(10000);
  (void)call("/t/OkNoMessage", {}, opt);
  opt.request_timeout = std::chrono::hours(24 * 1200);
  (void)call("/t/OkNoMessage", {}, opt);
  heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  auto timeout_of = [](const http2::Headers& hs) {
    for (const auto& x : hs)
      if (x.name == "grpc-timeout") return x.value;
    return std::string();
  };
  EXPECT_EQ(timeout_of(heads[1]), "10000m");
  EXPECT_EQ(timeout_of(heads[2]), "99999999S");
}

}  // namespace
}  // namespace qorvane::rpc::test
