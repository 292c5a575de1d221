// The server's call procedure as a client sees it on the wire: routing,
// request framing and its failure answers, statuses, metadata and the
// connection's life.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "fixtures.hpp"
#include "qorvane/rpc/blocking_pool.hpp"
#include "qorvane/rpc/run_to_completion.hpp"

namespace qorvane::rpc::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The one service registered by make_service; every path in these tests is built against this
// name.
constexpr const char* kService = "qorvane.client.v1.ClientService";
// Joins "/", the service and the method unchanged, so "Status" gives
// "/qorvane.client.v1.ClientService/Status"; case and trailing characters in the method text reach
// the router as given.
std::string path_of(std::string_view method) { return std::string("/") + kService + "/" + std::string(method); }


// Suspends the calling coroutine on a timer bound to its own executor instead of blocking the
// thread, so the wait ends if the call running it is cancelled.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// State shared between the handlers, which run on server threads, and the test body; flags and
// counters are atomics, while last_payload and last_metadata are written and read only under mu.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> gate{false};
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_cancelled{false};
  std::atomic<bool> after_step{false};
  std::atomic<int> step_effects{0};
  std::atomic<bool> step_started{false};
  Bytes last_payload;
  Metadata last_metadata;
  std::mutex mu;

  // Polls the gate in 2 ms timer waits; each wait is a point where cancelling the call surfaces as
  // a system_error, which Slow relies on.
  asio::awaitable<void> wait_gate() {
    while (!gate.load()) co_await sleep_for(2ms);
  }
};

// Registers one handler per method name; each first increments calls, so a test can tell from the
// counter whether the server reached a handler or answered the request itself.
std::shared_ptr<RawService> make_service(std::shared_ptr<Probe> p) {
  auto svc = std::make_shared<RawService>(kService);
  // Echoes the request payload back and records it, with the request metadata, for later checks.
  svc->add("Status", [p](Bytes in, Metadata md, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    {
      std::lock_guard lock(p->mu);
      p->last_payload = in;
      p->last_metadata = md;
    }
    co_return bytes_reply(std::move(in));
  });
  svc->add("Logout", [p](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    co_return bytes_reply({});
  });
  svc->add("Len", [p](Bytes in, Metadata, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    // Answers with the payload size as decimal text, e.g. a 3-byte request yields "3", so a test
    // can check how many bytes were delivered without echoing them.
    co_return bytes_reply(text_bytes(std::to_string(in.size())));
  });
  // Fails with the request text as its message; "empty" gives an empty message and "details" adds
  // three binary detail bytes. The metadata mixes reserved names with one ordinary header, to show
  // which of them reach the wire.
  svc->add("Fail", [p](Bytes in, Metadata, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    std::string text(in.begin(), in.end());
    Status st(Code::Unauthenticated, text == "empty" ? "" : text);
    st.metadata().append("grpc-message", "should not appear");
    st.metadata().append("grpc-status", "0");
    st.metadata().append("content-type", "text/plain");
    st.metadata().append("x-extra", "1");
    if (text == "details") st.set_details(std::string("\x01\x02\xff", 3));
    co_return st;
  });
  // Returns reply metadata mixing an ordinary header, reserved names and a value with a line
  // break, and copies back any x-trailer found in the request metadata.
  svc->add("Meta", [p](Bytes, Metadata md, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    Metadata out;
    out.append("x-reply", "yes");
    out.append("content-type", "text/html");
    out.append("grpc-status", "7");
    out.append("te", "gzip");
    out.append("x-bad-value", "line\nbreak");
    if (auto t = md.get("x-trailer")) out.append("x-seen-trailer", std::string(*t));
    co_return bytes_reply({}, std::move(out));
  });
  svc->add("Slow", [p](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    p->slow_started = true;
    // The catch records that the wait was cancelled and rethrows, so the cancellation still ends
    // the coroutine.
    try {
      co_await p->wait_gate();
    } catch (const boost::system::system_error&) {
      p->slow_cancelled = true;
      throw;
    }
    co_return bytes_reply(text_bytes("done"));
  });
  svc->add("Blocking", [p](Bytes, Metadata, Extensions ext) -> asio::awaitable<Reply> {
    ++p->calls;
    // Records whether a BlockingPool was supplied through the extensions; the reply text reports
    // it as "pool" or "inline".
    const bool offered = ext.get<BlockingPool>() != nullptr;
    // Named before the co_await (GCC 12 and by-value captures in temporaries).
    auto wait = [p] {
      p->slow_started = true;
      while (!p->gate.load()) std::this_thread::sleep_for(1ms);
    };
    // With a pool, the busy-waiting lambda occupies a pool thread rather than the connection's,
    // which BlockingWorkDoesNotStallTheConnection depends on.
    co_await run_blocking(ext, std::move(wait));
    co_return bytes_reply(text_bytes(offered ? "pool" : "inline"));
  });
  svc->add("Big", [p](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    // A 64 KiB reply, large enough that a few unread answers fill the server's output queue in the
    // bounds test.
    co_return bytes_reply(Bytes(64 * 1024, 0x42));
  });
  svc->add("Step", [p](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> {
    ++p->calls;
    // The inner coroutine waits for the gate, then increments step_effects; it finishes even when
    // the call is abandoned, while after_step is set only if the handler itself resumes after it.
    int v = co_await run_to_completion([](std::shared_ptr<Probe> probe) -> asio::awaitable<int> {
      probe->step_started = true;
      co_await probe->wait_gate();
      co_return ++probe->step_effects;
    }(p));
    p->after_step = true;
    co_return bytes_reply(text_bytes(std::to_string(v)));
  });
  return svc;
}

// Each test gets a fresh Probe and a server built over it, so every counter and flag starts at
// zero.
class ServerDispatch : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  ServerFixture fx{make_service(probe)};
};

