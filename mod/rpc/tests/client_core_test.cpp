// The client protocol without I/O: the client core and a server exchange
// bytes in memory, so every kind of answer is checked on its own.

#include "qorvane/rpc/client_core.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "qorvane/rpc/server_core.hpp"

namespace qorvane::rpc::test {
namespace {

namespace asio = boost::asio;

// Request headers for a call to the given path, built the same way the raw client builds them.
http2::Headers head_of(std::string path) { return RawClient::grpc_head(std::move(path)); }

// The client core against a raw server session whose answers a test writes
// frame by frame.
class RawServerPair final : private http2::Events {
 public:
  using Respond = std::function<void(http2::Session&, std::int32_t)>;
  // The server side is a bare HTTP/2 session whose events come to this object, so each test
  // decides frame by frame what the server sends.
  explicit RawServerPair(Respond respond) : respond_(std::move(respond)) {
    server_ = std::make_unique<http2::Session>(http2::Role::Server, static_cast<http2::Events&>(*this));
  }

  // Moves bytes both ways until neither side has output. The cap of 64 rounds makes an exchange
  // that never settles end the test instead of hanging it.
  void pump() {
    for (int i = 0; i < 64; ++i) {
      Bytes a, b;
      (void)client.collect_output(a);
      if (!a.empty()) (void)server_->receive(a);
      (void)server_->collect_output(b);
      if (!b.empty()) (void)client.receive(b);
      if (a.empty() && b.empty()) return;
    }
  }

  // One call: its outcome, or nothing when it has not ended.
  std::optional<UnaryOutcome> call(Bytes frame = make_frame({}), std::size_t max = kDefaultMaxMessageSize) {
    auto id = client.start_call(head_of("/t.v1.S/M"), std::move(frame), max);
    // A call that could not start returns its error at once, without pumping.
    if (!id.ok()) return UnaryOutcome(std::move(id).error());
    pump();
    std::optional<UnaryOutcome> out;
    // Only this call's outcome is kept. It stays empty when the call has not finished after
    // pumping.
    for (auto& f : client.take_finished()) {
      if (f.stream == id.value()) out = std::move(f.outcome);
    }
    return out;
  }

  ClientCore client;

 private:
  void on_headers(std::int32_t, http2::HeaderKind, http2::HeaderViews, bool) override {}
  void on_data(std::int32_t, std::span<const std::uint8_t>) override {}
  // The server answers only once the request stream has ended, so the head and the request frame
  // have both arrived by then.
  void on_end_stream(std::int32_t stream) override { respond_(*server_, stream); }
  void on_stream_close(std::int32_t, std::uint32_t) override {}

