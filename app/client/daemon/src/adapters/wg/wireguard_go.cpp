#include "adapters/wg/wireguard_go.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapters/wg/keys.hpp"
#include "qorvane/common/log.hpp"

extern char** environ;

namespace qorvane::clientd::adapters::wg {
namespace {

namespace rtnl = ::qorvane::platform::rtnl;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "qorvane_clientd::adapters::wg";
// wireguard-go answers its socket within milliseconds; a loaded machine gets more.
constexpr auto kReadyLimit = 10s;
constexpr auto kTermGrace = 1s;

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

rtnl::Address address_bytes(const vpn::IpAddress& ip) {
  if (ip.is_v4()) return rtnl::Address(ip.v4().octets.begin(), ip.v4().octets.end());
  return rtnl::Address(ip.v6().octets.begin(), ip.v6().octets.end());
}

std::string uapi_path(const std::string& interface_name) {
  return fmt::format("{}/{}.sock", kUapiSocketDir, interface_name);
}

struct UapiReply {
  std::string text;
};

// One UAPI exchange; the reply ends with an empty line.
common::Result<UapiReply, std::string> uapi(const std::string& interface_name, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("UAPI socket: ") + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = uapi_path(interface_name);
  if (path.size() >= sizeof at.sun_path) return std::string("UAPI socket path too long");
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    return fmt::format("connect {}: {}", path, std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < request.size()) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("UAPI send: ") + std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[1024];
  while (reply.find("\n\n") == std::string::npos && reply.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::string("UAPI: no reply");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return UapiReply{std::move(reply)};
}

}  // namespace

std::string uapi_set_request(const TunnelConfig& config) {
  std::string r = "set=1\n";
  r += "private_key=" + hex(config.private_key) + "\n";
  r += "listen_port=0\n";
  r += "replace_peers=true\n";
  r += "public_key=" + hex(config.gateway_public_key) + "\n";
  const std::string ip = config.endpoint_ip.to_string();
  r += config.endpoint_ip.is_v6() ? fmt::format("endpoint=[{}]:{}\n", ip, config.endpoint_port)
                                  : fmt::format("endpoint={}:{}\n", ip, config.endpoint_port);
  if (config.persistent_keepalive) {
    r += fmt::format("persistent_keepalive_interval={}\n", std::min<std::uint32_t>(*config.persistent_keepalive, 65535));
  }
  r += "replace_allowed_ips=true\n";
  r += "allowed_ip=0.0.0.0/0\n";
  r += "allowed_ip=::/0\n";
  r += "\n";
  return r;
}

// ---- the process -------------------------------------------------------------------

TunnelProcess::TunnelProcess(pid_t pid, std::string interface_name)
    : pid_(pid), interface_name_(std::move(interface_name)) {
  watcher_ = std::thread([this] { watch(); });
}

common::Result<std::unique_ptr<TunnelProcess>, std::string> TunnelProcess::spawn(const std::filesystem::path& program,
                                                                                 const std::string& interface_name) {
  // The daemon's environment, plus foreground mode; wireguard-go logs errors only.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.rfind("WG_PROCESS_FOREGROUND=", 0) == 0 || v.rfind("LOG_LEVEL=", 0) == 0) continue;
    env.emplace_back(v);
  }
  env.emplace_back("WG_PROCESS_FOREGROUND=1");
  env.emplace_back("LOG_LEVEL=error");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program.string(), name = interface_name;
  char* argv[] = {prog.data(), name.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Nothing of the daemon's but standard error reaches the tunnel process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The daemon's threads may block signals for its own handling: the child starts with none blocked.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fmt::format("start {}: {}", prog, std::strerror(rc));
  return std::unique_ptr<TunnelProcess>(new TunnelProcess(pid, interface_name));
}

void TunnelProcess::watch() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  TunnelLost lost;
  std::string how;
  {
    std::lock_guard lock(mutex_);
    ended_ = describe(status);
    if (!stopping_) {
      log::error(kLog, "WireGuard tunnel process {} of '{}' ended on its own ({})", pid_, interface_name_, *ended_);
      lost = std::move(lost_);
      how = *ended_;
    }
    changed_.notify_all();
  }
  // Outside the lock; stop() joins this thread, so it waits for the listener.
  if (lost) lost(std::move(how));
}

void TunnelProcess::on_exit(TunnelLost lost) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  if (!ended_) {
    lost_ = std::move(lost);
    return;
  }
  // It ended before anyone listened.
  std::string how = *ended_;
  lock.unlock();
  lost(std::move(how));
}