// Checks a trailers-only answer: one HEADERS block ends the stream and carries :status 200, the
// gRPC content type and the status code, with no DATA.
void expect_trailers_only(const StreamLog& l, int code) {
  ASSERT_TRUE(l.closed);
  ASSERT_TRUE(l.head.has_value());
  EXPECT_TRUE(l.head_ended_stream);
  EXPECT_EQ(l.header(":status"), "200");
  EXPECT_EQ(l.header("content-type"), "application/grpc");
  EXPECT_EQ(l.grpc_status(), code);
  EXPECT_TRUE(l.data.empty());
}

// Each path is off from a registered one in a single way: method case, trailing slash, empty
// method, no method segment, another service, or a service name with an extra suffix; routing must
// match exactly.
TEST_F(ServerDispatch, PathsThatNameNoMethodGetUnimplemented) {
  const std::vector<std::string> paths = {
      path_of("status"),
      path_of("Status/"),
      std::string("/") + kService + "/",
      std::string("/") + kService,
      "/qorvane.auth.v1.AuthService/Login",
      "/",
      "/qorvane.client.v1.ClientServiceX/Status",
  };
  // One connection serves all paths, so each refusal must leave it usable.
  RawClient c(fx.socket_path());
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const StreamLog& l = c.call(RawClient::grpc_head(p), make_frame({}));
    expect_trailers_only(l, 12);
    EXPECT_FALSE(l.grpc_message().has_value());
  }
  // The count stays zero: routing failures are answered before any handler runs.
  EXPECT_EQ(probe->calls.load(), 0);
}

TEST_F(ServerDispatch, QueryStringIsIgnored) {
  RawClient c(fx.socket_path());
  // The part after '?' is not used for routing, so the Status handler still echoes the frame.
  const StreamLog& l = c.call(RawClient::grpc_head(path_of("Status") + "?x=1&y"), make_frame(text_bytes("hi")));
  EXPECT_EQ(l.grpc_status(), 0);
  EXPECT_EQ(l.data, make_frame(text_bytes("hi")));
}

TEST_F(ServerDispatch, MethodAndContentTypePlayNoPart) {
  RawClient c(fx.socket_path());
  auto get = RawClient::grpc_head(path_of("Status"));
  // The first header of grpc_head becomes GET and no body is sent; the answer concerns the missing
  // message, not the method.
  get[0].value = "GET";
  std::int32_t id = c.open(get, false);
  ASSERT_TRUE(c.wait_closed(id));
  expect_trailers_only(c.log(id), 13);
  EXPECT_EQ(c.log(id).grpc_message(), "Missing request message.");

  auto no_type = RawClient::grpc_head(path_of("Status"));
  // Dropping the last header of grpc_head still leaves a request the server serves; the handler
  // runs once.
  no_type.pop_back();
  const StreamLog& l = c.call(no_type, make_frame(text_bytes("x")));
  EXPECT_EQ(l.grpc_status(), 0);
  EXPECT_EQ(probe->calls.load(), 1);
}

// One framing case: the raw request body, the expected status and grpc-message, and whether the
// Status handler should be reached.
struct FrameCase {
  const char* name;
  Bytes body;
  int code;
  std::string message;
  bool handler_runs;
};

