// The server core without I/O: a client session and the core exchange bytes
// in memory, so answers that need no real handler are checked frame by frame.

#include "qorvane/rpc/server_core.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace qorvane::rpc::test {
namespace {

namespace asio = boost::asio;

class MemoryPair final : private http2::Events {
 public:
  explicit MemoryPair(std::shared_ptr<const Service> service, const http2::Settings& settings = {},
                      RequestBudget* budget = nullptr)
      : core(std::move(service), settings, budget) {
    client = std::make_unique<http2::Session>(http2::Role::Client, static_cast<http2::Events&>(*this));
  }

  // Moves bytes both ways until neither side has anything to send.
  void pump() {
    for (int i = 0; i < 16; ++i) {
      Bytes a, b;
      (void)client->collect_output(a);
      if (!a.empty()) (void)core.receive(a);
      (void)core.collect_output(b);
      if (!b.empty()) (void)client->receive(b);
      if (a.empty() && b.empty()) return;
    }
  }

  std::int32_t call(const std::string& path, const Bytes& body) {
    std::int32_t id = client->submit_request(RawClient::grpc_head(path), true);
    client->send_data(id, body, true);
    pump();
    return id;
  }

  ServerCore core;
  std::unique_ptr<http2::Session> client;
  std::map<std::int32_t, StreamLog> logs;

 private:
  void on_headers(std::int32_t s, http2::HeaderKind kind, http2::HeaderViews h, bool end) override {
    auto& l = logs[s];
    if (kind == http2::HeaderKind::Response && !l.head) {
      l.head = http2::copy_headers(h);
      l.head_ended_stream = end;
    } else {
      l.trailers = http2::copy_headers(h);
    }
  }
  void on_data(std::int32_t s, std::span<const std::uint8_t> d) override {
    logs[s].data.insert(logs[s].data.end(), d.begin(), d.end());
  }
  void on_end_stream(std::int32_t) override {}
  void on_stream_close(std::int32_t s, std::uint32_t code) override {
    logs[s].closed = true;
    logs[s].close_code = code;
  }
  void on_goaway(std::int32_t, std::uint32_t) override { goaway = true; }

 public:
  bool goaway = false;
};

std::shared_ptr<RawService> one_method() {
  auto svc = std::make_shared<RawService>("t.v1.S");
  svc->add("M", [](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> { co_return Status(); });
  return svc;
}

TEST(ServerCore, UnframeableResponseEndsWithResourceExhaustedTrailers) {
  MemoryPair p(one_method());
  auto id = p.call("/t.v1.S/M", make_frame({}));
  auto calls = p.core.take_ready_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(p.core.running_calls(), 1u);
  // 4 GiB: the check comes before any byte is produced.
  p.core.answer(id, frame_response({{"x-m", "1"}}, std::size_t{1} << 32, std::nullopt, [](Bytes&) { FAIL(); }));
  p.pump();
  const StreamLog& l = p.logs[id];
  ASSERT_TRUE(l.closed);
  EXPECT_FALSE(l.head_ended_stream);
  EXPECT_EQ(l.header("x-m"), "1");
  EXPECT_TRUE(l.data.empty());
  EXPECT_EQ(l.trailer("grpc-status"), "8");
  EXPECT_EQ(percent_decode_message(*l.trailer("grpc-message")),
            "Cannot return body with more than 4GB of data but got 4294967296 bytes");
  EXPECT_EQ(p.core.running_calls(), 0u);
}

// Received fields stay in the decoder's buffers only for their own block: a
// block cut off at the size limit is dropped with its stream, and the next
// block on the connection arrives whole, long values included.
TEST(ServerCore, HeaderBlockOverTheLimitLeavesTheNextBlockWhole) {
  http2::Settings settings;
  settings.max_header_list_size = 4096;
  MemoryPair p(one_method(), settings);
  auto big = RawClient::grpc_head("/t.v1.S/M");
  big.push_back({"x-big", std::string(5000, 'b')});
  const std::int32_t cut = p.client->submit_request(big, true);
  p.client->send_data(cut, make_frame({}), true);
  p.pump();
  EXPECT_TRUE(p.logs[cut].closed);
  EXPECT_TRUE(p.core.take_ready_calls().empty());

  const std::string long_value(300, 'v');
  for (int round = 0; round < 2; ++round) {
    auto head = RawClient::grpc_head("/t.v1.S/M");
    head.push_back({"x-long", long_value});
    head.push_back({"x-round", std::to_string(round)});
    const std::int32_t id = p.client->submit_request(head, true);
    p.client->send_data(id, make_frame({}), true);
    p.pump();
    auto calls = p.core.take_ready_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stream, id);
    EXPECT_EQ(calls[0].metadata.get("x-long"), long_value);
    EXPECT_EQ(calls[0].metadata.get("x-round"), std::to_string(round));
    EXPECT_EQ(calls[0].metadata.get("content-type"), "application/grpc");
    EXPECT_EQ(calls[0].metadata.get("te"), "trailers");
    EXPECT_FALSE(calls[0].metadata.contains(":path"));
  }
}

TEST(ServerCore, SendLimitWhenOneIsSet) {
  auto failed = detail::frame_length_failure(11, 10);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code(), Code::OutOfRange);
  EXPECT_EQ(failed->message(), "Error, encoded message length too large: found 11 bytes, the limit is: 10 bytes");
  EXPECT_FALSE(detail::frame_length_failure(10, 10).has_value());
  EXPECT_FALSE(detail::frame_length_failure(0xffffffffu, std::nullopt).has_value());
}

