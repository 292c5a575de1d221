#pragma once
// ByteStream over any Asio stream (a socket, an ssl::stream, ...).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "qorvane/rpc/byte_stream.hpp"

namespace qorvane::rpc {

template <class S>
class AsioStream final : public ByteStream {
 public:
  explicit AsioStream(S stream) : stream_(std::move(stream)) {}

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

  void close() noexcept override {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  S& stream() noexcept { return stream_; }

 private:
  S stream_;
};

}  // namespace qorvane::rpc
