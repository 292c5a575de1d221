#pragma once
// The addresses of the last successful lookup of each gateway host name,
// kept in a file beside settings.json. A blocking kill-switch policy blocks
// the daemon's own name lookups as it blocks everyone's: the daemon then
// connects to the kept addresses (TLS still checks the host name), and the
// kill switch lets exactly those through. A later lookup that succeeds (the
// kill switch off, or through the tunnel) replaces them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::api {

class GatewayAddressBook {
 public:
  // At most this many host names, each with at most kMaxAddresses addresses:
  // a lookup of a host beyond them forgets the one recorded longest ago that
  // is not pinned (the configured gateway's names are, so that lookups of
  // other names, which any local user can ask for, never push them out).
  static constexpr std::size_t kMaxHosts = 32;
  static constexpr std::size_t kMaxAddresses = 16;
  // A larger file is not read.
  static constexpr std::size_t kMaxFileSize = 64 * 1024;

  // Reads `path`. A file that is missing starts empty; one that cannot be
  // read or does not hold a valid record is logged at warn and ignored (and
  // replaced by the next lookup that succeeds).
  explicit GatewayAddressBook(std::filesystem::path path, std::vector<std::string> pinned = {});
  GatewayAddressBook(const GatewayAddressBook&) = delete;
  GatewayAddressBook& operator=(const GatewayAddressBook&) = delete;

  // The addresses kept for `host` (empty: none).
  std::vector<vpn::IpAddress> kept(const std::string& host) const;

  // Keeps `addresses` for `host` (repeats dropped, at most kMaxAddresses). A
  // change is written to the file at once (a failed write is logged; the
  // addresses are kept in memory all the same) and then told to the observer.
  void record(const std::string& host, const std::vector<vpn::IpAddress>& addresses);

  // Called after every change, outside the book's lock.
  void set_observer(std::function<void()> observer);

  // `lookup`'s result for `host`, kept when it holds addresses; when it fails
  // (or holds none), the kept addresses, logged at warn; with none kept, the
  // lookup's error, saying that none are kept.
  common::Result<std::vector<vpn::IpAddress>> resolve(
      const std::string& host, const std::function<common::Result<std::vector<vpn::IpAddress>>()>& lookup);

  const std::filesystem::path& path() const { return path_; }

  // The file's text for `hosts` (oldest first), and a file's text back.
  using Entries = std::vector<std::pair<std::string, std::vector<vpn::IpAddress>>>;
  static std::string to_json(const Entries& hosts);
  static common::Result<Entries> from_json(std::string_view text);

 private:
  const std::filesystem::path path_;
  const std::vector<std::string> pinned_;
  mutable std::mutex mutex_;
  Entries hosts_;                    // guarded by mutex_; oldest first
  std::function<void()> observer_;  // guarded by mutex_
};

}  // namespace qorvane::clientd::api