TEST_F(ServerDispatch, RequestFramingFailures) {
  const Bytes good = make_frame(text_bytes("ok"));
  // A frame whose payload the server's decoding step rejects, used alone and behind a good frame.
  const Bytes bad = make_frame(Bytes{0xFF, 0x01});
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<FrameCase> cases = {
      {"flag 1", frame_with(1, 2, text_bytes("ok")), 13,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified", false},
      {"flag 2", frame_with(2, 2, text_bytes("ok")), 13,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending "
       "request",
       false},
      {"cut in prefix", Bytes{0, 0, 0}, 13, "Unexpected EOF decoding stream.", false},
      {"cut in payload", frame_with(0, 10, text_bytes("abc")), 13, "Unexpected EOF decoding stream.", false},
      {"empty body", Bytes{}, 13, "Missing request message.", false},
      {"undecodable", bad, 13, "failed to decode Protobuf message: bad test payload", false},
      {"second frame valid", concat(good, make_frame(text_bytes("zz"))), 0, "", true},
      {"second frame invalid", concat(good, bad), 13, "failed to decode Protobuf message: bad test payload", false},
      {"zero-length frame", make_frame({}), 0, "", true},
  };
  RawClient c(fx.socket_path());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The connection is reused across cases, so handler runs are counted as a difference per case.
    int before = probe->calls.load();
    const StreamLog& l = c.call(RawClient::grpc_head(path_of("Status")), tc.body);
    ASSERT_TRUE(l.closed);
    EXPECT_EQ(l.grpc_status(), tc.code);
    // Failures must be trailers-only with the exact message; successes carry no grpc-message at
    // all.
    if (tc.code != 0) {
      expect_trailers_only(l, tc.code);
      EXPECT_EQ(l.grpc_message(), tc.message);
    } else {
      EXPECT_FALSE(l.grpc_message().has_value());
    }
    EXPECT_EQ(probe->calls.load() - before, tc.handler_runs ? 1 : 0);
  }
  // The first message is the request; the second one was only checked.
  std::lock_guard lock(probe->mu);
  // Trace: the cases that reach the handler are "second frame valid" with payload "ok", then
  // "zero-length frame" with an empty payload, so the last recorded payload is empty.
  EXPECT_TRUE(probe->last_payload.empty());
}

TEST_F(ServerDispatch, SecondValidFrameIsDiscarded) {
  RawClient c(fx.socket_path());
  Bytes body = make_frame(text_bytes("first"));
  Bytes second = make_frame(text_bytes("second"));
  body.insert(body.end(), second.begin(), second.end());
  const StreamLog& l = c.call(RawClient::grpc_head(path_of("Status")), body);
  EXPECT_EQ(l.grpc_status(), 0);
  // Only the first frame's payload is echoed; the second valid frame is dropped.
  EXPECT_EQ(l.data, make_frame(text_bytes("first")));
}

