/*
 * Loads the WireGuard library from the build's binaries folder and drives it through its adapter
 * calls. It checks the JSON record each adapter leaves under wireguard/adapters in the folder
 * named by QORVANE_PLATFORM_DIR. SetUp ends a test when loading fails, so lib is set in every
 * fixture test. The tests follow one adapter through create, configure, bring up, reopen and
 * delete. They also check that bad names, bad prefixes and unusable library folders give errors.
 */
#include "qorvane/platform/wireguard_nt.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "qorvane/testing/build_tree.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "standin_state.hpp"

namespace qorvane::platform {
namespace {

using qorvane::testing::ScopedEnv;
using qorvane::testing::TempDir;

class WireGuardNtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = WireGuardNtLibrary::load(qorvane::testing::build_file(QV_PLATFORM_BINARIES_IN_BUILD));
    // The load error is printed when the library is missing.
    ASSERT_TRUE(loaded.library) << loaded.error;
    lib = loaded.library;
  }
  nlohmann::json record(const char* name) {
    return standin::read_json(dir / "wireguard" / "adapters" / (std::string(name) + ".json")).value();
  }
  TempDir dir;
  ScopedEnv env{"QORVANE_PLATFORM_DIR", dir.path().string()};
  std::shared_ptr<const WireGuardNtLibrary> lib;
};

// family is 4 or 6, as the library's structures use. It is mapped to AF_INET or AF_INET6 only to
// turn the text into bytes.
QV_WG_IP_PREFIX prefix(int family, const char* text, std::uint8_t len) {
  QV_WG_IP_PREFIX p{};
  p.family = static_cast<std::uint8_t>(family);
  inet_pton(family == 4 ? AF_INET : AF_INET6, text, p.bytes);
  p.prefix_length = len;
  return p;
}

TEST(WireGuardNtLoad, MissingOrRelativeFolderIsAClearError) {
  TempDir empty;
  auto missing = WireGuardNtLibrary::load(empty.path());
  EXPECT_FALSE(missing.library);
  // The error names the library file that was not found.
  EXPECT_NE(missing.error.find(kWireGuardLibraryName), std::string::npos) << missing.error;

  auto relative = WireGuardNtLibrary::load("binaries");
  EXPECT_FALSE(relative.library);
  EXPECT_NE(relative.error.find("not an absolute path"), std::string::npos) << relative.error;

  // A file that is not a library.
  empty.write(kWireGuardLibraryName, "not a library");
  // A file with the library's name that is not a library must also fail to load.
  auto broken = WireGuardNtLibrary::load(empty.path());
  EXPECT_FALSE(broken.library);
  EXPECT_FALSE(broken.error.empty());
}

