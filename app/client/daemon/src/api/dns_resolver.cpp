/*
 * Looks up a host name's IPv4 and IPv6 addresses with c-ares, one channel per lookup, all driven
 * on one strand of the given executor. resolve posts to the strand, where start reads the current
 * resolver list, hands a changed list to the servers-changed hook, and begins a Lookup that stays
 * in running_ until the posted end of its finish removes it. Each Lookup watches the library's
 * sockets with stream descriptors and its retry timeouts with a timer, feeding readiness back
 * through ares_process_fd. A lookup ends once both families answer, a short grace after one finds
 * addresses, or at its overall limit; stop ends every running lookup with an error.
 */
#include "api/dns_resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "qorvane/common/log.hpp"
#include "qorvane/platform/socket_mark.hpp"

namespace qorvane::clientd::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "qorvane_clientd::api::dns_resolver";

// The function-local static makes the first call initialise the library once for the process;
// later resolvers reuse it.
void init_library() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// Joins with ", " for log and error text: {A, B} gives "A, B"; an empty list gives an empty
// string.
std::string servers_text(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// One lookup: a channel of its own (its resolvers, its sockets, its
// timeouts), driven by the resolver's strand; destroying the channel ends
// every query and closes every socket at once.
class DnsResolver::Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  // All three timers are bound to the strand, so their handlers run serialised with the socket
  // handlers and the library's callbacks.
  Lookup(asio::strand<asio::any_io_executor> strand, std::weak_ptr<DnsResolver> owner, std::string host,
         std::function<void(Answer)> done)
      : strand_(std::move(strand)), owner_(std::move(owner)), host_(std::move(host)), done_(std::move(done)),
        tick_(strand_), limit_(strand_), grace_(strand_) {}

  ~Lookup() { close_channel(); }

  // On the strand.
  void begin(const std::vector<std::string>& servers, const Options& options) {
    // Captured by the limit handler, keeping the lookup alive until the limit fires or is
    // cancelled.
    const auto self = shared_from_this();
    ares_options opts{};
    const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    opts.sock_state_cb = &Lookup::on_sock_state;
    // The library gets the raw Lookup pointer; close_channel destroys the channel before the
    // Lookup itself goes.
    opts.sock_state_cb_data = this;
    // Values below 1 are raised to 1: a try_timeout of 0 ms becomes 1 ms, and tries of 0 becomes a
    // single try.
    opts.timeout = static_cast<int>(std::max<std::int64_t>(options.try_timeout.count(), 1));
    opts.tries = std::max(options.tries, 1);
    // In c-ares's lookup order "f" searches the hosts file before "b", the DNS servers; without
    // hosts_file only DNS is asked.
    std::string lookups = options.hosts_file ? "fb" : "b";
    opts.lookups = lookups.data();
    if (const int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
      channel_ = nullptr;
      // channel_ is left null so close_channel has nothing to destroy; the error still reaches
      // done through finish.
      finish(common::Error(fmt::format("cannot set up a lookup of {}: {}", host_, ares_strerror(rc))));
      return;
    }
    // Called before the socket connects (the creation callback comes after a
    // TCP socket's connect: its SYN would leave unmarked).
    ares_set_socket_configure_callback(channel_, &Lookup::on_socket, this);
    std::string csv;
    for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
    // Every resolver is first given in one comma list: servers {A, B} give "A,B".
    if (ares_set_servers_ports_csv(channel_, csv.c_str()) != ARES_SUCCESS) {
      // One the library cannot take (an IPv6 address with a zone) leaves the others in use.
      csv.clear();
      // Each server is tried alone to learn which the library accepts; the accepted ones are then
      // set together below.
      for (const auto& s : servers) {
        if (ares_set_servers_ports_csv(channel_, s.c_str()) == ARES_SUCCESS) csv += (csv.empty() ? "" : ",") + s;
      }
      // If none is accepted, or the list of accepted ones is refused, the lookup ends with an
      // error naming every configured resolver.
      if (csv.empty() || ares_set_servers_ports_csv(channel_, csv.c_str()) != ARES_SUCCESS) {
        finish(common::Error(fmt::format("cannot look {} up: none of the resolvers {} is usable", host_,
                                         servers_text(servers))));
        return;
      }
    }
    // The limit covers both families and every retry; when it fires first, the error shows it in
    // seconds, e.g. 2500 ms reads "2.5 s". A cancelled timer returns without effect.
    limit_.expires_after(options.limit);
    limit_.async_wait([self, limit = options.limit](const boost::system::error_code& ec) {
      if (ec) return;
      self->finish(common::Error(fmt::format("no answer for {} within {:.1f} s", self->host_,
                                             std::chrono::duration<double>(limit).count())));
    });
    // A and AAAA as two queries: a family that answers is not held up long
    // by the other (a resolver that drops AAAA queries).
    in_library_ = true;
    for (Family& family : families_) {
      ares_addrinfo_hints hints{};
      hints.ai_family = family.v4 ? AF_INET : AF_INET6;
      hints.ai_socktype = SOCK_STREAM;
      // The resolver's order: the address book spreads and orders what it keeps.
      hints.ai_flags = ARES_AI_NOSORT;
      // The library hands back the Family as its argument, and the Lookup is reached through this
      // back pointer.
      family.lookup = this;
      if (channel_ != nullptr) ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &Lookup::on_answer, &family);
    }
    in_library_ = false;
    if (channel_ == nullptr) return;
    for (auto& [fd, watch] : watches_) arm(fd, watch);
    reschedule();
  }

  // Ends the lookup (once): its answer is told, and the channel goes once no
  // call of the library is under way.
  void finish(Answer answer) {
    // A second finish (limit, grace, stop or conclude arriving late) does nothing, so done is told
    // once.
    if (finished_) return;
    finished_ = true;
    // Cancelling makes each pending timer handler see an error code and return.
    limit_.cancel();
    tick_.cancel();
    grace_.cancel();
    auto done = std::move(done_);
    done_ = nullptr;
    // Neither the answer's takers nor the channel's end run inside a call of the library.
    asio::post(strand_, [self = shared_from_this(), done = std::move(done), answer = std::move(answer)]() mutable {
      self->close_channel();
      if (auto owner = self->owner_.lock()) owner->ended(self);
      if (done) done(std::move(answer));
    });
  }

 private:
  // How long the other family's answer is waited for once one family found addresses.
  static constexpr std::chrono::milliseconds kOtherFamilyGrace{300};

  // One query family: done guards against a second answer, status keeps the library's result code,
  // and found holds that family's addresses without repeats.
  struct Family {
    explicit Family(bool ipv4) : v4(ipv4) {}
    bool v4 = true;
    Lookup* lookup = nullptr;
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<vpn::IpAddress> found;
  };

  // One library socket: want_read and want_write hold what the library last asked for, reading and
  // writing whether a wait of that kind is pending, and closed whether the watch was released.
  struct Watch {
    explicit Watch(const asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    bool closed = false;
  };

  void close_channel() {
    if (channel_ == nullptr) return;
    ares_channel channel = channel_;
    // Answers of cancelled queries come in here; they are no lookup's any more.
    finished_ = true;
    ares_destroy(channel);
    channel_ = nullptr;
    for (auto& [fd, watch] : watches_) release(*watch);
    watches_.clear();
  }

  static void release(Watch& watch) {
    watch.closed = true;
    boost::system::error_code ec;
    // Cancelling ends any pending wait with an error, and closed stops a wait that already
    // completed from calling process.
    watch.descriptor.cancel(ec);
    // The library closes its sockets itself.
    (void)watch.descriptor.release();
  }

  // Returning 0 lets the library go on with the socket; a failure to mark is only logged, so the
  // query is still sent, without the mark.
  static int on_socket(ares_socket_t fd, int type, void* data) {
    (void)type;
    (void)data;
    if (const int err = platform::mark_own_socket(fd); err != 0) {
      log::warn(kLog, "Failed to give a lookup's socket the daemon's own mark: {}", std::strerror(err));
    }
    return 0;
  }

  // Both flags clear means the library is done with fd, so its watch is released and forgotten;
  // otherwise a watch is made on first sight and its wants updated, and a descriptor that cannot
  // be assigned is logged and left unwatched.
  static void on_sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Lookup*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      if (it != self->watches_.end()) {
        release(*it->second);
        self->watches_.erase(it);
      }
      return;
    }
    if (it == self->watches_.end()) {
      auto watch = std::make_shared<Watch>(self->strand_);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        log::warn(kLog, "Failed to watch a lookup's socket: {}", ec.message());
        return;
      }
      it = self->watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->want_read = readable != 0;
    it->second->want_write = writable != 0;
    if (self->in_library_) return;  // armed once the library's call returns
    self->arm(fd, it->second);
  }

  // Runs once per family's query, and also for each query ended when the channel is destroyed.
  // Addresses are copied in the library's order with repeats within the family dropped, and the
  // result is freed before the checks below.
  static void on_answer(void* arg, int status, int timeouts, ares_addrinfo* result) {
    (void)timeouts;
    auto* family = static_cast<Family*>(arg);
    Lookup* self = family->lookup;
    std::vector<vpn::IpAddress> found;
    for (ares_addrinfo_node* node = result != nullptr ? result->nodes : nullptr; node != nullptr; node = node->ai_next) {
      std::optional<vpn::IpAddress> ip;
      if (node->ai_family == AF_INET) {
        vpn::Ipv4Address a;
        std::memcpy(a.octets.data(), &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr, 4);
        ip = vpn::IpAddress(a);
      } else if (node->ai_family == AF_INET6) {
        std::array<std::uint8_t, 16> o{};
        std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr, 16);
        ip = vpn::IpAddress(vpn::Ipv6Address(o));
      }
      if (ip && std::find(found.begin(), found.end(), *ip) == found.end()) found.push_back(*ip);
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    // After finish, or after this family's first answer, a later callback changes nothing.
    if (self->finished_ || family->done) return;
    family->done = true;
    family->status = status;
    family->found = std::move(found);
    self->answered();
  }

  // A family answered: the lookup ends once both have, or a short while
  // after the first that found addresses.
  void answered() {
    // Example: IPv4 answers with two addresses while IPv6 is silent; the grace timer starts, and
    // 300 ms later conclude ends the lookup with those two addresses. A family answering with none
    // starts no grace.
    const bool all = std::all_of(families_.begin(), families_.end(), [](const Family& f) { return f.done; });
    if (all) {
      conclude();
      return;
    }
    const bool some = std::any_of(families_.begin(), families_.end(),
                                  [](const Family& f) { return f.done && !f.found.empty(); });
    if (!some || grace_started_) return;
    grace_started_ = true;
    grace_.expires_after(kOtherFamilyGrace);
    grace_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->conclude();
    });
  }

  // The addresses found (IPv4 first), or the first family's failure.
  void conclude() {
    // IPv4 is first in families_, so its addresses lead the combined list.
    if (finished_) return;
    std::vector<vpn::IpAddress> all;
    for (const Family& f : families_) all.insert(all.end(), f.found.begin(), f.found.end());
    if (!all.empty()) {
      finish(std::move(all));
      return;
    }
    // With no addresses, the first family whose status is neither success nor no-data supplies the
    // error: IPv4 ENODATA and an IPv6 failure give "failed to look X up" with the IPv6 status
    // text. Only when every family answered success or no-data is it "no addresses found".
    int status = ARES_ENOTFOUND;
    for (const Family& f : families_) {
      if (f.done && f.status != ARES_SUCCESS && f.status != ARES_ENODATA) {
        status = f.status;
        break;
      }
    }
    if (std::all_of(families_.begin(), families_.end(), [](const Family& f) {
          return f.done && (f.status == ARES_SUCCESS || f.status == ARES_ENODATA);
        })) {
      finish(common::Error(fmt::format("no addresses found for {}", host_)));
      return;
    }
    finish(common::Error(fmt::format("failed to look {} up: {}", host_, ares_strerror(status))));
  }

  // Waits for what the library wants of `fd`.
  void arm(int fd, const std::shared_ptr<Watch>& watch) {
    // Each wait captures self and the watch, keeping both alive until it completes; the reading
    // and writing flags keep at most one wait of each kind pending per descriptor.
    const auto self = shared_from_this();
    if (watch->want_read && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [self, fd, watch](const boost::system::error_code& ec) {
                                     watch->reading = false;
                                     // The library may have stopped wanting reads, or the watch
                                     // been released, by the time the wait completes; the
                                     // completion is then dropped.
                                     if (ec || watch->closed || !watch->want_read) return;
                                     self->process(fd, ARES_SOCKET_BAD);
                                   });
    }
    if (watch->want_write && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [self, fd, watch](const boost::system::error_code& ec) {
                                     watch->writing = false;
                                     if (ec || watch->closed || !watch->want_write) return;
                                     self->process(ARES_SOCKET_BAD, fd);
                                   });
    }
  }

  void process(ares_socket_t read_fd, ares_socket_t write_fd) {
    if (channel_ == nullptr) return;
    in_library_ = true;
    ares_process_fd(channel_, read_fd, write_fd);
    // A datagram that came while the library read stays readable: read it now.
    if (read_fd != ARES_SOCKET_BAD && channel_ != nullptr && watches_.contains(read_fd)) {
      // At most 16 extra reads, each behind a zero-timeout poll, so one busy socket cannot hold
      // the strand; the loop stops once the socket is not readable or the library has let it go.
      for (int i = 0; i < 16; ++i) {
        pollfd p{read_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0 || !watches_.contains(read_fd)) break;
        ares_process_fd(channel_, read_fd, ARES_SOCKET_BAD);
      }
    }
    in_library_ = false;
    if (channel_ == nullptr) return;
    // Every socket is rearmed after the call, since the library may have changed its wants while
    // in_library_ held arming back.
    for (auto& [fd, watch] : watches_) arm(fd, watch);
    reschedule();
  }

  // The library's next timeout (a try to resend, a lookup to give up).
  void reschedule() {
    if (channel_ == nullptr || finished_) return;
    timeval tv{};
    // A null return means no query waits on a timeout, so the tick is cancelled. Otherwise tv
    // becomes a duration (1 s and 500000 µs wait 1.5 s), and its expiry calls process with no
    // socket so the library handles resends and give-ups.
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      tick_.cancel();
      return;
    }
    tick_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    tick_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  std::weak_ptr<DnsResolver> owner_;
  const std::string host_;
  std::function<void(Answer)> done_;
  asio::steady_timer tick_, limit_, grace_;
  // IPv4 first, IPv6 second: this order sets both the query order and the order of the combined
  // answer.
  std::array<Family, 2> families_{Family{true}, Family{false}};
  bool grace_started_ = false;
  ares_channel channel_ = nullptr;
  std::map<int, std::shared_ptr<Watch>> watches_;
  bool finished_ = false;
  bool in_library_ = false;

  friend class DnsResolver;
};

