// The remote calls against an independent peer: a small provider written
// with Debian's python3-grpcio, started by the test, over TLS.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/api_error.hpp"
#include "api/gateway_connect.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "qorvane/testing/test_ca.hpp"
#include "support/provider_fixture.hpp"
#include "qorvane/testing/build_tree.hpp"

// Declared here so posix_spawn can hand the peer the test's own environment.
extern char** environ;

namespace qorvane::clientd::api {
namespace {

#if defined(QV_PEER_PYTHON)
using test::AsyncRunner;

// Runs the Python provider as a child process with a server certificate from a CA made for this
// test, and gives its address and CA file; the child's stdin is a pipe the parent holds, and the
// destructor ends the child.
class PythonPeer {
 public:
  explicit PythonPeer(const testing::TempDir& dir) {
    testing::TestCa ca("Peer Test CA");
    testing::IssuedCert cert = ca.issue_server({"localhost"}, {"127.0.0.1"});
    ca_path = dir.write("peer/ca.pem", ca.cert_pem());
    const auto cert_path = dir.write("peer/server.pem", cert.cert_pem);
    const auto key_path = dir.write("peer/server.key", cert.key_pem);
    const auto port_file = dir / "peer" / "port";
    // Each option takes the value that follows it; the peer writes its listening port to the port
    // file, which is how the test learns it.
    std::vector<std::string> args = {QV_PEER_PYTHON,
                                     testing::source_file(QV_PEER_SCRIPT_IN_SOURCE),
                                     "--proto-dir",
                                     testing::source_file(QV_PEER_PROTO_DIR_IN_SOURCE),
                                     "--protoc",           QV_PEER_PROTOC,  "--cert",      cert_path.string(),
                                     "--key",              key_path.string(), "--port-file", port_file.string()};
    // The pointers reach into the strings in args, so args must live until posix_spawn returns;
    // the list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end becomes the child's stdin and the child closes its copy of the write end, so
    // stdin_ in the parent is the only writer and closing it gives the child end-of-file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    // posix_spawn does not search PATH, so QV_PEER_PYTHON must be a usable path.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the python peer");
    // The port file appears only once the peer has started; the test waits for it through
    // test::eventually.
    if (!test::eventually([&] { return std::filesystem::exists(port_file); })) {
      throw std::runtime_error("the python peer did not start");
    }
    address = "https://127.0.0.1:" + testing::read_file(port_file);
  }
  ~PythonPeer() {
    ::close(stdin_);
    int status = 0;
    // WNOHANG returns 0 while the child still runs: it gets 200 checks 20 ms apart, about 4 s, to
    // exit after its stdin closes, then SIGKILL and a blocking wait reap it.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  std::filesystem::path ca_path;
  std::string address;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(PythonPeer, SignInRefreshAndTheAccountCalls) {
  testing::TempDir dir;
  PythonPeer peer(dir);
  AsyncRunner runner;
  boost::asio::thread_pool files{1};
  auto settings = test::gateway_settings({peer.address}, peer.ca_path);

  // Sign-in with the proof of work, through the manager as the handler runs it.
  auto manager = std::make_shared<auth::AuthManager>(settings, client_common::AuthStore(dir / "tokens.json", files), &files);
  auto tokens = runner.run(manager->login("peer-user", "peer-password"));
  ASSERT_TRUE(tokens.ok()) << tokens.error().chain_text();
  EXPECT_TRUE(tokens->access_token.starts_with("pa_"));
  ASSERT_TRUE(manager->state.has_value());
  EXPECT_EQ(manager->state->username, "peer-user");

  auto wrong = runner.run(manager->login("peer-user", "nope"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().find<ApiError>()->status()->code(), rpc::Code::Unauthenticated);

  // A refresh forced by an access token close to expiry.
  manager->state->tokens.access_expires_at = auth::unix_now_secs() + 10;
  auto fresh = runner.run(manager->valid_access_token());
  ASSERT_TRUE(fresh.ok()) << fresh.error().chain_text();
  EXPECT_NE(*fresh, tokens->access_token);

  auto client = runner.run(connect_with_fallback(settings));
  ASSERT_TRUE(client.ok()) << client.error().chain_text();
  auto list = runner.run(client->list_gateways(std::nullopt, std::nullopt));
  ASSERT_TRUE(list.ok()) << list.error().chain_text();
  ASSERT_EQ(list->gateways.size(), 2u);
  EXPECT_EQ(list->gateways[0].gateway_id, "py-1");
  // The peer's second gateway has no public API address, and the "eu" filter below leaves one of
  // the two.
  EXPECT_EQ(list->gateways[1].public_api_address, "");
  auto eu = runner.run(client->list_gateways(std::string("eu"), std::nullopt));
  ASSERT_TRUE(eu.ok());
  EXPECT_EQ(eu->gateways.size(), 1u);

  auto profile = runner.run(client->get_profile(*fresh));
  ASSERT_TRUE(profile.ok()) << profile.error().chain_text();
  EXPECT_EQ(profile->profile->email, "peer@example.org");
  auto sub = runner.run(client->get_active_subscription(*fresh));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->variant_name, "Peer Plan");
  // A token the peer never issued is reported as an Auth error.
  auto stale = runner.run(client->get_profile("pa_unknown"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().find<ApiError>()->kind(), ApiError::Kind::Auth);

  auto ip = runner.run(client->get_my_ip());
  ASSERT_TRUE(ip.ok()) << ip.error().chain_text();
  // Over loopback the address the peer sees is 127.0.0.1.
  EXPECT_EQ(*ip, "127.0.0.1");

  // A refused refresh token signs out.
  manager->state->tokens.refresh_token = "pr_unknown";
  manager->state->tokens.access_expires_at = auth::unix_now_secs() + 10;
  auto refused = runner.run(manager->valid_access_token());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*refused.error().find<auth::AuthError>(), auth::AuthError::LoginRequired);
  EXPECT_FALSE(std::filesystem::exists(dir / "tokens.json"));
}

#else
// Without the configured tools the test still exists but skips.
TEST(PythonPeer, SignInRefreshAndTheAccountCalls) { GTEST_SKIP() << "python3 or protoc not found at configure time"; }
#endif

}  // namespace
}  // namespace qorvane::clientd::api
