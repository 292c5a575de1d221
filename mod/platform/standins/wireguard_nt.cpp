// The WireGuard driver library stand-in. An adapter is a record file
// <state>/wireguard/adapters/<name>.json; it holds the adapter's name, its LUID,
// whether it is up, its addresses and its one peer (public key, endpoint,
// keep-alive, allowed ranges). The private key is never written anywhere.
// Deleting an adapter also drops the interface settings the netsh stand-in
// keeps for it, as they would go with a removed interface.

#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include <arpa/inet.h>

#include "qorvane/platform/wireguard_nt_abi.h"
#include "standin_state.hpp"

namespace standin = qorvane::platform::standin;

// A handle holds only the adapter name. The calls that use it look the record file up by that name
// each time, so two handles to one adapter see each other's changes.
struct QvWgAdapter {
  std::string name;
};

namespace {

// Kept per thread, so QvWgGetLastError reports the last call made on the calling thread;
// successful calls reset it through ok().
thread_local std::uint32_t t_last_error = QV_WG_ERROR_SUCCESS;

// Stores code as this thread's last error and returns it, so entry points can simply return
// fail(...).
std::uint32_t fail(std::uint32_t code) {
  t_last_error = code;
  return code;
}

std::uint32_t ok() {
  t_last_error = QV_WG_ERROR_SUCCESS;
  return QV_WG_ERROR_SUCCESS;
}

// The LUID of a virtual interface (type 53) with an index derived from the name.
std::uint64_t luid_for(const std::string& name) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return (std::uint64_t{53} << 48) | (std::uint64_t{(h & 0xFFFFFFu) | 1u} << 24);
}

// Standard base64 with '=' padding. A 32-byte key is ten full groups plus one group of two bytes,
// so it encodes as 44 characters ending in a single '='.
std::string base64(const std::uint8_t* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// family is 4 or 6, not the AF_ constants; any other value returns false and leaves out untouched.
bool address_text(std::uint8_t family, const std::uint8_t* bytes, std::string& out) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    if (inet_ntop(AF_INET, bytes, buf, sizeof buf) == nullptr) return false;
  } else if (family == 6) {
    if (inet_ntop(AF_INET6, bytes, buf, sizeof buf) == nullptr) return false;
  } else {
    return false;
  }
  out = buf;
  return true;
}

bool prefix_text(const QV_WG_IP_PREFIX& p, std::string& out) {
  const unsigned max = p.family == 4 ? 32 : 128;
  if (p.prefix_length > max) return false;
  if (!address_text(p.family, p.bytes, out)) return false;
  out += "/" + std::to_string(p.prefix_length);
  return true;
}

