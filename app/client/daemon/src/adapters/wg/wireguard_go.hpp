#pragma once
// The tunnel on Linux: the userspace WireGuard implementation wireguard-go,
// run by the daemon as its own child in the foreground, configured through
// its UAPI socket; the interface address, the two half-default routes and
// the endpoint's host route (via the route the endpoint had before) are set
// through rtnetlink. Releasing the tunnel removes the host route and stops
// the process (SIGTERM, SIGKILL after about a second), which takes the
// interface and its routes with it, a little later than its own end: a
// connect waits briefly for an interface of its name whose process is gone.
// A process that ends on its own is logged at error and reported to the
// tunnel's `on_lost` listener.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "adapters/wg/wireguard_adapter.hpp"
#include "qorvane/platform/rtnetlink.hpp"

namespace qorvane::clientd::adapters::wg {

inline constexpr const char* kWireGuardGoProgram = "/usr/bin/wireguard-go";
inline constexpr const char* kUapiSocketDir = "/var/run/wireguard";
// The protocol field of the routes the tunnel adds (`ip route show proto 157`):
// a later start finds and removes those that an earlier run left.
inline constexpr std::uint8_t kRouteProtocol = 157;

// One wireguard-go process, reaped by its own pid by a watcher thread. It
// ends with the daemon, also when the daemon is killed outright.
class TunnelProcess {
 public:
  static common::Result<std::unique_ptr<TunnelProcess>, std::string> spawn(const std::filesystem::path& program,
                                                                           const std::string& interface_name);
  ~TunnelProcess();  // stop()
  TunnelProcess(const TunnelProcess&) = delete;
  TunnelProcess& operator=(const TunnelProcess&) = delete;

  // SIGTERM, then SIGKILL when it has not ended after about a second; returns once it is reaped.
  void stop();
  // How it ended ("exit status 1", "signal 9"), or none while it runs.
  std::optional<std::string> ended() const;
  // Tells `lost` when the process ends without stop(), as WireGuardTunnel::on_lost.
  void on_exit(TunnelLost lost);
  pid_t pid() const { return pid_; }

 private:
  TunnelProcess(pid_t pid, std::string interface_name);
  void watch();

  const pid_t pid_;
  const std::string interface_name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<std::string> ended_;
  TunnelLost lost_;
  std::thread watcher_;
};

class WireGuardGoTunnel final : public WireGuardTunnel {
 public:
  WireGuardGoTunnel(std::unique_ptr<TunnelProcess> process, std::string name, unsigned ifindex,
                    std::optional<platform::rtnl::Route> host_route);
  ~WireGuardGoTunnel() override;
  std::string_view interface_name() const override { return interface_name_; }
  void on_lost(TunnelLost lost) override { process_->on_exit(std::move(lost)); }
  // Its interface is still there and up (a dying process's goes down first),
  // as seen from the calling thread's namespace: the one the tunnel was made in.
  bool is_up() const override;
  const TunnelProcess& process() const { return *process_; }

 private:
  std::unique_ptr<TunnelProcess> process_;
  std::string interface_name_;
  unsigned ifindex_;
  std::optional<platform::rtnl::Route> host_route_;
};

class WireGuardGo final : public WireGuardAdapter {
 public:
  WireGuardGo(std::string interface_name, std::filesystem::path program);

  KeyPair generate_keypair() override;
  common::Result<std::unique_ptr<WireGuardTunnel>, std::string> connect(TunnelConfig config) override;
  std::optional<std::string> leftover_interface() override;
  common::Result<void, std::string> remove_leftover_interface() override;
  common::Result<std::size_t, std::string> remove_leftover_routes() override;

 private:
  const std::string interface_name_;
  const std::filesystem::path program_;
};

// The UAPI "set" request of a tunnel: keys as lower-case hex, the one peer
// with every address of both families allowed. With `fwmark`, the tunnel's
// UDP sockets carry that firewall mark (the daemon's own: the kill switch
// admits the tunnel's datagrams to its endpoint by it, not by address).
std::string uapi_set_request(const TunnelConfig& config, std::optional<std::uint32_t> fwmark = std::nullopt);

}  // namespace qorvane::clientd::adapters::wg
