#include "support/fake_wireguard.hpp"

namespace qorvane::clientd::test {

namespace {

class FakeTunnel final : public adapters::wg::WireGuardTunnel {
 public:
  explicit FakeTunnel(std::shared_ptr<FakeWireGuard::Shared> s) : shared_(std::move(s)) {}
  ~FakeTunnel() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->live_tunnels;
    ++shared_->removed;
  }
  std::string_view interface_name() const override { return "qorvane0"; }

 private:
  std::shared_ptr<FakeWireGuard::Shared> shared_;
};

}  // namespace

adapters::wg::KeyPair FakeWireGuard::generate_keypair() {
  std::lock_guard lock(shared->mutex);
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
  if (shared->fail_with) return *shared->fail_with;
  ++shared->live_tunnels;
  return std::unique_ptr<adapters::wg::WireGuardTunnel>(std::make_unique<FakeTunnel>(shared));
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
