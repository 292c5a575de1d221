#include "adapters/ipc/pipe_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "qorvane/platform/named_pipe.hpp"
#include "qorvane/rpc/connection_control.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::adapters::ipc {
namespace {

namespace asio = boost::asio;

class PipeListenerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"QORVANE_PIPE_DIR", (dir_ / "pipe").string()};
  asio::io_context ioc_;
  const std::string name_ = R"(\\.\pipe\qorvane\clientd)";

  static asio::awaitable<std::optional<common::Result<rpc::IncomingConnection>>> next_of(PipeIncoming& incoming) {
    co_return co_await incoming.next();
  }
  // Runs one poll of `incoming` to its end.
  common::Result<rpc::IncomingConnection> poll(PipeIncoming& incoming) {
    auto fut = asio::co_spawn(ioc_, next_of(incoming), asio::use_future);
    ioc_.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc_.run_one();
    return std::move(*fut.get());
  }
};

TEST_F(PipeListenerTest, ConnectionsFlowAndBytesArrive) {
  auto bound = bind_ipc(ioc_.get_executor(), name_);
  ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
  auto incoming = std::move(bound).value();

  // More clients than the channel holds: every one is handed on, in order.
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) {
    std::error_code ec;
    int fd = platform::open_pipe_client(name_, ec);
    ASSERT_GE(fd, 0) << ec.message();
    const char byte = static_cast<char>('a' + i);
    ASSERT_EQ(::write(fd, &byte, 1), 1);
    clients.push_back(fd);
  }
  for (int i = 0; i < 6; ++i) {
    auto conn = poll(*incoming);
    ASSERT_TRUE(conn.ok()) << conn.error().chain_text();
    std::array<std::uint8_t, 1> buf{};
    auto read = asio::co_spawn(ioc_, conn.value().stream->read_some(buf), asio::use_future);
    ioc_.restart();
    while (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc_.run_one();
    EXPECT_EQ(read.get().bytes, 1u);
    EXPECT_EQ(buf[0], 'a' + i);
  }
  for (int fd : clients) ::close(fd);
}

// The placer's loop stays held until the stream and every copy of the
// connection's extensions are gone: the socket never outlives its event loop.
TEST_F(PipeListenerTest, APlacedConnectionHoldsItsLoopUntilItsStreamIsGone) {
  bool released = false;
  ConnectionPlacer place = [&] {
    return ConnectionPlacement{ioc_.get_executor(), 3, std::shared_ptr<void>(nullptr, [&](void*) { released = true; })};
  };
  auto bound = bind_ipc(ioc_.get_executor(), name_, place);
  ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
  auto incoming = std::move(bound).value();
  std::error_code ec;
  const int fd = platform::open_pipe_client(name_, ec);
  ASSERT_GE(fd, 0) << ec.message();
  auto conn = poll(*incoming);
  ASSERT_TRUE(conn.ok()) << conn.error().chain_text();
  rpc::IncomingConnection served = std::move(conn).value();
  const auto* slot = served.extensions.get<ConnectionSlot>();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->index, 3u);

  rpc::Extensions request_copy = served.extensions;
  served.extensions = {};
  request_copy = {};
  EXPECT_FALSE(released) << "the stream still needs its loop";
  served.stream.reset();
  EXPECT_TRUE(released);
  ::close(fd);
}

TEST_F(PipeListenerTest, BindFailures) {
  auto first = bind_ipc(ioc_.get_executor(), name_);
  ASSERT_TRUE(first.ok());

  struct Case {
    std::string name;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {name_,
       {"Failed to create named pipe: " + name_, "Access is denied. (os error 5)"}},
      {"/tmp/qorvane.sock",
       {"Failed to create named pipe: /tmp/qorvane.sock",
        "The filename, directory name, or volume label syntax is incorrect. (os error 123)"}},
      {std::string("\\\\.\\pipe\\ab\0c", 13), {"Invalid pipe name: invalid nul value found at position 11"}},
  };
  for (const auto& c : cases) {
    auto r = bind_ipc(ioc_.get_executor(), c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.chain) << c.name;
  }
  // The first listener still answers.
  std::error_code ec;
  int fd = platform::open_pipe_client(name_, ec);
  ASSERT_GE(fd, 0) << ec.message();
  ::close(fd);
  auto conn = poll(*first.value());
  EXPECT_TRUE(conn.ok());
}