TEST_F(ServerDispatch, MessageLimitIsCheckedOnThePrefix) {
  RawClient c(fx.socket_path());
  // Exactly the limit: read and served.
  Bytes payload(kDefaultMaxMessageSize, 0x41);
  // Len reports what it received; at the limit it returns "4194304", so kDefaultMaxMessageSize is
  // 4194304 here.
  const StreamLog& ok = c.call(RawClient::grpc_head(path_of("Len")), make_frame(payload));
  EXPECT_EQ(ok.grpc_status(), 0);
  EXPECT_EQ(ok.data, make_frame(text_bytes("4194304")));

  // One byte more: answered as soon as the prefix is there; the payload is
  // never sent and the request never ends.
  std::int32_t id = c.open(RawClient::grpc_head(path_of("Len")), true);
  // Only the prefix goes out, declaring limit plus one, 4194305 bytes, and the stream stays open.
  c.send(id, frame_with(0, 4194305, {}), false);
  ASSERT_TRUE(c.wait_closed(id));
  expect_trailers_only(c.log(id), 11);
  EXPECT_EQ(c.log(id).grpc_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // The count is still 1 from the call at the limit; the oversized request never reached Len.
  EXPECT_EQ(probe->calls.load(), 1);
}

TEST_F(ServerDispatch, CompressedRequestsAreRefused) {
  RawClient c(fx.socket_path());
  auto gz = RawClient::grpc_head(path_of("Status"));
  // A gzip grpc-encoding is refused before any handler runs, and the answer advertises identity as
  // the accepted encoding.
  gz.push_back({"grpc-encoding", "gzip"});
  const StreamLog& l = c.call(gz, make_frame(text_bytes("x")));
  expect_trailers_only(l, 12);
  EXPECT_EQ(l.grpc_message(), "Content is compressed with `gzip` which isn't supported");
  EXPECT_EQ(l.header("grpc-accept-encoding"), "identity");
  EXPECT_EQ(probe->calls.load(), 0);

  auto id = RawClient::grpc_head(path_of("Status"));
  // Naming identity explicitly is accepted like no encoding at all.
  id.push_back({"grpc-encoding", "identity"});
  const StreamLog& ok = c.call(id, make_frame(text_bytes("x")));
  EXPECT_EQ(ok.grpc_status(), 0);
}

TEST_F(ServerDispatch, StatusAnswers) {
  RawClient c(fx.socket_path());
  const StreamLog& empty = c.call(RawClient::grpc_head(path_of("Fail")), make_frame(text_bytes("empty")));
  // 16 is what Fail's Code::Unauthenticated becomes on the wire; an empty status message yields no
  // grpc-message header.
  expect_trailers_only(empty, 16);
  EXPECT_FALSE(empty.grpc_message().has_value());

  const StreamLog& enc =
      c.call(RawClient::grpc_head(path_of("Fail")), make_frame(text_bytes("100% \xc3\xa9t\xc3\xa9\n")));
  expect_trailers_only(enc, 16);
  // The message is percent-encoded: '%' becomes %25, the bytes C3 and A9 and the newline become
  // escapes, and spaces and other printable ASCII pass through.
  EXPECT_EQ(enc.grpc_message(), "100%25 %C3%A9t%C3%A9%0A");
  // Reserved names never come from metadata; one of each is written.
  int statuses = 0, types = 0;
  // In a trailers-only answer status and metadata share head; the metadata's own grpc-status and
  // content-type entries are dropped, leaving one of each written by the server.
  for (const auto& h : *enc.head) {
    statuses += h.name == "grpc-status";
    types += h.name == "content-type";
  }
  EXPECT_EQ(statuses, 1);
  EXPECT_EQ(types, 1);
  EXPECT_EQ(enc.header("x-extra"), "1");
  // Without details set, no details header is sent.
  EXPECT_FALSE(enc.header("grpc-status-details-bin").has_value());

  const StreamLog& det = c.call(RawClient::grpc_head(path_of("Fail")), make_frame(text_bytes("details")));
  // The three detail bytes arrive base64-encoded in the binary header.
  EXPECT_EQ(det.header("grpc-status-details-bin"), base64_encode(std::string("\x01\x02\xff", 3)));
}

TEST_F(ServerDispatch, EmptyResponseIsAFiveByteFrameThenStatusZero) {
  RawClient c(fx.socket_path());
  const StreamLog& l = c.call(RawClient::grpc_head(path_of("Logout")), make_frame({}));
  ASSERT_TRUE(l.closed);
  // A successful answer is not trailers-only: headers, then data, then trailers.
  EXPECT_FALSE(l.head_ended_stream);
  EXPECT_EQ(l.header(":status"), "200");
  EXPECT_EQ(l.header("content-type"), "application/grpc");
  EXPECT_FALSE(l.header("grpc-encoding").has_value());
  // An empty message still gets its five-byte prefix: compressed flag 0 and a four-byte length of
  // 0.
  EXPECT_EQ(l.data, (Bytes{0, 0, 0, 0, 0}));
  ASSERT_TRUE(l.trailers.has_value());
  // The trailers carry grpc-status alone; success adds no grpc-message.
  ASSERT_EQ(l.trailers->size(), 1u);
  EXPECT_EQ(l.trailer("grpc-status"), "0");
}

TEST_F(ServerDispatch, MetadataInAndOut) {
  RawClient c(fx.socket_path());
  std::int32_t id = c.open(RawClient::grpc_head(path_of("Meta")), true);
  // The frame does not end the stream, so the request ends with the trailers sent next.
  c.send(id, make_frame({}), false);
  c.send_trailers(id, {{"x-trailer", "late"}});
  ASSERT_TRUE(c.wait_closed(id));
  const StreamLog& l = c.log(id);
  EXPECT_EQ(l.grpc_status(), 0);
  EXPECT_EQ(l.header("x-reply"), "yes");
  // The request trailers were in the metadata the handler received.
  EXPECT_EQ(l.header("x-seen-trailer"), "late");
  // The handler's content-type is overridden by the gRPC one.
  EXPECT_EQ(l.header("content-type"), "application/grpc");
  EXPECT_FALSE(l.header("te").has_value());
  // te and the value with a line break are left out instead of failing the answer.
  EXPECT_FALSE(l.header("x-bad-value").has_value());
  int statuses = 0;
  for (const auto& h : *l.head) statuses += h.name == "grpc-status";
  // No grpc-status from metadata appears in the headers; the real one comes in the trailers.
  EXPECT_EQ(statuses, 0);
}

TEST_F(ServerDispatch, NonHttp2BytesCloseOnlyThatConnection) {
  // Opened before the junk connections, to show that a bad client ends only its own connection.
  RawClient good(fx.socket_path());
  // Neither string is an HTTP/2 connection preface; each goes to a fresh connection that the
  // server must close.
  for (const char* junk : {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "\x16\x03\x01 garbage garbage garbage"}) {
    RawClient bad(fx.socket_path());
    ASSERT_TRUE(bad.connected());
    ASSERT_TRUE(bad.write_raw(junk));
    EXPECT_TRUE(bad.wait_eof());
  }
  const StreamLog& l = good.call(RawClient::grpc_head(path_of("Status")), make_frame(text_bytes("still")));
  EXPECT_EQ(l.grpc_status(), 0);
}

TEST_F(ServerDispatch, ManyConcurrentCallsOnOneConnection) {
  RawClient c(fx.socket_path());
  std::vector<std::int32_t> ids;
  // All 64 streams are opened and their requests sent before any answer is read, so the server
  // holds them in flight together.
  for (int i = 0; i < 64; ++i) {
    std::int32_t id = c.open(RawClient::grpc_head(path_of("Status")), true);
    c.send(id, make_frame(text_bytes(std::to_string(i))), true);
    ids.push_back(id);
  }
  ASSERT_TRUE(c.pump_until([&] {
    for (auto id : ids)
      if (!c.log(id).closed) return false;
    return true;
  }));
  for (int i = 0; i < 64; ++i) {
    // Each stream must get back its own number, so answers never crossed between streams.
    EXPECT_EQ(c.log(ids[static_cast<std::size_t>(i)]).data, make_frame(text_bytes(std::to_string(i))));
  }
}

TEST_F(ServerDispatch, ResetStreamAbandonsTheRunningCall) {
  RawClient c(fx.socket_path());
  std::int32_t id = c.open(RawClient::grpc_head(path_of("Slow")), true);
  c.send(id, make_frame({}), true);
  // Reset only once the handler is parked at its gate.
  ASSERT_TRUE(c.pump_until([&] { return probe->slow_started.load(); }));
  c.reset(id);
  ASSERT_TRUE(c.pump_until([&] { return probe->slow_cancelled.load(); }));
  // The connection stays usable and nothing is answered on the reset stream.
  const StreamLog& l = c.call(RawClient::grpc_head(path_of("Status")), make_frame(text_bytes("next")));
  EXPECT_EQ(l.grpc_status(), 0);
  // The reset stream never received headers.
  EXPECT_FALSE(c.log(id).head.has_value());
}

// Calls made one after another on a connection are run by the same
// coroutine: the call after an abandoned one runs whole (its waits are not
// cut short by the cancellation that ended the one before).
TEST_F(ServerDispatch, CallAfterAnAbandonedOneRunsWhole) {
  RawClient c(fx.socket_path());
  const std::int32_t first = c.open(RawClient::grpc_head(path_of("Slow")), true);
  c.send(first, make_frame({}), true);
  ASSERT_TRUE(c.pump_until([&] { return probe->slow_started.load(); }));
  c.reset(first);
  ASSERT_TRUE(c.pump_until([&] { return probe->slow_cancelled.load(); }));
  // The gate opens only after the earlier call was cancelled; Step's reply "1" is step_effects
  // going from 0 to 1 in this fresh fixture.
  probe->gate = true;
  const StreamLog& l = c.call(RawClient::grpc_head(path_of("Step")), make_frame({}));
  EXPECT_EQ(l.grpc_status(), 0);
  EXPECT_EQ(l.data, make_frame(text_bytes("1")));
  // after_step shows the handler resumed after its step instead of being cut off.
  EXPECT_TRUE(probe->after_step.load());
}

TEST_F(ServerDispatch, ClosedConnectionAbandonsTheRunningCall) {
  {
    RawClient c(fx.socket_path());
    std::int32_t id = c.open(RawClient::grpc_head(path_of("Slow")), true);
    c.send(id, make_frame({}), true);
    ASSERT_TRUE(c.pump_until([&] { return probe->slow_started.load(); }));
  }
  // Polls up to 6000 times 5 ms, about 30 s, for the server to notice the closed socket and cancel
  // Slow.
  for (int i = 0; i < 6000 && !probe->slow_cancelled.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(probe->slow_cancelled.load());
}

TEST_F(ServerDispatch, StepRunsToCompletionWhenTheCallIsAbandoned) {
  RawClient c(fx.socket_path());
  std::int32_t id = c.open(RawClient::grpc_head(path_of("Step")), true);
  c.send(id, make_frame({}), true);
  // Reset only once the inner step has started, so it is the step that outlives the call.
  ASSERT_TRUE(c.pump_until([&] { return probe->step_started.load(); }));
  c.reset(id);
  ASSERT_TRUE(c.pump_until([&] { return c.log(id).closed; }));
  // Give the abandonment time to land before the step may finish.
  std::this_thread::sleep_for(20ms);
  probe->gate = true;
  // Up to 15000 times 2 ms, about 30 s, for the step to finish; the following 20 ms gives a
  // resumed handler time to set after_step.
  for (int i = 0; i < 15000 && probe->step_effects.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  // The step ran to its end exactly once, yet the handler never resumed and no answer went out on
  // the reset stream.
  EXPECT_EQ(probe->step_effects.load(), 1);
  EXPECT_FALSE(probe->after_step.load());
  EXPECT_FALSE(c.log(id).head.has_value());
}

TEST_F(ServerDispatch, StepResultReachesAStillWaitingCall) {
  // With the gate open first, the step finishes while its call still waits, and its value 1 comes
  // back in the reply.
  probe->gate = true;
  RawClient c(fx.socket_path());
  const StreamLog& l = c.call(RawClient::grpc_head(path_of("Step")), make_frame({}));
  EXPECT_EQ(l.grpc_status(), 0);
  EXPECT_EQ(l.data, make_frame(text_bytes("1")));
  EXPECT_TRUE(probe->after_step.load());
}

// A client that leaves after its call: its connection goes, and with it
// the coroutine that waited to run its next call.
TEST_F(ServerDispatch, ConnectionGoesWhenItsClientLeavesAfterACall) {
  {
    RawClient c(fx.socket_path());
    const StreamLog& l = c.call(RawClient::grpc_head(path_of("Status")), make_frame(text_bytes("x")));
    EXPECT_EQ(l.grpc_status(), 0);
  }
  // Up to about 30 s for the server to drop the connection once the client's socket has closed.
  for (int i = 0; i < 6000 && fx.server().connection_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fx.server().connection_count(), 0u);
}

TEST_F(ServerDispatch, GracefulStopAnswersRunningCallsThenCloses) {
  RawClient idle(fx.socket_path());
  // Pumps the idle connection for 50 ms so it is set up before the stop; the condition never
  // holds, and || true makes the outcome irrelevant.
  ASSERT_TRUE(idle.pump_until([] { return false; }, 50ms) || true);
  RawClient c(fx.socket_path());
  std::int32_t id = c.open(RawClient::grpc_head(path_of("Slow")), true);
  c.send(id, make_frame({}), true);
  ASSERT_TRUE(c.pump_until([&] { return probe->slow_started.load(); }));

  // The client with a running call must see GOAWAY while serving has not yet finished.
  fx.server().stop();
  ASSERT_TRUE(c.pump_until([&] { return c.goaway_seen(); }));
  EXPECT_FALSE(fx.serve_done());
  // The idle connection closes at once.
  EXPECT_TRUE(idle.wait_eof());
  // The running Slow call is not cut off by the stop.
  EXPECT_FALSE(c.log(id).closed);

  // Releasing the gate lets Slow answer; only then does its connection close and serving finish.
  probe->gate = true;
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.log(id).grpc_status(), 0);
  EXPECT_EQ(c.log(id).data, make_frame(text_bytes("done")));
  EXPECT_TRUE(c.wait_eof());
  EXPECT_TRUE(fx.stop_and_wait());
  EXPECT_EQ(fx.server().connection_count(), 0u);
}

// A client that writes requests and never reads: what the server holds for
// it stays bounded, however much it sends.
TEST(ServerBounds, ClientThatNeverReads) {
  struct Case {
    const char* what;
    ServerOptions options;
    int max_calls;
  };
  // A tighter configuration: at most four running calls and 100 KiB of queued output.
  ServerOptions small_output;
  small_output.max_running_calls = 4;
  small_output.max_queued_output = 100 * 1024;
  const Case cases[] = {
      {"defaults: the advertised stream limit", ServerOptions{}, static_cast<int>(kDefaultMaxConcurrentStreams)},
      {"little room for output: handlers wait once their answers fill it", small_output, 12},
  };
  for (const Case& c : cases) {
    auto probe = std::make_shared<Probe>();
    ServerFixture fx(make_service(probe), 2, c.options);
    const int fd = connect_blocking(fx.socket_path());
    ASSERT_GE(fd, 0);
    // A session that only writes: it never sees the server's settings, its
    // answers or its window updates.
    struct Mute final : http2::Events {
      void on_headers(std::int32_t, http2::HeaderKind, http2::HeaderViews, bool) override {}
      void on_data(std::int32_t, std::span<const std::uint8_t>) override {}
      void on_end_stream(std::int32_t) override {}
      void on_stream_close(std::int32_t, std::uint32_t) override {}
    } mute;
    http2::Session writer(http2::Role::Client, mute);
    const Bytes frame = make_frame({});
    // 600 Big requests, each ending its stream with an empty message, far more than either bound
    // allows.
    for (int i = 0; i < 600; ++i) {
      const std::int32_t id = writer.submit_request(RawClient::grpc_head(path_of("Big")), true);
      writer.send_data(id, frame, true);
    }
    Bytes out;
    // Serializes every request up front, with a 1 GiB ceiling on the output.
    ASSERT_TRUE(writer.collect_output(out, std::size_t{1} << 30).ok());
    // Write what the socket takes within a while; a server that stopped
    // reading leaves the rest unwritten.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (written < out.size() && std::chrono::steady_clock::now() < until) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a non-positive result, such as a
      // full socket buffer, waits 5 ms and retries until the 2 s deadline.
      const ssize_t n = ::send(fd, out.data() + written, out.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    // Time for a server without bounds to run far past them.
    std::this_thread::sleep_for(500ms);
    // The handler count measures what the server took on: within the case's bound, yet above zero
    // to show serving began.
    EXPECT_LE(probe->calls.load(), c.max_calls) << c.what;
    EXPECT_GT(probe->calls.load(), 0) << c.what;
    ::close(fd);
  }
}

// Reading stops while the calls allowed are running; a client that hangs up
// meanwhile is still noticed and its running call abandoned.
TEST(ServerBounds, HangUpIsNoticedWhileReadingIsPaused) {
  auto probe = std::make_shared<Probe>();
  ServerOptions one_call;
  one_call.max_running_calls = 1;
  ServerFixture fx(make_service(probe), 2, one_call);
  {
    RawClient c(fx.socket_path());
    const std::int32_t slow = c.open(RawClient::grpc_head(path_of("Slow")), true);
    c.send(slow, make_frame({}), true);
    ASSERT_TRUE(c.pump_until([&] { return probe->slow_started.load(); }));
    // Not read while the slow call runs.
    const std::int32_t next = c.open(RawClient::grpc_head(path_of("Status")), true);
    c.send(next, make_frame({}), true);
    // The Status request stays unanswered for 300 ms, since the one allowed call keeps reading
    // paused.
    EXPECT_FALSE(c.pump_until([&] { return c.log(next).closed; }, 300ms));
    EXPECT_EQ(probe->calls.load(), 1);
  }
  // Once the client scope has closed the socket, up to about 30 s for the paused server to notice
  // and cancel Slow.
  for (int i = 0; i < 6000 && !probe->slow_cancelled.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(probe->slow_cancelled.load());
}

TEST(ServerBounds, ReadingResumesWhenARunningCallEnds) {
  auto probe = std::make_shared<Probe>();
  ServerOptions one_call;
  one_call.max_running_calls = 1;
  ServerFixture fx(make_service(probe), 2, one_call);
  RawClient c(fx.socket_path());
  const std::int32_t slow = c.open(RawClient::grpc_head(path_of("Slow")), true);
  c.send(slow, make_frame({}), true);
  ASSERT_TRUE(c.pump_until([&] { return probe->slow_started.load(); }));
  const std::int32_t next = c.open(RawClient::grpc_head(path_of("Status")), true);
  c.send(next, make_frame(text_bytes("after")), true);
  // Opening the gate ends Slow and frees the only running slot, so the Status request is read and
  // echoed.
  probe->gate = true;
  ASSERT_TRUE(c.wait_closed(next));
  EXPECT_EQ(c.log(next).data, make_frame(text_bytes("after")));
  EXPECT_EQ(c.log(slow).grpc_status(), 0);
}

// Waits until the server closes `fd` (true) or `limit` passes.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::uint8_t buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 50 ms slices keeps the deadline checked even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close and a negative value on error, both taken as closed; any
    // data, such as the server's settings, is discarded.
    if (n <= 0) return true;
  }
  return false;
}

// Connections that never finish their preface, and connections that stay
// idle, are closed; a client that sent its preface is not held to the
// preface time.
TEST(ServerBounds, SilentAndIdleConnectionsAreClosed) {
  // The fixed HTTP/2 client connection preface; a complete client preface adds a SETTINGS frame
  // after it.
  const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string preface = magic;
  preface.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // an empty SETTINGS frame
  struct Case {
    const char* what;
    std::string sent;
    bool idle_limit;
    bool closed;
  };
  // Nothing or half a preface runs into the 200 ms preface timeout; a full preface without an idle
  // limit stays open through the 1 s check, well past 200 ms; with a 300 ms idle limit it is
  // closed.
  const Case cases[] = {
      {"nothing sent", "", false, true},
      {"half a preface", magic.substr(0, 10), false, true},
      {"a preface, no idle limit", preface, false, false},
      {"a preface, then idle", preface, true, true},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.preface_timeout = 200ms;
    if (c.idle_limit) options.idle_timeout = 300ms;
    auto probe = std::make_shared<Probe>();
    ServerFixture fx(make_service(probe), 2, options);
    const int fd = connect_blocking(fx.socket_path());
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    }
    if (c.closed) {
      // A generous 30 s for cases that must close, and a 1 s window for the one that must stay
      // open.
      EXPECT_TRUE(closed_by_server(fd, 30s)) << c.what;
    } else {
      EXPECT_FALSE(closed_by_server(fd, 1s)) << c.what;
    }
    ::close(fd);
  }
}

// While the budget shared by all connections is spent, no connection reads;
// once it is freed, they go on.
TEST(ServerBounds, SpentSharedBudgetPausesReading) {
  auto probe = std::make_shared<Probe>();
  ServerOptions options;
  // A budget of 1024 is filled completely before the server starts, so no connection can take more
  // for its requests.
  options.request_budget = std::make_shared<RequestBudget>(1024);
  options.request_budget->add(1024);
  ServerFixture fx(make_service(probe), 2, options);
  RawClient c(fx.socket_path());
  const std::int32_t id = c.open(RawClient::grpc_head(path_of("Status")), true);
  c.send(id, make_frame(text_bytes("x")), true);
  // For 300 ms nothing is answered and no handler runs.
  EXPECT_FALSE(c.pump_until([&] { return c.log(id).closed; }, 300ms));
  EXPECT_EQ(probe->calls.load(), 0);
  // Freeing the budget lets the connection read and serve the waiting request.
  options.request_budget->remove(1024);
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c.log(id).grpc_status(), 0);
  // What the server took for the request was given back once it was done, leaving the budget
  // empty.
  EXPECT_EQ(options.request_budget->used(), 0u);
}

