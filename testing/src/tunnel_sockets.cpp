#include "qorvane/testing/tunnel_sockets.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace qorvane::testing {

namespace fs = std::filesystem;

namespace {

// A /run of this mount namespace's own, where the machine has no
// /run/wireguard: a tmpfs on /run holding each entry of the machine's /run
// bound back in its place (links made again), beside an empty wireguard
// folder. Nothing is made on the machine; what is made in the tmpfs (the
// folder, `ip netns` handles where the machine has no /run/netns) goes
// with the namespace.
std::string own_run_folder() {
  const int machine = ::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (machine < 0) return std::string("cannot open /run: ") + std::strerror(errno);
  struct stat run_stat {};
  // Each entry's name and kind, read before the tmpfs hides them.
  std::vector<std::pair<std::string, fs::file_type>> entries;
  std::error_code ec;
  for (fs::directory_iterator it("/run", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    entries.emplace_back(it->path().filename().string(), status.type());
  }
  std::string failed;
  if (ec) {
    failed = "cannot list /run: " + ec.message();
  } else if (::fstat(machine, &run_stat) != 0) {
    failed = std::string("cannot read /run: ") + std::strerror(errno);
  } else {
    const std::string options = "mode=" + [&] {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(run_stat.st_mode & 07777));
      return std::string(mode);
    }();
    if (::mount("qv-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      failed = std::string("cannot mount a /run of this run's own: ") + std::strerror(errno);
    }
  }
  for (const auto& [name, type] : entries) {
    if (!failed.empty()) break;
    // The machine's entry, reached through the descriptor of its /run (now under the tmpfs).
    const std::string from = "/proc/self/fd/" + std::to_string(machine) + "/" + name;
    const std::string to = "/run/" + name;
    if (type == fs::file_type::symlink) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(from, link_ec);
      if (link_ec || ::symlink(target.c_str(), to.c_str()) != 0) failed = "cannot link " + to + " again";
      continue;
    }
    int made = -1;
    if (type == fs::file_type::directory) {
      made = ::mkdir(to.c_str(), 0755);
    } else if (const int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); fd >= 0) {
      made = ::close(fd);
    }
    if (made != 0 || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      failed = "cannot bind " + to + " of the machine: " + std::strerror(errno);
    }
  }
  ::close(machine);
  if (!failed.empty()) return failed;
  if (::mkdir("/run/wireguard", 0755) != 0) return std::string("cannot make /run/wireguard: ") + std::strerror(errno);
  return {};
}

}  // namespace

// wireguard-go keeps its control sockets in /run/wireguard, on the machine:
// this process and what it starts (the daemons, their tunnels, `wg`) get a
// mount namespace of their own where that folder is an empty one of theirs,
// so that no socket is left behind and two runs at once never see each
// other's tunnels (the daemon's tunnel has one name). Made once, from the
// main thread before the tests start anything. Where the machine has the
// folder, a tmpfs goes on it; where it has none, the namespace gets a /run
// of its own (own_run_folder): nothing is made on the machine.
std::string isolate_tunnel_sockets() {
  static const std::string outcome = [] {
    const char* folder = "/run/wireguard";
    struct stat existing {};
    const bool present = ::stat(folder, &existing) == 0 && S_ISDIR(existing.st_mode);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    if (!present) return own_run_folder();
    if (::mount("tunnels", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return std::string("cannot mount a folder of this run's own on ") + folder + ": " + std::strerror(errno);
    }
    return std::string();
  }();
  return outcome;
}

}  // namespace qorvane::testing