// Whatever stands at the administrators' path stops the start, named before
// the system's error; the public pipe made just before goes again.
TEST_F(PipeListenerTest, WhatStandsAtTheAdministratorsPathIsNamed) {
  const auto folder = dir_ / "pipe" / "qorvane";
  const auto admin = folder / "clientd.admin";
  const std::string at = "The pipe path " + admin.string();
  std::filesystem::create_directories(folder);
  struct Case {
    std::function<int()> make;  // a listener to close afterwards, or -1
    std::string occupant;
  };
  const Case cases[] = {
      {[&] { testing::write_file(admin, "x"); return -1; }, at + " is a file"},
      {[&] { std::filesystem::create_directory(admin); return -1; }, at + " is a folder"},
      {[&] { std::filesystem::create_symlink(dir_ / "nowhere", admin); return -1; }, at + " is a symbolic link"},
      {[&] {
         std::error_code ec;
         return platform::create_pipe_first_instance(name_ + ".admin", ec);
       },
       at + " is served by process " + std::to_string(::getpid()) + " of user " + std::to_string(::geteuid())},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(admin);
    const int held = c.make();
    auto bound = bind_ipc(ioc_.get_executor(), name_);
    ASSERT_FALSE(bound.ok()) << c.occupant;
    EXPECT_EQ(bound.error().chain(), (std::vector<std::string>{"Failed to create named pipe: " + name_ + ".admin",
                                                                c.occupant, "Access is denied. (os error 5)"}));
    EXPECT_FALSE(std::filesystem::exists(folder / "clientd")) << c.occupant;
    if (held >= 0) ::close(held);
  }
}

// Dropping the stream (or closing it) removes both pipes' files at once,
// before the event loop runs again (a daemon's process may end first), and
// the accept tasks end.
TEST_F(PipeListenerTest, DroppedStreamEndsTheAcceptTaskAndFreesThePath) {
  const auto socket = dir_ / "pipe" / "qorvane" / "clientd";
  const auto admin_socket = dir_ / "pipe" / "qorvane" / "clientd.admin";
  for (const bool explicit_close : {false, true}) {
    {
      auto bound = bind_ipc(ioc_.get_executor(), name_);
      ASSERT_TRUE(bound.ok());
      ASSERT_TRUE(std::filesystem::exists(socket));
      ASSERT_TRUE(std::filesystem::exists(admin_socket));
      if (explicit_close) {
        bound.value()->close();
        EXPECT_FALSE(std::filesystem::exists(socket));
      }
    }
    EXPECT_FALSE(std::filesystem::exists(socket)) << explicit_close;
    EXPECT_FALSE(std::filesystem::exists(admin_socket)) << explicit_close;
    std::error_code ec;
    EXPECT_LT(platform::open_pipe_client(name_, ec), 0);
    EXPECT_EQ(ec, platform::win_error(platform::win::ERROR_FILE_NOT_FOUND));
    ioc_.restart();
    ioc_.run();  // the tasks end: nothing is left to run
    auto again = bind_ipc(ioc_.get_executor(), name_);
    EXPECT_TRUE(again.ok()) << again.error().chain_text();
  }
}

// Whether the server has closed its end of a client's connection.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(PipeListenerTest, ConnectionsPastThePeerLimitAreClosed) {
  struct Case {
    ConnectionLimits limits;
    int admitted;
    const char* what;
  };
  const Case cases[] = {{{2, 10, 5, {}}, 2, "per user"}, {{10, 2, 5, {}}, 2, "in all"}};
  for (const Case& c : cases) {
    const std::string name = name_ + "-" + c.what[0];
    auto bound = bind_ipc(ioc_.get_executor(), name, {}, c.limits);
    ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
    auto incoming = std::move(bound).value();
    std::vector<int> clients;
    std::vector<rpc::IncomingConnection> served;
    for (int i = 0; i < c.admitted; ++i) {
      std::error_code ec;
      clients.push_back(platform::open_pipe_client(name, ec));
      auto conn = poll(*incoming);
      ASSERT_TRUE(conn.ok()) << c.what;
      EXPECT_NE(conn.value().extensions.get<PeerAdmission>(), nullptr);
      served.push_back(std::move(conn).value());
    }
    // The next is closed at once and never handed on.
    std::error_code ec;
    clients.push_back(platform::open_pipe_client(name, ec));
    ASSERT_GE(clients.back(), 0);
    auto next = asio::co_spawn(ioc_, next_of(*incoming), asio::use_future);
    ioc_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!closed_by_server(clients.back()) && std::chrono::steady_clock::now() < until) {
      ioc_.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed_by_server(clients.back())) << c.what;
    EXPECT_NE(next.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.what;
    // Once a served connection is gone there is room again.
    served.pop_back();
    clients.push_back(platform::open_pipe_client(name, ec));
    while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc_.run_one();
    EXPECT_TRUE(next.get()->ok()) << c.what;
    for (int fd : clients) ::close(fd);
    served.clear();
    incoming.reset();
    ioc_.restart();
    ioc_.poll();
  }
}