void TunnelProcess::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // Signals go only to a pid not yet reaped, so never to another process.
  if (!ended_) ::kill(pid_, SIGTERM);
  if (!changed_.wait_for(lock, kTermGrace, [this] { return ended_.has_value(); })) {
    log::warn(kLog, "WireGuard tunnel process {} did not end on SIGTERM; killing it", pid_);
    ::kill(pid_, SIGKILL);
    changed_.wait(lock, [this] { return ended_.has_value(); });
  }
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
  // A process killed outright leaves its socket behind; its interface went with it.
  ::unlink(uapi_path(interface_name_).c_str());
}

std::optional<std::string> TunnelProcess::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

TunnelProcess::~TunnelProcess() { stop(); }

// ---- the tunnel ----------------------------------------------------------------------

WireGuardGoTunnel::WireGuardGoTunnel(std::unique_ptr<TunnelProcess> process, std::string name,
                                     std::optional<rtnl::Route> host_route)
    : process_(std::move(process)), interface_name_(std::move(name)), host_route_(std::move(host_route)) {}

WireGuardGoTunnel::~WireGuardGoTunnel() {
  log::debug(kLog, "Removing WireGuard interface '{}'", interface_name_);
  std::optional<std::string> failed;
  if (host_route_) {
    if (auto err = rtnl::delete_route(*host_route_)) failed = "remove endpoint route: " + *err;
  }
  process_->stop();
  if (failed) {
    log::warn(kLog, "Failed to remove WireGuard interface: {}", *failed);
  } else {
    log::debug(kLog, "WireGuard interface removed");
  }
}

// ---- the adapter -----------------------------------------------------------------------

WireGuardGo::WireGuardGo(std::string interface_name, std::filesystem::path program)
    : interface_name_(std::move(interface_name)), program_(std::move(program)) {}

KeyPair WireGuardGo::generate_keypair() { return new_keypair(); }

// A daemon that was killed outright leaves its tunnel process running (it is
// not told of its parent's end), with the interface and the UAPI socket.
std::optional<std::string> WireGuardGo::leftover_interface() {
  std::error_code ec;
  if (::if_nametoindex(interface_name_.c_str()) != 0 || std::filesystem::exists(uapi_path(interface_name_), ec)) {
    return interface_name_;
  }
  return std::nullopt;
}

common::Result<void, std::string> WireGuardGo::remove_leftover_interface() {
  const std::string path = uapi_path(interface_name_);
  // The process serving the socket is the one to end, and only when it is
  // our tunnel program: the socket's peer credentials name it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("UAPI socket: ") + std::strerror(errno);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  if (path.size() >= sizeof at.sun_path) {
    ::close(fd);
    return std::string("UAPI socket path too long");
  }
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) pid = peer.pid;
  }
  ::close(fd);
  if (pid > 0) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    const auto program = std::filesystem::weakly_canonical(program_, ec);
    if (exe != program) {
      return fmt::format("the process {} serving {} is not {}", pid, path, program_.string());
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(pid, 0) == 0) {
      log::warn(kLog, "Leftover WireGuard tunnel process {} did not end on SIGTERM; killing it", pid);
      ::kill(pid, SIGKILL);
    }
  }
  // The interface goes with its process; a socket left by a killed one stays.
  ::unlink(path.c_str());
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (::if_nametoindex(interface_name_.c_str()) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::if_nametoindex(interface_name_.c_str()) != 0) {
    return fmt::format("interface {} is still present", interface_name_);
  }
  return {};
}