DnsResolver::DnsResolver(asio::any_io_executor executor, Servers servers, Options options)
    : strand_(asio::make_strand(std::move(executor))), servers_(std::move(servers)), options_(options) {
  init_library();
}

// The resolver must be owned by a shared_ptr, since resolve, start and stop use shared_from_this
// or weak_from_this.
std::shared_ptr<DnsResolver> DnsResolver::create(asio::any_io_executor executor, Servers servers, Options options) {
  return std::shared_ptr<DnsResolver>(new DnsResolver(std::move(executor), std::move(servers), options));
}

DnsResolver::~DnsResolver() = default;

void DnsResolver::set_servers_changed(ServersChanged hook) {
  std::lock_guard lock(mutex_);
  servers_changed_ = std::move(hook);
}

std::size_t DnsResolver::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

// A stopped resolver answers at once on the caller's thread; otherwise the work moves to the
// strand, where start checks again.
void DnsResolver::resolve(std::string host, std::function<void(Answer)> done) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      done(common::Error("the daemon is stopping"));
      return;
    }
  }
  asio::post(strand_, [self = shared_from_this(), host = std::move(host), done = std::move(done)]() mutable {
    self->start(std::move(host), std::move(done));
  });
}

void DnsResolver::start(std::string host, std::function<void(Answer)> done) {
  // Read again for each lookup: the network may have changed them since.
  const std::vector<std::string> servers = servers_ ? servers_() : std::vector<std::string>{};
  if (servers.empty()) {
    done(common::Error(fmt::format("cannot look {} up: no DNS resolvers are configured", host)));
    return;
  }
  ServersChanged hook;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      done(common::Error("the daemon is stopping"));
      return;
    }
    hook = servers_changed_;
  }
  // told_ starts empty, so the first list also reaches the hook, but only later changes are
  // logged.
  if (told_ != servers) {
    // The table lets the queries to the new resolvers through before the first goes out.
    if (hook) hook(servers);
    if (told_) log::info(kLog, "The system's DNS resolvers are now {}", servers_text(servers));
    told_ = servers;
  }
  // The lookup holds only a weak pointer to the resolver, so a running lookup does not keep it
  // alive.
  auto lookup = std::make_shared<Lookup>(strand_, weak_from_this(), std::move(host), std::move(done));
  {
    // Checking stopped_ and inserting under one lock means either this check sees stopped_ and
    // ends the lookup here, or stop's sweep, posted after stopped_ is set, finds it in running_.
    std::lock_guard lock(mutex_);
    if (stopped_) {
      lookup->finish(common::Error("the daemon is stopping"));
      return;
    }
    running_.insert(lookup);
  }
  lookup->begin(servers, options_);
}

void DnsResolver::ended(const std::shared_ptr<Lookup>& lookup) {
  std::lock_guard lock(mutex_);
  running_.erase(lookup);
}

void DnsResolver::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop returns at once; the sweep runs on the strand after work already posted there.
    if (stopped_) return;
    stopped_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    // running_ is copied under the lock and each lookup finished outside it; each finish posts the
    // ended call that later erases it from running_.
    std::set<std::shared_ptr<Lookup>> running;
    {
      std::lock_guard lock(self->mutex_);
      running = self->running_;
    }
    for (const auto& lookup : running) lookup->finish(common::Error("the daemon is stopping"));
  });
}

}  // namespace qorvane::clientd::api
