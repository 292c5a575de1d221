/*
 * Implements the fake tunnel adapter: each connect records its config and, unless fail_with is
 * set, hands out a FakeTunnel that holds the shared state and its own index into lost_listeners. A
 * tunnel stores its loss listener under that index, and Shared::lose moves it out before calling
 * it, so a loss is reported at most once. A tunnel's destructor lowers live_tunnels, counts a
 * removal and clears its listener. The hooks are copied under the mutex and run after it is
 * released, so a hook may lock the shared state itself.
 */
#include "support/fake_wireguard.hpp"

namespace qorvane::clientd::test {

namespace {

class FakeTunnel final : public adapters::wg::WireGuardTunnel {
 public:
  FakeTunnel(std::shared_ptr<FakeWireGuard::Shared> s, std::size_t index) : shared_(std::move(s)), index_(index) {}
  ~FakeTunnel() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->live_tunnels;
      ++shared_->removed;
      shared_->lost_listeners[index_] = nullptr;
      hook = shared_->on_remove;
    }
    if (hook) hook();
  }
  std::string_view interface_name() const override { return "qorvane0"; }
  void on_lost(adapters::wg::TunnelLost lost) override {
    std::lock_guard lock(shared_->mutex);
    shared_->lost_listeners[index_] = std::move(lost);
  }
  bool is_up() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->down.count(index_) == 0;
  }

 private:
  std::shared_ptr<FakeWireGuard::Shared> shared_;
  const std::size_t index_;
};

}  // namespace

bool FakeWireGuard::Shared::lose(std::size_t index, std::string how) {
  adapters::wg::TunnelLost listener;
  {
    std::lock_guard lock(mutex);
    if (index >= lost_listeners.size() || !lost_listeners[index]) return false;
    listener = std::move(lost_listeners[index]);
    lost_listeners[index] = nullptr;
  }
  // Called outside the lock, so the listener may touch the shared state or release the tunnel
  // itself.
  listener(std::move(how));
  return true;
}

adapters::wg::KeyPair FakeWireGuard::generate_keypair() {
  std::lock_guard lock(shared->mutex);
  // Pair n (1 for the first) fills the first key with byte n and the second with 0x80|n, so the
  // second pair is 32 bytes of 0x02 and 32 of 0x82; the cast wraps n after 255.
  const auto n = static_cast<std::uint8_t>(++shared->keypairs);
  return {adapters::wg::Bytes(32, n), adapters::wg::Bytes(32, static_cast<std::uint8_t>(0x80 | n))};
}

common::Result<std::unique_ptr<adapters::wg::WireGuardTunnel>, std::string> FakeWireGuard::connect(
    adapters::wg::TunnelConfig config) {
  std::function<void()> hook;
  {
    std::lock_guard lock(shared->mutex);
    hook = shared->while_building;
  }
  if (hook) hook();
  std::lock_guard lock(shared->mutex);
  shared->connects.push_back(config);
  // A failed connect is still recorded in connects, but takes no listener slot, so tunnel indexes
  // count only the tunnels built.
  if (shared->fail_with) return *shared->fail_with;
  ++shared->live_tunnels;
  shared->lost_listeners.emplace_back();
  return std::unique_ptr<adapters::wg::WireGuardTunnel>(
      std::make_unique<FakeTunnel>(shared, shared->lost_listeners.size() - 1));
}

std::optional<std::string> FakeWireGuard::leftover_interface() {
  std::lock_guard lock(shared->mutex);
  return shared->leftover;
}

common::Result<void, std::string> FakeWireGuard::remove_leftover_interface() {
  std::lock_guard lock(shared->mutex);
  if (!shared->leftover) return std::string("Failed to open adapter: not found");
  shared->leftover.reset();
  ++shared->removed;
  return {};
}

}  // namespace qorvane::clientd::test
