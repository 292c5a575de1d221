#pragma once
// Internal: the output side of one connection, for server and client alike.
// Output is written at once while the stream takes it; the rest goes out
// from a write loop on the connection's executor, which collects more output
// after each write. Every member runs on that executor.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>

#include "qorvane/common/error.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/rpc/byte_stream.hpp"
#include "qorvane/rpc/wire.hpp"

namespace qorvane::rpc::detail {

// The connection a pump writes for.
class PumpOwner {
 public:
  // Appends the next output to `out` (empty when nothing waits).
  virtual common::Result<void> collect_output(Bytes& out) = 0;
  // After each collection: the owner may act on the session's events.
  virtual void output_collected() {}
  // Writing failed (or the session did): the connection ends.
  virtual void output_failed(std::string reason) = 0;
  // Everything collected has been written and nothing more waits.
  virtual void output_drained() = 0;
  virtual bool connection_closed() const = 0;

 protected:
  ~PumpOwner() = default;
};

class WritePump {
 public:
  WritePump(PumpOwner& owner, ByteStream& stream, boost::asio::any_io_executor executor)
      : owner_(owner), stream_(stream), executor_(std::move(executor)) {}

  // True while a write waits for the stream (its buffer is full).
  bool writing() const noexcept { return writing_; }
  // Bytes collected and not yet written.
  std::size_t pending() const noexcept { return out_.size(); }

  // Sends what the owner has to send. `keep` keeps the owner alive while a
  // write loop runs.
  //
  // The owner may kick again from `output_collected` (an answer made at
  // once): that output is collected by the pass already running, never by a
  // nested one, which would write the buffer twice.
  void kick(std::shared_ptr<void> keep) {
    if (kicking_) {
      kicked_again_ = true;
      return;
    }
    if (writing_ || owner_.connection_closed()) return;
    if (collect_and_try_write()) {
      writing_ = true;
      boost::asio::co_spawn(executor_, loop(std::move(keep)), boost::asio::detached);
    }
  }

 private:
  // Collects and writes output while the stream takes it; true when what
  // remains in `out_` must wait for the stream.
  bool collect_and_try_write() {
    kicking_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{kicking_};
    while (true) {
      out_.clear();
      kicked_again_ = false;
      if (auto r = owner_.collect_output(out_); !r.ok()) {
        owner_.output_failed(r.error().message());
        return false;
      }
      owner_.output_collected();
      if (owner_.connection_closed()) return false;
      if (out_.empty()) {
        if (kicked_again_) continue;
        owner_.output_drained();
        return false;
      }
      auto w = stream_.try_write(out_);
      if (!w) return true;
      if (w->ec) {
        log::debug("rpc::conn", "write failed: {}", w->ec.message());
        owner_.output_failed(w->ec.message());
        return false;
      }
      if (w->bytes < out_.size()) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(w->bytes));
        return true;
      }
    }
  }

  boost::asio::awaitable<void> loop(std::shared_ptr<void> keep) {
    while (!out_.empty() && !owner_.connection_closed()) {
      IoResult r = co_await stream_.write_all(out_);
      if (owner_.connection_closed()) break;
      if (r.ec) {
        log::debug("rpc::conn", "write failed: {}", r.ec.message());
        owner_.output_failed(r.ec.message());
        break;
      }
      out_.clear();
      if (auto c = owner_.collect_output(out_); !c.ok()) {
        owner_.output_failed(c.error().message());
        break;
      }
      owner_.output_collected();
    }
    writing_ = false;
    // Output that came while the last write ran, or the end of the connection.
    kick(std::move(keep));
  }

  PumpOwner& owner_;
  ByteStream& stream_;
  boost::asio::any_io_executor executor_;
  Bytes out_;
  bool writing_ = false;
  bool kicking_ = false;
  bool kicked_again_ = false;
};

}  // namespace qorvane::rpc::detail
