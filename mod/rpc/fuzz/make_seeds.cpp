// Writes the seed corpus of fuzz_server_session: byte streams of a client
// (preface, settings, requests) for the cases the server must handle.
//
//   rpc_fuzz_seeds OUTPUT_DIR

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/wire.hpp"

using namespace qorvane::rpc;

namespace {

// A client Session needs an Events sink, but seeds only produce bytes and never feed replies back
// in, so every callback ignores its arguments.
struct NoEvents final : http2::Events {
  void on_headers(std::int32_t, http2::HeaderKind, http2::HeaderViews, bool) override {}
  void on_data(std::int32_t, std::span<const std::uint8_t>) override {}
  void on_end_stream(std::int32_t) override {}
  void on_stream_close(std::int32_t, std::uint32_t) override {}
};

// Pseudo-headers come before the regular fields, and only :path varies between seeds.
http2::Headers head(const std::string& path) {
  return {{":method", "POST"},         {":scheme", "http"}, {":path", path},
          {":authority", "localhost"}, {"te", "trailers"},  {"content-type", "application/grpc"}};
}

// Builds the gRPC length prefix by hand so that the flag and the declared length can disagree with
// the payload: frame(0, 9, {0x08}) gives 00 00 00 00 09 08, a prefix claiming nine bytes while one
// follows.
Bytes frame(std::uint8_t flag, std::uint32_t len, Bytes payload) {
  Bytes out{flag, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Each seed runs on its own fresh client session, so stream ids and connection state never carry
// over from one seed to the next.
void write_seed(const std::string& dir, const std::string& name, const std::function<void(http2::Session&)>& fill) {
  NoEvents ev;
  http2::Session s(http2::Role::Client, ev);
  fill(s);
  Bytes out{0};  // chunk selector: whole input at once
  (void)s.collect_output(out, 1 << 22);
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

const std::string kSetKs = "/qorvane.client.v1.ClientService/SetKillSwitch";
const std::string kLogin = "/qorvane.client.v1.ClientService/Login";
const std::string kStatus = "/qorvane.client.v1.ClientService/Status";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  write_seed(dir, "status", [](http2::Session& s) {
    auto id = s.submit_request(head(kStatus), true);
    s.send_data(id, make_frame({}), true);
  });
  write_seed(dir, "set_kill_switch", [](http2::Session& s) {
    auto id = s.submit_request(head(kSetKs), true);
    s.send_data(id, make_frame(Bytes{0x08, 0x01, 0x10, 0x01}), true);
  });
  write_seed(dir, "login_bad_utf8", [](http2::Session& s) {
    auto id = s.submit_request(head(kLogin), true);
    s.send_data(id, make_frame(Bytes{0x0a, 0x02, 0xc3, 0x28}), true);
  });
  write_seed(dir, "unknown_path_and_query", [](http2::Session& s) {
    // A lower-case method name here and a query suffix below both miss find_method's exact match;
    // this request has no body, so its HEADERS frame ends the stream.
    s.submit_request(head("/qorvane.client.v1.ClientService/status"), false);
    auto id = s.submit_request(head(kStatus + "?x=1"), true);
    s.send_data(id, make_frame({}), true);
  });
  write_seed(dir, "compressed_flags", [](http2::Session& s) {
    auto a = s.submit_request(head(kSetKs), true);
    // Sends flag byte 1 with a two-byte message, then flag 2 with an empty one.
    s.send_data(a, frame(1, 2, {0x08, 0x01}), true);
    auto b = s.submit_request(head(kSetKs), true);
    s.send_data(b, frame(2, 0, {}), true);
  });
  write_seed(dir, "too_large_prefix", [](http2::Session& s) {
    auto id = s.submit_request(head(kStatus), true);
    // Declares 4194305 bytes, one past 1 << 22, sends none of them and leaves the stream open.
    s.send_data(id, frame(0, 4194305, {}), false);
  });
  write_seed(dir, "cut_frame", [](http2::Session& s) {
    auto id = s.submit_request(head(kSetKs), true);
    s.send_data(id, frame(0, 9, {0x08}), true);
  });
  write_seed(dir, "two_frames_and_trailers", [](http2::Session& s) {
    auto id = s.submit_request(head(kSetKs), true);
    Bytes body = make_frame(Bytes{0x08, 0x01});
    Bytes second = make_frame(Bytes{0x0a, 0x00});
    body.insert(body.end(), second.begin(), second.end());
    // Two messages go in one body, and trailers end the stream instead of the DATA frame.
    s.send_data(id, body, false);
    s.send_trailers(id, {{"x-late", "1"}});
  });
  write_seed(dir, "gzip_and_reset", [](http2::Session& s) {
    auto h = head(kStatus);
    h.push_back({"grpc-encoding", "gzip"});
    s.submit_request(h, false);
    auto id = s.submit_request(head(kStatus), true);
    s.send_data(id, make_frame({}), false);
    // Cancels right after an unended message, while the bodyless gzip request stays open beside
    // it.
    s.reset_stream(id, http2::kCancel);
  });
  write_seed(dir, "many_streams_then_goaway", [](http2::Session& s) {
    for (int i = 0; i < 20; ++i) {
      auto id = s.submit_request(head(kStatus), true);
      s.send_data(id, make_frame({}), true);
    }
    s.shutdown();
  });
  // Written without a session: the zero selector byte followed by plain HTTP/1.1 text in place of
  // an HTTP/2 preface.
  std::ofstream(dir + "/http1", std::ios::binary) << '\0' << "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  return 0;
}
