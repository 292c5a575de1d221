#include "adapters/wg/wireguard_go.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "adapters/wg/keys.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/process.hpp"
#include "qorvane/platform/socket_mark.hpp"

namespace qorvane::clientd::adapters::wg {
namespace {

namespace rtnl = ::qorvane::platform::rtnl;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "qorvane_clientd::adapters::wg";
// wireguard-go answers its socket within milliseconds; a loaded machine gets more.
constexpr auto kReadyLimit = 10s;
constexpr auto kTermGrace = 1s;
// An interface goes some time after its tunnel process: milliseconds, more on a loaded machine.
constexpr auto kGoneLimit = 5s;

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

// The identity of a network namespace: its nsfs inode.
std::optional<std::pair<dev_t, ino_t>> network_namespace(const std::string& ns_path) {
  struct stat st {};
  if (::stat(ns_path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The UAPI socket folder is shared by every network namespace that shares
// /run: a tunnel name there may be taken by a tunnel process of another
// namespace, which this daemon must never talk to, remove or end.
struct UapiServer {
  enum class Kind {
    None,            // no socket, or nobody serves it (a killed process left it)
    ThisNamespace,   // served by a process of our network namespace
    OtherNamespace,  // served by a process of another one, or one we cannot tell
  } kind = Kind::None;
  pid_t pid = 0;
};

// A connected UAPI socket, closed when dropped.
struct UapiSocket {
  int fd = -1;
  UapiSocket() = default;
  UapiSocket(UapiSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UapiSocket& operator=(UapiSocket&&) = delete;
  ~UapiSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to the socket of `interface_name`; `server` says who serves it.
common::Result<UapiSocket, std::string> open_uapi(const std::string& interface_name, UapiServer& server) {
  server = {};
  UapiSocket s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return std::string("UAPI socket: ") + std::strerror(errno);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = uapi_path(interface_name);
  if (path.size() >= sizeof at.sun_path) return std::string("UAPI socket path too long");
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    const int err = errno;
    // Any other failure leaves it unknown who holds the name: not ours to touch.
    if (err != ENOENT && err != ECONNREFUSED) server.kind = UapiServer::Kind::OtherNamespace;
    return fmt::format("connect {}: {}", path, std::strerror(err));
  }
  // The peer's pid is 0 when it is in a process namespace we cannot see.
  ucred peer{};
  socklen_t len = sizeof peer;
  server.kind = UapiServer::Kind::OtherNamespace;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0) {
    server.pid = peer.pid;
    // The calling thread's namespace is the one whose interfaces and routes we set.
    const auto ours = network_namespace("/proc/thread-self/ns/net");
    const auto theirs = network_namespace(fmt::format("/proc/{}/ns/net", peer.pid));
    if (ours && theirs && *ours == *theirs) server.kind = UapiServer::Kind::ThisNamespace;
  }
  return s;
}

UapiServer uapi_server(const std::string& interface_name) {
  UapiServer server;
  (void)open_uapi(interface_name, server);
  return server;
}

// Whether `pid` is ending or gone: a killed multi-threaded process shows its
// leader as a zombie while its other threads, which still hold its sockets and
// its TUN device, are being torn down.
bool process_ending(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

// A listener of the socket that is ending or gone from /proc (it has no
// namespace left to tell) is not another namespace's tunnel.
bool ending_listener(const UapiServer& server) { return server.pid > 0 && process_ending(server.pid); }

// Removes the socket of `interface_name` only when nobody serves it.
void unlink_stale_socket(const std::string& interface_name) {
  if (uapi_server(interface_name).kind == UapiServer::Kind::None) ::unlink(uapi_path(interface_name).c_str());
}

// Waits up to `limit` for the interface `interface_name` to go; whether it went.
bool interface_gone_within(const std::string& interface_name, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::if_nametoindex(interface_name.c_str()) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string in_use_elsewhere(const std::string& interface_name) {
  return fmt::format("the tunnel name {} is in use by a tunnel in another network namespace", interface_name);
}

struct UapiReply {
  std::string text;
};

// One UAPI exchange with our own tunnel process `pid`; the reply ends with an empty line.
common::Result<UapiReply, std::string> uapi(const std::string& interface_name, pid_t pid, const std::string& request) {
  UapiServer server;
  auto opened = open_uapi(interface_name, server);
  if (!opened.ok()) return opened.error();
  if (server.pid != pid) {
    if (server.kind == UapiServer::Kind::OtherNamespace) return in_use_elsewhere(interface_name);
    return fmt::format("{} is served by process {}, not by the tunnel process {}", uapi_path(interface_name),
                       server.pid, pid);
  }
  const int fd = opened.value().fd;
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

std::string uapi_set_request(const TunnelConfig& config, std::optional<std::uint32_t> fwmark) {
  std::string r = "set=1\n";
  r += "private_key=" + hex(config.private_key) + "\n";
  r += "listen_port=0\n";
  if (fwmark) r += fmt::format("fwmark={}\n", *fwmark);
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
  // Nothing of the daemon's environment: wireguard-go acts on variables of its
  // own (an inherited descriptor for the tunnel or the socket) and of the Go
  // runtime. It runs in the foreground and logs errors only.
  const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "WG_PROCESS_FOREGROUND=1",
                                     "LOG_LEVEL=error"};
  // It ends with the daemon, even one killed outright (SIGKILL: certain, and
  // what it would leave, a stale socket, the next start removes).
  auto child = platform::start_bound_child(program, {interface_name}, env, SIGKILL);
  if (!child.error.empty()) return fmt::format("start {}: {}", program.string(), child.error);
  return std::unique_ptr<TunnelProcess>(new TunnelProcess(child.pid, interface_name));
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
  // A process killed outright leaves its socket behind; its interface went
  // with it. The name may be another namespace's tunnel's by now: only a
  // socket nobody serves is removed.
  unlink_stale_socket(interface_name_);
}

std::optional<std::string> TunnelProcess::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

TunnelProcess::~TunnelProcess() { stop(); }

// ---- the tunnel ----------------------------------------------------------------------

WireGuardGoTunnel::WireGuardGoTunnel(std::unique_ptr<TunnelProcess> process, std::string name, unsigned ifindex,
                                     std::optional<rtnl::Route> host_route)
    : process_(std::move(process)),
      interface_name_(std::move(name)),
      ifindex_(ifindex),
      host_route_(std::move(host_route)) {}

bool WireGuardGoTunnel::is_up() const {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(ifindex_, name) == nullptr || interface_name_ != name) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;  // cannot be told: the loss, when there is one, is told as ever
  ifreq request{};
  std::memcpy(request.ifr_name, name, sizeof request.ifr_name);
  const bool asked = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  const int why = errno;
  ::close(s);
  if (!asked) return why != ENODEV;
  return (request.ifr_flags & IFF_UP) != 0;
}

WireGuardGoTunnel::~WireGuardGoTunnel() {
  log::debug(kLog, "Removing WireGuard interface '{}'", interface_name_);
  // The process first, the endpoint's route after it: without that route
  // the tunnel's own datagrams to the endpoint would be routed into the
  // tunnel, and what was handed to it last (the resets of the connections
  // aborted just before it goes) would never leave.
  process_->stop();
  std::optional<std::string> failed;
  if (host_route_) {
    if (auto err = rtnl::delete_route(*host_route_)) failed = "remove endpoint route: " + *err;
  }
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

// A daemon that was killed outright leaves the socket of its tunnel process
// (which ended with it), or, from a version that did not bind the process to
// the daemon, the process itself with its interface. A socket that a tunnel
// process of another network namespace serves is not ours.
std::optional<std::string> WireGuardGo::leftover_interface() {
  std::error_code ec;
  if (::if_nametoindex(interface_name_.c_str()) != 0) return interface_name_;
  if (std::filesystem::exists(uapi_path(interface_name_), ec) &&
      uapi_server(interface_name_).kind != UapiServer::Kind::OtherNamespace) {
    return interface_name_;
  }
  return std::nullopt;
}

common::Result<void, std::string> WireGuardGo::remove_leftover_interface() {
  const std::string path = uapi_path(interface_name_);
  // The process serving the socket is the one to end, and only when it is
  // our tunnel program in our network namespace: the socket's peer
  // credentials name it.
  const UapiServer server = uapi_server(interface_name_);
  if (server.kind == UapiServer::Kind::OtherNamespace) {
    log::info(kLog, "{} belongs to a tunnel process of another network namespace; left alone", path);
  } else if (server.kind == UapiServer::Kind::ThisNamespace) {
    const pid_t pid = server.pid;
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
  unlink_stale_socket(interface_name_);
  if (!interface_gone_within(interface_name_, kReadyLimit)) {
    return fmt::format("interface {} is still present", interface_name_);
  }
  return {};
}

common::Result<std::size_t, std::string> WireGuardGo::remove_leftover_routes() {
  const rtnl::Removed removed = rtnl::delete_routes_of_protocol(kRouteProtocol);
  if (removed.error) return *removed.error;
  return removed.count;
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
    // A tunnel process that has just ended (a killed daemon's, or the last
    // tunnel's) takes its interface along a little later; nobody serves its
    // socket any more, or a process that is being torn down still does (its
    // leader a zombie already). That one is waited for, briefly; an interface that a
    // running tunnel process serves, or one that stays, is not ours to take.
    const auto began = std::chrono::steady_clock::now();
    const UapiServer server = uapi_server(interface_name_);
    const bool served = server.kind != UapiServer::Kind::None && !ending_listener(server);
    if (served || !interface_gone_within(interface_name_, kGoneLimit)) {
      return fmt::format("create WireGuard interface: an interface named {} exists already", interface_name_);
    }
    log::info(kLog, "Waited {} ms for the interface {} of an ended tunnel process to go",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(),
              interface_name_);
  }
  if (const UapiServer server = uapi_server(interface_name_);
      server.kind == UapiServer::Kind::OtherNamespace && !ending_listener(server)) {
    return "create WireGuard interface: " + in_use_elsewhere(interface_name_);
  }
  auto spawned = TunnelProcess::spawn(program_, interface_name_);
  if (!spawned.ok()) return "create WireGuard interface: " + spawned.error();
  std::unique_ptr<TunnelProcess> process = std::move(spawned).value();
  // Ready once the UAPI socket answers.
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    if (auto ended = process->ended()) return "create WireGuard interface: wireguard-go ended: " + *ended;
    auto answered = uapi(interface_name_, process->pid(), "get=1\n\n");
    if (answered.ok()) break;
    // Taken since the check above: our process cannot serve it.
    if (uapi_server(interface_name_).kind == UapiServer::Kind::OtherNamespace) {
      return "create WireGuard interface: " + in_use_elsewhere(interface_name_);
    }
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
  // The tunnel's datagrams leave as the daemon's own: the kill switch lets
  // them out to the endpoint by the mark, and no other process's.
  const std::optional<platform::SocketMark> mark = platform::own_socket_mark();
  std::string request = uapi_set_request(config, mark ? std::optional<std::uint32_t>(mark->value) : std::nullopt);
  auto reply = uapi(interface_name_, process->pid(), request);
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
  rtnl::Route host{endpoint_address, static_cast<unsigned>(endpoint_address.size() * 8), path->gateway, path->oif,
                   kRouteProtocol};
  // A route to the endpoint that is there already stays as it is when it is
  // someone else's (an administrator pinning the endpoint to one uplink): the
  // endpoint keeps it, and it outlives the tunnel. One of ours that an
  // earlier run could not remove is taken over, and goes with the tunnel.
  std::optional<rtnl::Route> own_route = host;
  if (auto err = rtnl::add_route(host)) {
    if (*err != std::strerror(EEXIST)) return "configure peer routing: endpoint route: " + *err;
    if (auto ours = rtnl::delete_route(host); !ours) {
      if (auto again = rtnl::add_route(host)) return "configure peer routing: endpoint route: " + *again;
    } else {
      log::info(kLog, "A route to the endpoint {} is in force already and is not ours; it stays as it is",
                config.endpoint_ip.to_string());
      own_route.reset();
    }
  }
  auto tunnel = std::make_unique<WireGuardGoTunnel>(std::move(process), interface_name_, ifindex, own_route);
  for (const std::uint8_t first : {std::uint8_t{0}, std::uint8_t{128}}) {
    if (auto err = rtnl::add_route(rtnl::Route{rtnl::Address{first, 0, 0, 0}, 1, std::nullopt, ifindex, kRouteProtocol})) {
      return "configure peer routing: " + *err;  // the tunnel is released, and with it the endpoint route
    }
  }
  log::debug(kLog, "Peer routing configured");
  return std::unique_ptr<WireGuardTunnel>(std::move(tunnel));
}

}  // namespace qorvane::clientd::adapters::wg
