// Interface alias lookups over the tunnel stand-in's adapters and the machine's interfaces.

#include "qorvane/platform/ip_helper.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "qorvane/platform/wfp_engine.hpp"

namespace qorvane::platform {
namespace {

namespace fs = std::filesystem;

// An interface alias holds at most 256 characters.
constexpr std::size_t kMaxAliasLength = 256;

// A set, non-empty QORVANE_PLATFORM_DIR replaces the default root. The variable is read on every
// call, and the result is <root>/wireguard/adapters.
fs::path adapters_dir() {
  const char* v = std::getenv("QORVANE_PLATFORM_DIR");
  return fs::path(v != nullptr && *v != '\0' ? v : "/var/lib/qorvane-platform") / "wireguard" / "adapters";
}

// An alias that can only name one file of the adapters folder.
bool safe_alias(const std::string& a) {
  if (a.empty() || a == "." || a == "..") return false;
  for (char c : a) {
    // Both separators and every byte below 0x20 are refused, so alias + ".json" stays a single
    // name inside the adapters folder.
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// The LUID a tunnel adapter record holds, if the alias names one.
std::optional<std::uint64_t> tunnel_luid(const std::string& alias, bool& recorded) {
  recorded = false;
  const fs::path path = adapters_dir() / (alias + ".json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Set as soon as the record opens, even if its content is rejected below. The caller then
  // refuses the alias instead of trying a machine interface of the same name.
  recorded = true;
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    const auto& luid = j.at("luid");
    std::uint64_t v = 0;
    if (luid.is_number_unsigned()) {
      v = luid.get<std::uint64_t>();
    } else if (luid.is_string()) {
      // Also as text, decimal or "0x" hexadecimal.
      const std::string text = luid.get<std::string>();
      std::size_t used = 0;
      // Base 0 also takes a leading 0 as octal. Trailing text leaves used short and is rejected:
      // "12ab" stops after 2 of 4 characters. No digits or overflow make stoull throw, which is
      // caught below.
      v = std::stoull(text, &used, 0);
      if (used != text.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // A zero value in the record counts as no LUID.
    if (v == 0) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> machine_luid(const std::string& name) {
  // A name of IF_NAMESIZE bytes or more cannot fit an interface name, and index 0 means no
  // interface has it.
  if (name.size() >= IF_NAMESIZE) return std::nullopt;
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  // The type stays Ethernet unless getifaddrs succeeds and lists this name with IFF_LOOPBACK.
  std::uint16_t type = kIfTypeEthernet;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name != nullptr && name == it->ifa_name && (it->ifa_flags & IFF_LOOPBACK) != 0) {
        type = kIfTypeLoopback;
        break;
      }
    }
    freeifaddrs(list);
  }
  return make_luid(type, index);
}

}  // namespace

std::uint32_t convert_interface_alias_to_luid(std::u16string_view alias, std::uint64_t* luid) {
  // The 256 limit counts UTF-16 code units, before conversion to UTF-8.
  if (luid == nullptr || alias.empty() || alias.size() > kMaxAliasLength) return kErrorInvalidParameter;
  const std::string name = wfp::to_utf8(alias);
  if (!safe_alias(name)) return kErrorInvalidParameter;
  bool recorded = false;
  if (auto v = tunnel_luid(name, recorded)) {
    *luid = *v;
    return kErrorSuccess;
  }
  if (recorded) return kErrorInvalidParameter;  // a damaged adapter record names no interface
  if (auto v = machine_luid(name)) {
    *luid = *v;
    return kErrorSuccess;
  }
  return kErrorInvalidParameter;
}

// The watcher thread holds a raw pointer to this State. InterfaceRemovalWatch's destructor joins
// the thread before state_ is freed, and this destructor closes whichever descriptors were opened.
struct InterfaceRemovalWatch::State {
  fs::path record;
  std::function<void()> removed;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
  }

  void run() {
    for (;;) {
      // Checked after every change of the folder: an atomic replacement of
      // the record (a rename over it) keeps it, a removal or a move away does not.
      std::error_code ec;
      // This also runs before the first poll, so an already missing record calls removed at once.
      // An error from exists (permission, for one) is not taken as removal.
      if (!fs::exists(record, ec) && !ec) {
        removed();
        return;
      }
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // Poll waits without a timeout on inotify and on the stop eventfd. Any poll error other than
      // EINTR ends the thread without calling removed.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      char events[4096];
      // The inotify descriptor is non-blocking, so this drains every queued event and stops at
      // EAGAIN. The events are never inspected; only the record's existence is checked afterwards.
      while (::read(inotify_fd, events, sizeof events) > 0) {
      }
    }
  }
};

std::unique_ptr<InterfaceRemovalWatch> InterfaceRemovalWatch::start(std::string alias, std::function<void()> removed,
                                                                    std::error_code& ec) {
  ec.clear();
  if (!safe_alias(alias)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->record = adapters_dir() / (alias + ".json");
  state->removed = std::move(removed);
  state->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The eventfd is made only after inotify succeeds. On any failure, errno from the last failing
  // call is returned and State's destructor closes what was opened.
  if (state->inotify_fd >= 0) state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->inotify_fd < 0 || state->stop_fd < 0 ||
      ::inotify_add_watch(state->inotify_fd, adapters_dir().c_str(),
                          IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    ec = std::error_code(errno, std::system_category());
    return nullptr;
  }
  State* raw = state.get();
  // The thread starts only after every descriptor and the watch are in place.
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<InterfaceRemovalWatch>(new InterfaceRemovalWatch(std::move(state)));
}

InterfaceRemovalWatch::InterfaceRemovalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterfaceRemovalWatch::~InterfaceRemovalWatch() {
  const std::uint64_t one = 1;
  // Writing 1 to the eventfd wakes run's poll, which then returns. join also waits for a removed
  // callback already running.
  [[maybe_unused]] const ssize_t n = ::write(state_->stop_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace qorvane::platform