// Returns a handle only when the record file exists; the caller owns it and frees it with
// QvWgCloseAdapter. A failed allocation is reported as ACCESS_DENIED.
QV_WG_ADAPTER_HANDLE open_existing(const char* name) {
  if (name == nullptr || !standin::valid_interface_name(name)) {
    fail(QV_WG_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::error_code ec;
  if (!std::filesystem::exists(standin::adapter_record_path(name), ec)) {
    fail(QV_WG_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* a = new (std::nothrow) QvWgAdapter{name};
  if (a == nullptr) fail(QV_WG_ERROR_ACCESS_DENIED);
  else ok();
  return a;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) QV_WG_ADAPTER_HANDLE QvWgOpenAdapter(const char* name) {
  return open_existing(name);
}

// An existing record is left as it is, so creating twice opens the same adapter with its settings
// kept. A new record starts down, with no addresses and no peer.
__attribute__((visibility("default"))) QV_WG_ADAPTER_HANDLE QvWgCreateAdapter(const char* name) {
  if (name == nullptr || !standin::valid_interface_name(name)) {
    fail(QV_WG_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto path = standin::adapter_record_path(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    nlohmann::json record = {{"name", name},        {"luid", luid_for(name)}, {"up", false},
                             {"addresses", nlohmann::json::array()},         {"listen_port", 0},
                             {"mtu", nullptr},      {"peer", nullptr}};
    if (!standin::write_json(path, record)) {
      fail(QV_WG_ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  return open_existing(name);
}

// Every address and peer is converted before anything is written, so an invalid entry returns
// INVALID_PARAMETER and leaves the record file unchanged.
__attribute__((visibility("default"))) uint32_t QvWgSetConfiguration(QV_WG_ADAPTER_HANDLE adapter,
                                                                     const QV_WG_INTERFACE* config) {
  if (adapter == nullptr || config == nullptr) return fail(QV_WG_ERROR_INVALID_PARAMETER);
  if (config->peer_count > 1 && config->peers == nullptr) return fail(QV_WG_ERROR_INVALID_PARAMETER);
  const auto path = standin::adapter_record_path(adapter->name);
  auto record = standin::read_json(path);
  if (!record) return fail(QV_WG_ERROR_NOT_FOUND);

  nlohmann::json addresses = nlohmann::json::array();
  for (std::uint32_t i = 0; i < config->address_count; ++i) {
    std::string text;
    if (config->addresses == nullptr || !prefix_text(config->addresses[i], text)) {
      return fail(QV_WG_ERROR_INVALID_PARAMETER);
    }
    addresses.push_back(text);
  }
  nlohmann::json peers = nlohmann::json::array();
  for (std::uint32_t i = 0; i < config->peer_count; ++i) {
    const QV_WG_PEER& p = config->peers[i];
    nlohmann::json peer = {{"public_key", base64(p.public_key, 32)},
                           {"persistent_keepalive", p.persistent_keepalive}};
    if (p.endpoint.family == 0) {
      peer["endpoint"] = nullptr;
    } else {
      std::string host;
      if (!address_text(p.endpoint.family, p.endpoint.bytes, host) || p.endpoint.port == 0) {
        return fail(QV_WG_ERROR_INVALID_PARAMETER);
      }
      peer["endpoint"] = p.endpoint.family == 6 ? "[" + host + "]:" + std::to_string(p.endpoint.port)
                                                : host + ":" + std::to_string(p.endpoint.port);
    }
    nlohmann::json allowed = nlohmann::json::array();
    for (std::uint32_t k = 0; k < p.allowed_ip_count; ++k) {
      std::string text;
      if (p.allowed_ips == nullptr || !prefix_text(p.allowed_ips[k], text)) {
        return fail(QV_WG_ERROR_INVALID_PARAMETER);
      }
      allowed.push_back(text);
    }
    peer["allowed_ips"] = allowed;
    peers.push_back(peer);
  }
  (*record)["addresses"] = addresses;
  (*record)["listen_port"] = config->listen_port;
  (*record)["mtu"] = config->mtu == 0 ? nlohmann::json(nullptr) : nlohmann::json(config->mtu);
  (*record)["peer"] = peers.empty() ? nlohmann::json(nullptr) : peers[0];
  (*record)["peers"] = peers;
  // By this point, an mtu of 0 has been stored as null, and "peer" holds the first peer (or null)
  // beside the full "peers" list.
  if (!standin::write_json(path, *record)) return fail(QV_WG_ERROR_ACCESS_DENIED);
  return ok();
}

// Any nonzero up is stored as true.
__attribute__((visibility("default"))) uint32_t QvWgSetAdapterState(QV_WG_ADAPTER_HANDLE adapter, int up) {
  if (adapter == nullptr) return fail(QV_WG_ERROR_INVALID_PARAMETER);
  const auto path = standin::adapter_record_path(adapter->name);
  auto record = standin::read_json(path);
  if (!record) return fail(QV_WG_ERROR_NOT_FOUND);
  (*record)["up"] = up != 0;
  if (!standin::write_json(path, *record)) return fail(QV_WG_ERROR_ACCESS_DENIED);
  return ok();
}

__attribute__((visibility("default"))) uint32_t QvWgGetAdapterLuid(QV_WG_ADAPTER_HANDLE adapter, uint64_t* luid) {
  if (adapter == nullptr || luid == nullptr) return fail(QV_WG_ERROR_INVALID_PARAMETER);
  auto record = standin::read_json(standin::adapter_record_path(adapter->name));
  // A record whose luid is missing or not an unsigned number counts as not found.
  if (!record || !(*record)["luid"].is_number_unsigned()) return fail(QV_WG_ERROR_NOT_FOUND);
  *luid = (*record)["luid"].get<std::uint64_t>();
  return ok();
}

__attribute__((visibility("default"))) uint32_t QvWgDeleteAdapter(QV_WG_ADAPTER_HANDLE adapter) {
  if (adapter == nullptr) return fail(QV_WG_ERROR_INVALID_PARAMETER);
  std::error_code ec;
  // remove returns false without an error when the file is already absent, which maps to
  // NOT_FOUND; a real error maps to ACCESS_DENIED.
  if (!std::filesystem::remove(standin::adapter_record_path(adapter->name), ec)) {
    return fail(ec ? QV_WG_ERROR_ACCESS_DENIED : QV_WG_ERROR_NOT_FOUND);
  }
  // The interface's own settings (DNS servers, metric) go with it.
  std::filesystem::remove(standin::dns_record_path(adapter->name), ec);
  // A failure to remove the interface settings is ignored. The handle stays allocated and still
  // needs QvWgCloseAdapter.
  return ok();
}

// Frees only the handle; the record file stays.
__attribute__((visibility("default"))) void QvWgCloseAdapter(QV_WG_ADAPTER_HANDLE adapter) { delete adapter; }

__attribute__((visibility("default"))) uint32_t QvWgGetLastError(void) { return t_last_error; }

}  // extern "C"
