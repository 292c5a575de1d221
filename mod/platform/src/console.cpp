#include "qorvane/platform/console.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>

namespace qorvane::platform {

bool enable_virtual_terminal_processing() noexcept { return true; }

namespace {

constexpr int kMaxListeners = 16;

// Registration state. The signal handler reads only the atomics below; the
// rest is guarded by g_mutex.
std::mutex g_mutex;
int g_registered = 0;
// Ctrl+C, and the service stop: on this platform a service manager stops a
// service with SIGTERM, which the programs take as they take Ctrl+C.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
struct sigaction g_previous[std::size(kStopSignals)] {};
// The earlier disposition of `sig`, read by the handler.
const struct sigaction& previous_of(int sig) { return g_previous[sig == SIGINT ? 0 : 1]; }
int g_read_fds[kMaxListeners];
int g_write_fds[kMaxListeners];

// Per slot: the write end of the listener's pipe plus one, 0 while the slot is free.
std::atomic<int> g_slots[kMaxListeners];
// Number of handler runs in progress; a release waits for it before closing a pipe.
std::atomic<int> g_in_handler{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

void restore_previous() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

extern "C" void on_stop_signal(int sig) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  bool woke = false;
  for (auto& slot : g_slots) {
    const int v = slot.load();
    if (v != 0) {
      const char byte = 1;
      // A full pipe already holds a pending wake-up; nothing more to do.
      [[maybe_unused]] const ssize_t n = ::write(v - 1, &byte, 1);
      woke = true;
    }
  }
  g_in_handler.fetch_sub(1);
  if (!woke) {
    // The last listener is being released: behave as the earlier disposition
    // would. The signal is blocked while this handler runs, so the raised
    // signal is taken as soon as the handler returns.
    ::sigaction(sig, &previous_of(sig), nullptr);
    ::raise(sig);
  }
  errno = saved_errno;
}

}  // namespace

std::optional<CtrlCListener> CtrlCListener::register_listener(std::error_code& ec) noexcept {
  ec.clear();
  std::lock_guard lock(g_mutex);
  int slot = -1;
  for (int i = 0; i < kMaxListeners; ++i) {
    if (g_slots[i].load() == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ec = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  g_read_fds[slot] = fds[0];
  g_write_fds[slot] = fds[1];
  g_slots[slot].store(fds[1] + 1);
  if (g_registered == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (::sigaction(kStopSignals[i], &sa, &g_previous[i]) != 0) {
        ec = std::error_code(errno, std::system_category());
        for (std::size_t j = 0; j < i; ++j) ::sigaction(kStopSignals[j], &g_previous[j], nullptr);
        g_slots[slot].store(0);
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
      }
    }
  }
  ++g_registered;
  return CtrlCListener(slot, fds[0]);
}

CtrlCListener::CtrlCListener(CtrlCListener&& other) noexcept : slot_(other.slot_), read_fd_(other.read_fd_) {
  other.slot_ = -1;
  other.read_fd_ = -1;
}

CtrlCListener& CtrlCListener::operator=(CtrlCListener&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    read_fd_ = other.read_fd_;
    other.slot_ = -1;
    other.read_fd_ = -1;
  }
  return *this;
}

CtrlCListener::~CtrlCListener() { release(); }

void CtrlCListener::release() noexcept {
  if (slot_ < 0) return;
  std::lock_guard lock(g_mutex);
  g_slots[slot_].store(0);
  // A handler that already picked up the write end may still be writing to it.
  while (g_in_handler.load() != 0) ::sched_yield();
  ::close(g_write_fds[slot_]);
  ::close(g_read_fds[slot_]);
  g_read_fds[slot_] = -1;
  g_write_fds[slot_] = -1;
  if (--g_registered == 0) restore_previous();
  slot_ = -1;
  read_fd_ = -1;
}

bool CtrlCListener::consume() noexcept {
  if (read_fd_ < 0) return false;
  bool any = false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace qorvane::platform