// Blocking work on the server's pool leaves the connection free for its
// other calls.
TEST(ServerBlockingPool, BlockingWorkDoesNotStallTheConnection) {
  auto probe = std::make_shared<Probe>();
  // One pool thread for blocking work, declared outside the fixture scope so it outlives the
  // server.
  asio::thread_pool blocking(1);
  ServerOptions options;
  options.blocking_pool = &blocking;
  {
    ServerFixture fx(make_service(probe), 1, options);
    RawClient c(fx.socket_path());
    const std::int32_t slow = c.open(RawClient::grpc_head(path_of("Blocking")), true);
    c.send(slow, make_frame({}), true);
    ASSERT_TRUE(c.pump_until([&] { return probe->slow_started.load(); }));
    const StreamLog& quick = c.call(RawClient::grpc_head(path_of("Status")), make_frame(text_bytes("q")));
    EXPECT_EQ(quick.grpc_status(), 0);
    // The blocking call is still parked on the pool thread while Status was served on the same
    // connection.
    EXPECT_FALSE(c.log(slow).closed);
    probe->gate = true;
    ASSERT_TRUE(c.wait_closed(slow));
    EXPECT_EQ(c.log(slow).data, make_frame(text_bytes("pool")));
  }
  // Joined after the fixture is gone, once the released blocking task has ended.
  blocking.join();
}