TEST(ServerCore, FailedHandlerResetsItsStream) {
  MemoryPair p(one_method());
  auto id = p.call("/t.v1.S/M", make_frame({}));
  ASSERT_EQ(p.core.take_ready_calls().size(), 1u);
  p.core.fail(id);
  p.pump();
  EXPECT_TRUE(p.logs[id].closed);
  EXPECT_EQ(p.logs[id].close_code, http2::kInternalError);
  EXPECT_FALSE(p.logs[id].head.has_value());
}

TEST(ServerCore, AbandonedCallIsNotAnswered) {
  MemoryPair p(one_method());
  auto id = p.call("/t.v1.S/M", make_frame({}));
  ASSERT_EQ(p.core.take_ready_calls().size(), 1u);
  p.client->reset_stream(id, http2::kCancel);
  p.pump();
  EXPECT_EQ(p.core.take_abandoned(), std::vector<std::int32_t>{id});
  EXPECT_EQ(p.core.running_calls(), 0u);
  p.core.answer(id, bytes_reply({1, 2, 3}));
  p.pump();
  EXPECT_FALSE(p.logs[id].head.has_value());
  // A call reset before its handler was taken never reaches the handler.
  auto id2 = p.call("/t.v1.S/M", make_frame({}));
  p.client->reset_stream(id2, http2::kCancel);
  p.pump();
  EXPECT_TRUE(p.core.take_ready_calls().empty());
  EXPECT_TRUE(p.core.take_abandoned().empty());
}

struct CountingEvents final : http2::Events {
  std::vector<std::int32_t> requests;
  int closed = 0;
  void on_headers(std::int32_t s, http2::HeaderKind kind, http2::HeaderViews, bool) override {
    if (kind == http2::HeaderKind::Request) requests.push_back(s);
  }
  void on_data(std::int32_t, std::span<const std::uint8_t>) override {}
  void on_end_stream(std::int32_t) override {}
  void on_stream_close(std::int32_t, std::uint32_t) override { ++closed; }
};

// A long-lived connection must not keep the streams it has finished with.
// A busy client cancels many of its calls: the connection stays up.
TEST(ServerCore, ManyCancelledCallsKeepTheConnection) {
  MemoryPair p(one_method());
  for (int i = 0; i < 5000; ++i) {
    const std::int32_t id = p.call("/t.v1.S/M", make_frame({}));
    ASSERT_GT(id, 0);
    ASSERT_EQ(p.core.take_ready_calls().size(), 1u);
    p.client->reset_stream(id, http2::kCancel);
    p.pump();
    ASSERT_EQ(p.core.take_abandoned().size(), 1u);
    p.logs.erase(id);
  }
  EXPECT_FALSE(p.goaway);
  EXPECT_TRUE(p.core.wants_read());
  EXPECT_EQ(p.core.running_calls(), 0u);
}

