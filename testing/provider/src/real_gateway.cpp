// The provider's real gateway: the caller's key admitted with the `wg` tool.

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorvane/testing/provider.hpp"

extern char** environ;

namespace qorvane::testing {
namespace {

// An absolute path, so PATH is not searched.
constexpr const char* kWg = "/usr/bin/wg";

// Runs `wg` with `args`; its standard output, or why it failed.
common::Result<std::vector<char>, std::string> wg(const std::vector<std::string>& args) {
  std::vector<std::string> all{kWg};
  all.insert(all.end(), args.begin(), args.end());
  // The argv pointers point into `all`, which stays alive through the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Both pipe ends close on exec. The dup2 below gives the child a copy as stdout without that
  // flag, so stdout is the child's only handle on the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin is /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kWg, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once the child exits, and reading stops
  // after at least 4096 bytes are gathered. If the spawn failed there is no writer, and the loop
  // ends at once.
  std::vector<char> out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 && out.size() < 4096) out.insert(out.end(), buf, buf + n);
  ::close(fds[0]);
  if (rc != 0) return fmt::format("start {}: {}", kWg, std::strerror(rc));
  // waitpid is retried when a signal interrupts it. A nonzero exit or a death by signal is
  // reported as a failure that names the subcommand.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("wg {} failed", args.front());
  return out;
}

}  // namespace

common::Result<std::vector<std::uint8_t>, std::string> admit_peer(const RealGateway& gateway,
                                                                   const std::vector<std::uint8_t>& client_public_key) {
  if (client_public_key.size() != 32) return std::string("public key must be 32 bytes");
  unsigned char text[64] = {};
  // 32 bytes encode to 44 base64 characters plus a terminating NUL, which fits in text's 64 bytes.
  EVP_EncodeBlock(text, client_public_key.data(), 32);
  const auto& a = gateway.assigned;
  auto set = wg({"set", gateway.interface_name, "peer", reinterpret_cast<const char*>(text), "allowed-ips",
                 fmt::format("{}.{}.{}.{}/32", a[0], a[1], a[2], a[3])});
  if (!set.ok()) return set.error();
  auto shown = wg({"show", gateway.interface_name, "public-key"});
  if (!shown.ok()) return shown.error();
  // Trailing newlines and spaces in wg's output are stripped before the length check.
  std::string b64(shown.value().begin(), shown.value().end());
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == ' ')) b64.pop_back();
  if (b64.size() != 44) return std::string("wg show: no public key");
  unsigned char key[48] = {};
  // EVP_DecodeBlock counts the padding in its result, so a valid 44-character key decodes to 33
  // bytes, of which the first 32 are the key.
  if (EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(b64.data()), 44) != 33) {
    return std::string("wg show: bad public key");
  }
  return std::vector<std::uint8_t>(key, key + 32);
}

}  // namespace qorvane::testing
