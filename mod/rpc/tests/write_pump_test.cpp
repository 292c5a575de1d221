// The write pump's order of output when its owner makes more output while a
// pass collects (an answer made at once kicks the pump again from inside it).

#include "write_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qorvane::rpc::detail {
namespace {

namespace asio = boost::asio;

// A stream that takes at most `take` bytes per try and everything when
// waited for.
class FakeStream final : public ByteStream {
 public:
  FakeStream(asio::any_io_executor ex, std::size_t take) : ex_(std::move(ex)), take_(take) {}

  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t>) override {
    co_return IoResult{asio::error::operation_not_supported, 0};
  }
  asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    co_return IoResult{{}, data.size()};
  }
  std::optional<IoResult> try_write(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(take_, data.size());
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return IoResult{{}, n};
  }
  void close() noexcept override {}

  std::string text() const { return std::string(written.begin(), written.end()); }

  std::vector<std::uint8_t> written;

 private:
  asio::any_io_executor ex_;
  std::size_t take_;
};

// Hands out its chunks one per collection; after the first collection it
// makes two more chunks and kicks the pump from inside the pass, as a
// server does when an answer is made at once.
class Owner final : public PumpOwner {
 public:
  explicit Owner(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

  common::Result<void> collect_output(Bytes& out) override {
    if (!chunks_.empty()) {
      out.insert(out.end(), chunks_.front().begin(), chunks_.front().end());
      chunks_.pop_front();
    }
    return {};
  }
  void output_collected() override {
    if (kicked_ || pump == nullptr) return;
    kicked_ = true;
    chunks_.push_back("<answer 1>");
    chunks_.push_back("<answer 2>");
    pump->kick(std::make_shared<int>(0));
  }
  void output_failed(std::string) override { failed = true; }
  void output_drained() override { ++drained; }
  bool connection_closed() const override { return false; }

  WritePump* pump = nullptr;
  bool failed = false;
  int drained = 0;

 private:
  std::deque<std::string> chunks_;
  bool kicked_ = false;
};

TEST(WritePump, OutputMadeDuringAPassIsWrittenOnceAndInOrder) {
  struct Case {
    const char* what;
    std::size_t take;
  };
  const Case cases[] = {
      {"the stream takes everything at once", 1 << 20},
      {"the stream takes a few bytes, the rest is awaited", 3},
      {"the stream takes nothing, everything is awaited", 0},
  };
  for (const Case& c : cases) {
    asio::io_context ioc;
    FakeStream stream(ioc.get_executor(), c.take);
    Owner owner({"<first>", "<second>"});
    WritePump pump(owner, stream, ioc.get_executor());
    owner.pump = &pump;
    pump.kick(std::make_shared<int>(0));
    ioc.run();
    EXPECT_EQ(stream.text(), "<first><second><answer 1><answer 2>") << c.what;
    EXPECT_FALSE(owner.failed) << c.what;
    EXPECT_GE(owner.drained, 1) << c.what;
    EXPECT_FALSE(pump.writing()) << c.what;
  }
}

}  // namespace
}  // namespace qorvane::rpc::detail
