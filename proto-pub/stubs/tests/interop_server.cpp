// A ClientService server on a Unix socket for the interoperability test:
// prints "ready" once it listens, stops gracefully on SIGTERM or SIGINT and
// exits 0 once every connection has closed.
//
//   stubs_interop_server SOCKET_PATH

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <future>

#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/client_service.hpp"
#include "test_handler.hpp"

namespace asio = boost::asio;
using namespace qorvane;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  asio::thread_pool pool(4);
  auto listener = rpc::UnixListener::bind(pool.get_executor(), argv[1]);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().chain_text().c_str());
    return 1;
  }
  auto handler = std::make_shared<client::v1::test::TestClientService>();
  rpc::Server server(pool.get_executor(), std::make_shared<client::v1::ClientServiceServer>(handler));

  asio::signal_set signals(pool, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server.stop();
  });

  std::promise<void> done;
  asio::co_spawn(pool, server.serve(*listener.value()), [&](std::exception_ptr) { done.set_value(); });
  std::printf("ready\n");
  std::fflush(stdout);
  done.get_future().wait();
  signals.cancel();
  pool.join();
  std::printf("stopped\n");
  return 0;
}