// The clients here are this process's user, taken for an administrator: held
// only to the total and the reserve together, and when those are full the
// oldest idle connection (else the oldest) is closed to let the new one in.
// Connections a process made as an administrator and keeps after it dropped
// its rights so never hold the administrators' room.
TEST_F(PipeListenerTest, AFullAdministratorsRoomMakesWayForANewConnection) {
  auto bound = bind_ipc(ioc_.get_executor(), name_, {}, ConnectionLimits{1, 1, 2, {::getuid()}});
  ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
  auto incoming = std::move(bound).value();
  std::vector<int> clients;
  std::vector<rpc::IncomingConnection> served;
  std::vector<bool> closed;
  auto connect = [&] {
    std::error_code ec;
    clients.push_back(platform::open_pipe_client(name_, ec));
    ASSERT_GE(clients.back(), 0) << ec.message();
    // Bounded: a refused connection is never handed on.
    auto next = asio::co_spawn(ioc_, next_of(*incoming), asio::use_future);
    ioc_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      ioc_.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "connection " << clients.size();
    auto conn = std::move(*next.get());
    ASSERT_TRUE(conn.ok()) << conn.error().chain_text();
    served.push_back(std::move(conn).value());
    const auto* control = served.back().extensions.get<rpc::ConnectionControl>();
    ASSERT_NE(control, nullptr);
    closed.push_back(false);
    control->serve([&closed, i = closed.size() - 1] { closed[i] = true; });
  };
  // Three fill the room; the first is busy (a call runs on it).
  for (int i = 0; i < 3; ++i) connect();
  served[0].extensions.get<rpc::ConnectionControl>()->set_busy(true);
  EXPECT_EQ(closed, std::vector<bool>({false, false, false}));
  // A fourth: the oldest idle one makes way.
  connect();
  EXPECT_EQ(closed, std::vector<bool>({false, true, false, false}));
  // With every other one busy too, the oldest of all.
  for (std::size_t i = 2; i < served.size(); ++i) served[i].extensions.get<rpc::ConnectionControl>()->set_busy(true);
  connect();
  EXPECT_EQ(closed, std::vector<bool>({true, true, false, false, false}));
  // A place freed by making way is not freed twice when its connection goes:
  // the room is still full, and its oldest idle connection makes way.
  served.erase(served.begin(), served.begin() + 2);
  connect();
  EXPECT_EQ(closed, std::vector<bool>({true, true, false, false, true, false}));
  for (int fd : clients) ::close(fd);
}

// A user refused a moment ago who connects and closes again without a word
// has that connection closed unseen; a connection of the same user that
// stays is handed on as before.
TEST_F(PipeListenerTest, AClosedConnectionOfARefusedUserIsNotHandedOn) {
  auto bound = bind_ipc(ioc_.get_executor(), name_, {}, ConnectionLimits{1, 10, 0, {}});
  ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
  auto incoming = std::move(bound).value();
  std::error_code ec;
  const int held = platform::open_pipe_client(name_, ec);
  ASSERT_GE(held, 0) << ec.message();
  auto first = poll(*incoming);
  ASSERT_TRUE(first.ok());
  std::optional<rpc::IncomingConnection> served = std::move(first).value();
  // Past the limit: refused.
  const int refused = platform::open_pipe_client(name_, ec);
  ASSERT_GE(refused, 0) << ec.message();
  auto next = asio::co_spawn(ioc_, next_of(*incoming), asio::use_future);
  ioc_.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed_by_server(refused) && std::chrono::steady_clock::now() < until) {
    ioc_.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(closed_by_server(refused));

  // Room again; a client that has left already, then one that stays.
  served.reset();
  ::close(platform::open_pipe_client(name_, ec));
  const int stays = platform::open_pipe_client(name_, ec);
  ASSERT_GE(stays, 0) << ec.message();
  ASSERT_EQ(::write(stays, "s", 1), 1);
  while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc_.run_one();
  auto conn = next.get();
  ASSERT_TRUE(conn->ok());
  std::array<std::uint8_t, 1> buf{};
  auto read = asio::co_spawn(ioc_, conn->value().stream->read_some(buf), asio::use_future);
  ioc_.restart();
  while (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc_.run_one();
  EXPECT_EQ(read.get().bytes, 1u);
  EXPECT_EQ(buf[0], 's');
  ::close(held);
  ::close(refused);
  ::close(stays);
}

}  // namespace
}  // namespace qorvane::clientd::adapters::ipc