common::Result<std::unique_ptr<WireGuardTunnel>, std::string> WireGuardGo::connect(TunnelConfig config) {
  if (config.private_key.size() != 32) {
    return fmt::format("parse client private key: Invalid input length: {}", config.private_key.size());
  }
  if (config.gateway_public_key.size() != 32) {
    return fmt::format("parse gateway public key: Invalid input length: {}", config.gateway_public_key.size());
  }

  log::debug(kLog, "Creating WireGuard interface '{}'", interface_name_);
  if (::if_nametoindex(interface_name_.c_str()) != 0) {
    return fmt::format("create WireGuard interface: an interface named {} exists already", interface_name_);
  }
  auto spawned = TunnelProcess::spawn(program_, interface_name_);
  if (!spawned.ok()) return "create WireGuard interface: " + spawned.error();
  std::unique_ptr<TunnelProcess> process = std::move(spawned).value();
  // Ready once the UAPI socket answers.
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    if (auto ended = process->ended()) return "create WireGuard interface: wireguard-go ended: " + *ended;
    if (uapi(interface_name_, "get=1\n\n").ok()) break;
    if (std::chrono::steady_clock::now() > until) {
      return fmt::format("create WireGuard interface: {} did not answer within {} s", uapi_path(interface_name_),
                         std::chrono::duration_cast<std::chrono::seconds>(kReadyLimit).count());
    }
    std::this_thread::sleep_for(5ms);
  }
  const unsigned ifindex = ::if_nametoindex(interface_name_.c_str());
  if (ifindex == 0) return fmt::format("create WireGuard interface: no interface {}", interface_name_);
  log::debug(kLog, "WireGuard interface created");

  const std::string endpoint = config.endpoint_ip.is_v6()
                                   ? fmt::format("[{}]:{}", config.endpoint_ip.to_string(), config.endpoint_port)
                                   : fmt::format("{}:{}", config.endpoint_ip.to_string(), config.endpoint_port);
  log::debug(kLog, "Setting peer endpoint: {}", endpoint);
  log::debug(kLog, "Configuring WireGuard interface: address={}, gateway_pubkey={}", config.assigned_ip.to_string(),
             to_base64(config.gateway_public_key));
  std::string request = uapi_set_request(config);
  auto reply = uapi(interface_name_, request);
  std::fill(request.begin(), request.end(), '\0');
  if (!reply.ok()) return "configure WireGuard interface: " + reply.error();
  const std::string& answer = reply.value().text;
  if (answer.rfind("errno=0\n", 0) != 0) {
    return "configure WireGuard interface: wireguard-go answered " + answer.substr(0, answer.find('\n'));
  }
  const auto& a = config.assigned_ip.octets;
  if (auto err = rtnl::add_address(ifindex, rtnl::Address(a.begin(), a.end()), 32)) {
    return "configure WireGuard interface: add address: " + *err;
  }
  if (auto err = rtnl::set_link_up(ifindex, config.mtu ? std::optional<std::uint32_t>(*config.mtu) : std::nullopt)) {
    return "configure WireGuard interface: set link up: " + *err;
  }
  log::debug(kLog, "WireGuard interface configured");

  // The endpoint keeps the route it has now; then everything else goes through the tunnel.
  const rtnl::Address endpoint_address = address_bytes(config.endpoint_ip);
  std::string why;
  auto path = rtnl::route_to(endpoint_address, &why);
  if (!path) return "configure peer routing: no route to the endpoint: " + why;
  rtnl::Route host{endpoint_address, static_cast<unsigned>(endpoint_address.size() * 8), path->gateway, path->oif};
  if (auto err = rtnl::add_route(host)) return "configure peer routing: endpoint route: " + *err;
  auto tunnel = std::make_unique<WireGuardGoTunnel>(std::move(process), interface_name_, host);
  for (const std::uint8_t first : {std::uint8_t{0}, std::uint8_t{128}}) {
    if (auto err = rtnl::add_route(rtnl::Route{rtnl::Address{first, 0, 0, 0}, 1, std::nullopt, ifindex})) {
      return "configure peer routing: " + *err;  // the tunnel is released, and with it the endpoint route
    }
  }
  log::debug(kLog, "Peer routing configured");
  return std::unique_ptr<WireGuardTunnel>(std::move(tunnel));
}

}  // namespace qorvane::clientd::adapters::wg
