#pragma once
// ByteStream over any Asio stream (a socket, an ssl::stream, ...).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "qorvane/rpc/byte_stream.hpp"

namespace qorvane::rpc {

template <class S>
class AsioStream final : public ByteStream {
 public:
  // `keep` is held until the stream is gone: what the stream's executor
  // needs to stay in place (the event loop it runs on).
  explicit AsioStream(S stream, std::shared_ptr<const void> keep = {})
      : keep_(std::move(keep)), stream_(std::move(stream)) {
    if constexpr (kDirectIo) {
      boost::system::error_code ec;
      stream_.non_blocking(true, ec);
      direct_ = !ec;
    }
  }

  boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  boost::asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(data.data(), data.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  std::optional<IoResult> try_write(std::span<const std::uint8_t> data) override {
    if constexpr (kDirectIo) {
      if (!direct_) return std::nullopt;
      boost::system::error_code ec;
      std::size_t n = stream_.write_some(boost::asio::buffer(data.data(), data.size()), ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return IoResult{{}, 0};
      return IoResult{ec, n};
    } else {
      (void)data;
      return std::nullopt;
    }
  }

  boost::asio::awaitable<void> wait_closed() override {
    if constexpr (kCanWait) {
      // A hang-up or error on the socket; arriving data does not count.
      (void)co_await stream_.lowest_layer().async_wait(boost::asio::socket_base::wait_error,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      co_await ByteStream::wait_closed();
    }
  }

  void close() noexcept override {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  void abort() noexcept override {
    if constexpr (kCanLinger) {
      // A zero linger time: the kernel drops the unsent bytes and resets.
      boost::system::error_code ec;
      stream_.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
    }
    close();
  }

  S& stream() noexcept { return stream_; }

 private:
  // Plain sockets can be written without waiting; layered streams (TLS)
  // go through their own asynchronous operations.
  static constexpr bool kDirectIo = requires(S & s, boost::system::error_code& ec) {
    s.non_blocking(true, ec);
    s.write_some(boost::asio::const_buffer(), ec);
  };

  static constexpr bool kCanWait = requires(S & s) {
    s.lowest_layer().async_wait(boost::asio::socket_base::wait_error,
                                boost::asio::as_tuple(boost::asio::use_awaitable));
  };

  static constexpr bool kCanLinger = requires(S & s, boost::system::error_code& ec) {
    s.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
  };

  std::shared_ptr<const void> keep_;  // released after the stream
  S stream_;
  bool direct_ = false;
};

}  // namespace qorvane::rpc
