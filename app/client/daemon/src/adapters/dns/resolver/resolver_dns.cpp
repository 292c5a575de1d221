#include "adapters/dns/resolver/resolver_dns.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qorvane/common/blocking.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/process.hpp"

namespace qorvane::clientd::adapters::dns {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "qorvane_clientd::adapters::dns::resolver";

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

common::Status resolvectl(const std::vector<std::string>& args) {
  const platform::ProcessOutput out = platform::run_process(kResolvectl, args);
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (!out.start_error.empty()) return common::Error(fmt::format("run resolvectl {}: {}", joined, out.start_error));
  if (out.exit_code != 0) {
    const std::string detail = trimmed(out.stderr_bytes.empty() ? out.stdout_bytes : out.stderr_bytes);
    return common::Error(fmt::format("resolvectl {} failed: {}", joined, detail));
  }
  return {};
}

// Writes `text` to `path`; `opened`, when given, tells whether the file was
// opened (and so emptied) before a failure, or left as it was.
common::Status write_synced(const fs::path& path, const std::string& text, bool* opened = nullptr) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Error(fmt::format("create {}: {}", path.string(), std::strerror(errno)));
  if (opened != nullptr) *opened = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return common::Error(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return common::Error(fmt::format("write {}: {}", path.string(), why));
  }
  if (::close(fd) != 0) return common::Error(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

// A file that is a mount point of its own (containers bind-mount the
// resolver file) can be neither replaced by a rename nor linked elsewhere.
bool pinned_by_mount(int error) { return error == EXDEV || error == EBUSY; }

common::Result<std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return common::Error(fmt::format("read {}: {}", path.string(), why));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Keeps a copy of `from`'s content at `to`, complete or not at all.
common::Status copy_synced(const fs::path& from, const fs::path& to) {
  auto text = read_all(from);
  if (!text.ok()) return std::move(text).error();
  fs::path partial = to;
  partial += ".tmp";
  if (auto st = write_synced(partial, text.value()); !st.ok()) return st;
  if (::rename(partial.c_str(), to.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::error_code ec;
    fs::remove(partial, ec);
    return common::Error(fmt::format("keep {}: {}", from.string(), why));
  }
  return {};
}

}  // namespace

ResolverDns::ResolverDns(boost::asio::thread_pool* blocking, Mode mode, fs::path resolv_conf)
    : blocking_(blocking), mode_(mode), resolv_conf_(std::move(resolv_conf)) {}

ResolverDns::Mode ResolverDns::detect_mode() {
  std::error_code ec;
  return fs::exists(kResolvedSocket, ec) ? Mode::Resolved : Mode::ResolvConf;
}

fs::path ResolverDns::saved_path() const {
  fs::path p = resolv_conf_;
  p += ".qorvane-saved";
  return p;
}

common::Status ResolverDns::configure_now(const std::string& interface_name,
                                          const std::vector<std::string>& servers) const {
  if (servers.empty()) {
    log::warn(kLog, "No DNS servers provided; skipping DNS configuration");
    return {};
  }
  const std::string& server = servers.front();
  if (mode_ == Mode::Resolved) {
    if (auto st = resolvectl({"dns", interface_name, server}); !st.ok()) return st;
    // The tunnel link answers every name, not only its own domains.
    if (auto st = resolvectl({"domain", interface_name, "~."}); !st.ok()) return st;
  } else {
    fs::path tmp = resolv_conf_;
    tmp += ".tmp";
    const std::string text = fmt::format(
        "# Written by qorvane_clientd while its tunnel is up; the previous entry is kept as {}\nnameserver {}\n",
        saved_path().string(), server);
    if (auto st = write_synced(tmp, text); !st.ok()) return st;
    // The entry in place (a file or a link) is kept once: a second configure
    // keeps the first one's. A file pinned by a mount is kept by content.
    std::error_code ec;
    bool kept_now = false;
    if (!fs::exists(fs::symlink_status(saved_path(), ec)) && fs::exists(fs::symlink_status(resolv_conf_, ec))) {
      if (::linkat(AT_FDCWD, resolv_conf_.c_str(), AT_FDCWD, saved_path().c_str(), 0) != 0) {
        const int error = errno;
        common::Status kept = common::Error(fmt::format("keep {}: {}", resolv_conf_.string(), std::strerror(error)));
        if (pinned_by_mount(error)) kept = copy_synced(resolv_conf_, saved_path());
        if (!kept.ok()) {
          fs::remove(tmp, ec);
          return kept;
        }
      }
      kept_now = true;
    }
    // A file left as it was keeps no copy: nothing is to be put back (and
    // no later start is to try).
    const auto unchanged = [&](common::Status failed) {
      if (kept_now) fs::remove(saved_path(), ec);
      return failed;
    };
    if (::rename(tmp.c_str(), resolv_conf_.c_str()) != 0) {
      const int error = errno;
      fs::remove(tmp, ec);
      if (!pinned_by_mount(error)) {
        return unchanged(common::Error(fmt::format("replace {}: {}", resolv_conf_.string(), std::strerror(error))));
      }
      // Written in place: the mount stays, the file's inode with it. A file
      // that cannot be opened for writing (a read-only mount) is unchanged.
      bool opened = false;
      if (auto st = write_synced(resolv_conf_, text, &opened); !st.ok()) return opened ? st : unchanged(std::move(st));
    }
  }
  log::info(kLog, "DNS configured: {} on interface {}", server, interface_name);
  return {};
}

void ResolverDns::revert_now(const std::string& interface_name) const {
  if (mode_ == Mode::Resolved) {
    (void)resolvectl({"revert", interface_name});  // the link may be gone with the tunnel
  } else {
    restore_leftover();
  }
  log::info(kLog, "DNS reverted on interface {}", interface_name);
}

bool ResolverDns::restore_leftover() const {
  if (mode_ != Mode::ResolvConf) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(saved_path(), ec))) return false;
  if (::rename(saved_path().c_str(), resolv_conf_.c_str()) != 0) {
    const int error = errno;
    // A file pinned by a mount gets the kept content back in place (its
    // inode, and so the mount, stays); the copy
    // goes only once that is written, so a stop cut short retries at the next start.
    common::Status restored = common::Error(std::strerror(error));
    if (pinned_by_mount(error)) {
      auto text = read_all(saved_path());
      restored = text.ok() ? write_synced(resolv_conf_, text.value()) : common::Status(std::move(text).error());
      if (restored.ok()) fs::remove(saved_path(), ec);
    }
    if (!restored.ok()) {
      log::warn(kLog, "Failed to restore {} from {}: {}", resolv_conf_.string(), saved_path().string(),
                restored.error().message());
      return false;
    }
  }
  log::info(kLog, "Restored {} kept while the tunnel's DNS was set", resolv_conf_.string());
  return true;
}

boost::asio::awaitable<common::Status> ResolverDns::configure(std::string interface_name,
                                                              std::vector<std::string> servers) {
  auto work = [this, interface_name, servers] { return configure_now(interface_name, servers); };
  if (blocking_ == nullptr) co_return work();
  co_return co_await common::run_blocking(*blocking_, std::move(work));
}

boost::asio::awaitable<common::Status> ResolverDns::revert(std::string interface_name) {
  auto work = [this, interface_name] { revert_now(interface_name); };
  if (blocking_ == nullptr) {
    work();
    co_return common::Status{};
  }
  co_await common::run_blocking(*blocking_, std::move(work));
  co_return common::Status{};
}

}  // namespace qorvane::clientd::adapters::dns