  Respond respond_;
  std::unique_ptr<http2::Session> server_;
};

http2::Headers ok_head() { return {{":status", "200"}, {"content-type", "application/grpc"}}; }
// grpc-message is left out when the message is empty, as in the plain OK trailers used below.
http2::Headers status_trailers(int code, std::string message = {}) {
  http2::Headers h{{"grpc-status", std::to_string(code)}};
  if (!message.empty()) h.push_back({"grpc-message", std::move(message)});
  return h;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClientCore, AnswersAndTheOutcomeTheyGive) {
  using Respond = RawServerPair::Respond;
  struct Case {
    const char* what;
    Respond respond;
    std::optional<Code> code;  // none: a reply
    std::string message;       // the status message, or the reply's bytes
  };
  // Each case answers one call. The test then checks the answer for either the reply's bytes or
  // the status code with its message.
  const Case cases[] = {
      {"message then status 0",
       [](http2::Session& s, std::int32_t id) {
         // The head is sent with true where data or trailers follow, and with false where the head
         // ends the stream, as in the trailers-only case.
         s.submit_response(id, ok_head(), true);
         s.send_data(id, make_frame(text("hi")), false);
         s.send_trailers(id, status_trailers(0));
       },
       std::nullopt, "hi"},
      {"two messages: the first is the reply",
       [](http2::Session& s, std::int32_t id) {
         s.submit_response(id, ok_head(), true);
         // Both frames arrive in one DATA chunk; the outcome holds only the first.
         s.send_data(id, cat(make_frame(text("one")), make_frame(text("two"))), false);
         s.send_trailers(id, status_trailers(0));
       },
       std::nullopt, "one"},
      {"trailers-only status",
       [](http2::Session& s, std::int32_t id) {
         http2::Headers h = ok_head();
         // The client percent-decodes grpc-message, so "who%20are you" arrives as "who are you",
         // and code 16 is Unauthenticated.
         for (auto& t : status_trailers(16, "who%20are you")) h.push_back(t);
         s.submit_response(id, h, false);
       },
       Code::Unauthenticated, "who are you"},
      {"non-OK status in a head that is not trailers-only, then a message and OK trailers",
       [](http2::Session& s, std::int32_t id) {
         http2::Headers h = ok_head();
         for (auto& t : status_trailers(14, "busy")) h.push_back(t);
         // The non-OK status in the head decides the outcome even though a message and OK trailers
         // follow.
         s.submit_response(id, h, true);
         s.send_data(id, make_frame(text("late")), false);
         s.send_trailers(id, status_trailers(0));
       },
       Code::Unavailable, "busy"},
      {"non-OK status in a head, then the stream just ends",
       [](http2::Session& s, std::int32_t id) {
         http2::Headers h = ok_head();
         for (auto& t : status_trailers(7, "no")) h.push_back(t);
         s.submit_response(id, h, true);
         // An empty DATA frame carries the end of the stream, so no trailers ever come.
         s.send_data(id, {}, true);
       },
       Code::PermissionDenied, "no"},
      {"status in the trailers after a message",
       [](http2::Session& s, std::int32_t id) {
         s.submit_response(id, ok_head(), true);
         s.send_data(id, make_frame(text("x")), false);
         s.send_trailers(id, status_trailers(9, "state"));
       },
       Code::FailedPrecondition, "state"},
      {"no message",
       [](http2::Session& s, std::int32_t id) {
         s.submit_response(id, ok_head(), true);
         // OK trailers with no message before them still fail the call as Internal.
         s.send_trailers(id, status_trailers(0));
       },
       Code::Internal, "Missing response message."},
      {"body ends inside a frame",
       [](http2::Session& s, std::int32_t id) {
         s.submit_response(id, ok_head(), true);
         // The prefix announces 9 payload bytes, but only the 2 bytes 1 and 2 follow before the
         // trailers.
         s.send_data(id, Bytes{0, 0, 0, 0, 9, 1, 2}, false);
         s.send_trailers(id, status_trailers(0));
       },
       Code::Internal, "Unexpected EOF decoding stream."},
      {"stream ends without trailers",
       [](http2::Session& s, std::int32_t id) {
         s.submit_response(id, ok_head(), true);
         // The stream ends with the DATA frame that carries the message, so no trailers arrive.
         s.send_data(id, make_frame(text("x")), true);
       },
       Code::Internal, "server closed the stream without sending trailers"},
      {"HTTP 503 without a gRPC status",
       [](http2::Session& s, std::int32_t id) { s.submit_response(id, {{":status", "503"}}, false); },
       Code::Unavailable, "HTTP status code 503"},
      {"compressed message",
       [](http2::Session& s, std::int32_t id) {
         s.submit_response(id, ok_head(), true);
         // The frame is marked compressed while the head names no grpc-encoding.
         s.send_data(id, frame_with(1, 1, {7}), false);
         s.send_trailers(id, status_trailers(0));
       },
       Code::Internal, "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"message over the limit, refused on its prefix",
       [](http2::Session& s, std::int32_t id) {
         s.submit_response(id, ok_head(), true);
         // The limit of 16 is passed in by the loop below. The prefix alone announces 17 bytes, so
         // the call fails with no payload, trailers or end of stream.
         s.send_data(id, frame_with(0, 17, {}), false);
       },
       Code::OutOfRange, "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes"},
      {"stream refused",
       [](http2::Session& s, std::int32_t id) { s.reset_stream(id, http2::kRefusedStream); },
       Code::Unavailable, "stream reset by the server: error code 7"},
  };
  for (const Case& c : cases) {
    RawServerPair pair(c.respond);
    // Every case runs with a 16-byte limit. Only the over-the-limit case comes near it.
    auto out = pair.call(make_frame({}), 16);
    ASSERT_TRUE(out.has_value()) << c.what;
    if (!c.code) {
      ASSERT_TRUE(out->ok()) << c.what << ": " << out->error().message();
      EXPECT_EQ(out->value().message, text(c.message)) << c.what;
    } else {
      ASSERT_FALSE(out->ok()) << c.what;
      EXPECT_EQ(out->error().code(), *c.code) << c.what;
      EXPECT_EQ(out->error().message(), c.message) << c.what;
    }
    // Each answer, including each failure, must remove the call from the client's open calls.
    EXPECT_EQ(pair.client.open_calls(), 0u) << c.what;
  }
}

TEST(ClientCore, HeadersAndTrailersBecomeTheReplysMetadata) {
  RawServerPair pair([](http2::Session& s, std::int32_t id) {
    http2::Headers h = ok_head();
    h.push_back({"x-head", "1"});
    s.submit_response(id, h, true);
    s.send_data(id, make_frame({}), false);
    s.send_trailers(id, {{"grpc-status", "0"}, {"x-tail", "2"}});
  });
  auto out = pair.call();
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(out->value().metadata.get("x-head"), "1");
  EXPECT_EQ(out->value().metadata.get("x-tail"), "2");
  // grpc-status is consumed as the call's status and is not passed on as metadata.
  EXPECT_FALSE(out->value().metadata.get("grpc-status"));
}

TEST(ClientCore, CancelledAndFailedCalls) {
  // The server never answers, so both calls stay open until the client ends them.
  RawServerPair pair([](http2::Session&, std::int32_t) {});  // never answers
  auto a = pair.client.start_call(head_of("/t.v1.S/M"), make_frame({}));
  auto b = pair.client.start_call(head_of("/t.v1.S/M"), make_frame({}));
  ASSERT_TRUE(a.ok() && b.ok());
  pair.pump();
  pair.client.cancel_call(a.value());
  pair.pump();
  // Cancelling finishes a call silently, so only b is left for fail_all to end.
  EXPECT_TRUE(pair.client.take_finished().empty());  // a cancelled call has no outcome
  // fail_all ends every call still open with the given status.
  pair.client.fail_all(Status(Code::Unavailable, "connection closed: gone"));
  auto finished = pair.client.take_finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].stream, b.value());
  EXPECT_EQ(finished[0].outcome.error().code(), Code::Unavailable);
}