TEST_F(WireGuardNtTest, AdapterLifecycleIsRecorded) {
  EXPECT_EQ(lib->open_adapter("qorvane0"), nullptr);
  // Failures return null, and their reason is read through get_last_error.
  EXPECT_EQ(lib->get_last_error(), QV_WG_ERROR_FILE_NOT_FOUND);

  QV_WG_ADAPTER_HANDLE a = lib->create_adapter("qorvane0");
  ASSERT_NE(a, nullptr);
  std::uint64_t luid = 0;
  // A status of 0 means success.
  ASSERT_EQ(lib->get_adapter_luid(a, &luid), 0u);
  EXPECT_NE(luid, 0u);
  // The LUID handed out is the one written to the adapter's record.
  EXPECT_EQ(record("qorvane0")["luid"].get<std::uint64_t>(), luid);

  // Default routes for both families.
  QV_WG_IP_PREFIX allowed[] = {prefix(4, "0.0.0.0", 0), prefix(6, "::", 0)};
  QV_WG_PEER peer{};
  peer.public_key[0] = 0xff;
  peer.endpoint.family = 6;
  inet_pton(AF_INET6, "2001:db8::1", peer.endpoint.bytes);
  peer.endpoint.port = 51820;
  peer.persistent_keepalive = 25;
  peer.allowed_ip_count = 2;
  peer.allowed_ips = allowed;
  QV_WG_IP_PREFIX address = prefix(4, "10.66.77.5", 32);
  QV_WG_INTERFACE config{};
  config.peer_count = 1;
  config.peers = &peer;
  config.address_count = 1;
  config.addresses = &address;
  // Configuration and state are written to the record only on success. Both calls here return 0.
  ASSERT_EQ(lib->set_configuration(a, &config), 0u);
  ASSERT_EQ(lib->set_adapter_state(a, 1), 0u);

  auto r = record("qorvane0");
  EXPECT_EQ(r["name"], "qorvane0");
  EXPECT_EQ(r["up"], true);
  EXPECT_EQ(r["addresses"], nlohmann::json::array({"10.66.77.5/32"}));
  // No MTU was given, so the record holds null.
  EXPECT_TRUE(r["mtu"].is_null());
  EXPECT_EQ(r["peer"]["endpoint"], "[2001:db8::1]:51820");
  EXPECT_EQ(r["peer"]["persistent_keepalive"], 25);
  EXPECT_EQ(r["peer"]["allowed_ips"], nlohmann::json::array({"0.0.0.0/0", "::/0"}));
  // The first public-key byte 0xff followed by a zero byte encodes in base64 as "/w": 111111 gives
  // "/" and 110000 gives "w".
  EXPECT_EQ(r["peer"]["public_key"].get<std::string>().substr(0, 2), "/w");
  EXPECT_FALSE(r.contains("private_key"));

  // Creating again opens the existing adapter with the same LUID.
  QV_WG_ADAPTER_HANDLE b = lib->create_adapter("qorvane0");
  // A second create of an existing name opens it, and closing this handle leaves the adapter in
  // place for a.
  ASSERT_NE(b, nullptr);
  std::uint64_t luid2 = 0;
  ASSERT_EQ(lib->get_adapter_luid(b, &luid2), 0u);
  EXPECT_EQ(luid2, luid);
  lib->close_adapter(b);

  // A DNS record for the adapter, so the test can show that deleting the adapter removes it too.
  ASSERT_TRUE(standin::write_json(standin::dns_record_path("qorvane0"), {{"name", "qorvane0"}}));
  ASSERT_EQ(lib->delete_adapter(a), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "wireguard" / "adapters" / "qorvane0.json"));
  EXPECT_FALSE(std::filesystem::exists(standin::dns_record_path("qorvane0")));
  // After deletion the handle's adapter is gone, so further calls on it report NOT_FOUND.
  EXPECT_EQ(lib->delete_adapter(a), QV_WG_ERROR_NOT_FOUND);
  EXPECT_EQ(lib->set_adapter_state(a, 1), QV_WG_ERROR_NOT_FOUND);
  lib->close_adapter(a);
}

TEST_F(WireGuardNtTest, RefusesNamesThatLeaveTheFolderAndBadPrefixes) {
  // Names that are empty, are dots, hold a slash or hold a control character are refused.
  for (const char* name : {"", ".", "..", "../escape", "a/b", "tab\tname"}) {
    EXPECT_EQ(lib->create_adapter(name), nullptr) << name;
    EXPECT_EQ(lib->get_last_error(), QV_WG_ERROR_INVALID_PARAMETER) << name;
  }
  // 128 characters is too long a name.
  EXPECT_EQ(lib->create_adapter(std::string(128, 'a').c_str()), nullptr);

  QV_WG_ADAPTER_HANDLE a = lib->create_adapter("with space");
  ASSERT_NE(a, nullptr);
  // 33 is past the 32 bits of an IPv4 address.
  QV_WG_IP_PREFIX bad = prefix(4, "10.0.0.1", 33);
  QV_WG_INTERFACE config{};
  config.address_count = 1;
  config.addresses = &bad;
  EXPECT_EQ(lib->set_configuration(a, &config), QV_WG_ERROR_INVALID_PARAMETER);
  // A refused configuration leaves the record with no addresses.
  EXPECT_TRUE(record("with space")["addresses"].empty());
  lib->close_adapter(a);
}

}  // namespace
}  // namespace qorvane::platform
