// libFuzzer target: raw bytes from a client into the server side of one
// connection (HTTP/2 session and gRPC call procedure, no I/O). Complete calls
// are answered at once, alternately with a response, a status and a failed
// handler; output is drained after every chunk.
//
// Input: the first byte picks the chunk size in which the rest is fed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_service.hpp"
#include "qorvane/rpc/server_core.hpp"

namespace {
const std::shared_ptr<const qorvane::rpc::Service>& service() {
  static const std::shared_ptr<const qorvane::rpc::Service> s = std::make_shared<qorvane::rpc::fuzz::FuzzService>();
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorvane::rpc;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + (static_cast<std::size_t>(data[0]) * 37) % 4096;
  ++data;
  --size;

  ServerCore core(service());
  Bytes out;
  unsigned turn = 0;
  for (std::size_t off = 0; off < size; off += chunk) {
    const std::size_t n = std::min(chunk, size - off);
    if (!core.receive(std::span<const std::uint8_t>(data + off, n)).ok()) break;
    for (auto& call : core.take_ready_calls()) {
      switch (turn++ % 3) {
        case 0:
          core.answer(call.stream, frame_response({{"x-reply", "1"}}, 3, std::nullopt, [](Bytes& b) {
                        b.insert(b.end(), {0x08, 0x01, 0x10});
                      }));
          break;
        case 1: {
          Status st(Code::Unauthenticated, "no \xc3\xa9 100%");
          st.metadata().append("grpc-status", "0");
          core.answer(call.stream, st);
          break;
        }
        default:
          core.fail(call.stream);
      }
    }
    (void)core.take_abandoned();
    out.clear();
    if (!core.collect_output(out, 1 << 20).ok()) break;
    if (!core.wants_read() && !core.wants_write()) break;
  }
  // A graceful stop at the end drains what is left.
  core.shutdown();
  out.clear();
  (void)core.collect_output(out, 1 << 20);
  return 0;
}