// Against our own server core: the two sides of the protocol agree.
TEST(ClientCore, AgainstTheServerCore) {
  auto svc = std::make_shared<RawService>("t.v1.S");
  // This handler is registered only so the method exists. The test answers the calls itself
  // through server.answer.
  svc->add("M", [](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> { co_return Status(); });
  ServerCore server(svc);
  ClientCore client;
  auto pump = [&] {
    for (int i = 0; i < 16; ++i) {
      Bytes a, b;
      (void)client.collect_output(a);
      if (!a.empty()) (void)server.receive(a);
      (void)server.collect_output(b);
      if (!b.empty()) (void)client.receive(b);
      if (a.empty() && b.empty()) return;
    }
  };
  auto ok = client.start_call(head_of("/t.v1.S/M"), make_frame(text("ping")));
  auto failing = client.start_call(head_of("/t.v1.S/M"), make_frame(text("x")));
  auto unknown = client.start_call(head_of("/t.v1.S/Nope"), make_frame({}));
  pump();
  auto calls = server.take_ready_calls();
  // The call to the unknown method never becomes a ready call; the server core answers it on its
  // own.
  ASSERT_EQ(calls.size(), 2u);
  // Calls are answered by the stream id the client got back, since both sides name the same HTTP/2
  // stream.
  server.answer(ok.value(), bytes_reply(text("pong"), {{"x-r", "y"}}));
  server.answer(failing.value(), Status(Code::NotFound, "nothing here"));
  pump();
  std::map<std::int32_t, UnaryOutcome> outcomes;
  for (auto& f : client.take_finished()) outcomes.emplace(f.stream, std::move(f.outcome));
  // Three outcomes, including the Unimplemented one that the server core produced without the test
  // answering it.
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes.at(ok.value()).ok());
  EXPECT_EQ(outcomes.at(ok.value()).value().message, text("pong"));
  EXPECT_EQ(outcomes.at(ok.value()).value().metadata.get("x-r"), "y");
  EXPECT_EQ(outcomes.at(failing.value()).error().code(), Code::NotFound);
  EXPECT_EQ(outcomes.at(failing.value()).error().message(), "nothing here");
  EXPECT_EQ(outcomes.at(unknown.value()).error().code(), Code::Unimplemented);
}

}  // namespace
}  // namespace qorvane::rpc::test