TEST(ServerStop, StopWithoutConnectionsCompletes) {
  // Stopping completes and serving returns even when no connection was ever made.
  ServerFixture fx(make_service(std::make_shared<Probe>()));
  EXPECT_TRUE(fx.stop_and_wait());
  EXPECT_TRUE(fx.serve_done());
}

// A connection whose event loop is destroyed while the coroutine that ran
// its call waits for the next one goes with the loop: its socket is closed.
TEST(ServerStop, ConnectionWithAWaitingCallRunnerGoesWithItsEventLoop) {
  TempDir dir;
  const std::string path = (dir / "runner.sock").string();
  // Built by hand rather than through ServerFixture, so the teardown order below is under the
  // test's control.
  auto io = std::make_unique<asio::io_context>(1);
  auto listener = UnixListener::bind(io->get_executor(), path);
  ASSERT_TRUE(listener.ok());
  auto server = std::make_unique<Server>(io->get_executor(), make_service(std::make_shared<Probe>()));
  asio::co_spawn(*io, server->serve(*listener.value()), asio::detached);
  std::thread t([&] { io->run(); });
  RawClient c(path);
  const StreamLog& l = c.call(RawClient::grpc_head(path_of("Status")), make_frame(text_bytes("x")));
  EXPECT_EQ(l.grpc_status(), 0);
  // Stopping the loop leaves the connection's coroutines suspended, not finished.
  io->stop();
  t.join();
  // Listener and server are released before the context; destroying the context is the step that
  // closes the client's connection.
  listener.value().reset();
  server.reset();
  io.reset();  // the connection's coroutines are destroyed where they wait
  // The client sees end of file from that close.
  EXPECT_TRUE(c.wait_eof());
}

}  // namespace
}  // namespace qorvane::rpc::test