// Window goes back only for what the server is done with: a client that
// sends more than it lets complete is held back at the connection's window,
// and answering a call lets the rest flow.
TEST(ServerCore, RequestBytesHeldAreBoundedByTheWindow) {
  ServiceSettings limits;
  limits.max_decoding_message_size = 3000;
  auto svc = std::make_shared<RawService>("t.v1.S", limits);
  svc->add("M", [](Bytes, Metadata, Extensions) -> asio::awaitable<Reply> { co_return Status(); });
  http2::Settings settings;
  // The connection's window stays at the protocol's initial 65,535 bytes.
  settings.initial_window_size = 8192;
  settings.connection_window_size = 0;
  RequestBudget budget(1u << 30);
  MemoryPair p(svc, settings, &budget);

  // Each stream: one whole message, then a second one that never ends.
  Bytes body = make_frame(Bytes(3000, 0x0a));
  const Bytes partial = frame_with(0, 3000, Bytes(2900, 0x0a));
  body.insert(body.end(), partial.begin(), partial.end());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) {
    std::int32_t id = p.client->submit_request(RawClient::grpc_head("/t.v1.S/M"), true);
    p.client->send_data(id, body, false);
    ids.push_back(id);
  }
  p.pump();
  EXPECT_LE(p.core.held_bytes(), 65535u);
  EXPECT_EQ(budget.used(), p.core.held_bytes());
  EXPECT_GT(p.client->queued_bytes(), 40u * body.size() / 2) << "the client was not held back";

  // A client that interleaves more unfinished messages than the window holds
  // stalls itself. Streams it gives up free their window; the others go on.
  for (std::size_t i = 4; i < ids.size(); ++i) p.client->reset_stream(ids[i], http2::kCancel);
  p.pump();
  EXPECT_EQ(p.client->queued_bytes(), 0u);
  EXPECT_EQ(p.core.held_bytes(), 4 * body.size());
  for (std::size_t i = 0; i < 4; ++i) p.client->send_trailers(ids[i], {{"x-end", "1"}});
  p.pump();
  for (std::size_t i = 0; i < 4; ++i) {
    // The unfinished second message ends the call.
    EXPECT_EQ(p.logs[ids[i]].header("grpc-status"), "13") << ids[i];
  }
  EXPECT_EQ(p.core.held_bytes(), 0u);
  EXPECT_EQ(budget.used(), 0u);
  // A complete call holds its request until it is answered.
  auto id = p.call("/t.v1.S/M", make_frame(Bytes(3000, 1)));
  ASSERT_EQ(p.core.take_ready_calls().size(), 1u);
  EXPECT_EQ(p.core.held_bytes(), 3005u);
  p.core.answer(id, Status());
  p.pump();
  EXPECT_EQ(p.logs[id].header("grpc-status"), "0");
  EXPECT_EQ(p.core.held_bytes(), 0u);
}

// A frame's declared length reserves nothing: memory follows the bytes that came.
TEST(ServerCore, DeclaredLengthReservesNothing) {
  MemoryPair p(one_method());
  // In use from the heap and from mapped blocks.
  auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::size_t before = in_use();
  for (int i = 0; i < 16; ++i) {
    std::int32_t id = p.client->submit_request(RawClient::grpc_head("/t.v1.S/M"), true);
    p.client->send_data(id, frame_with(0, 4 * 1024 * 1024, Bytes(10, 1)), false);
  }
  p.pump();
  const std::size_t after = in_use();
  EXPECT_LT(after - std::min(after, before), std::size_t{4} << 20);
}

TEST(Http2Session, ClosedStreamsAreNotKept) {
  CountingEvents server_events, client_events;
  http2::Session server(http2::Role::Server, server_events);
  http2::Session client(http2::Role::Client, client_events);
  auto pump = [&] {
    for (int i = 0; i < 8; ++i) {
      Bytes a, b;
      (void)client.collect_output(a);
      if (!a.empty()) (void)server.receive(a);
      (void)server.collect_output(b);
      if (!b.empty()) (void)client.receive(b);
    }
  };
  for (int i = 0; i < 50; ++i) {
    client.submit_request(RawClient::grpc_head("/x"), false);
    pump();
    std::int32_t id = server_events.requests.back();
    server.submit_response(id, {{":status", "200"}}, false);
    pump();
    EXPECT_FALSE(server.stream_exists(id));
    EXPECT_FALSE(client.stream_exists(id));
  }
  EXPECT_EQ(server_events.closed, 50);
  EXPECT_EQ(client_events.closed, 50);
}

}  // namespace
}  // namespace qorvane::rpc::test
