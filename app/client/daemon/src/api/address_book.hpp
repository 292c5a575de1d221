#pragma once
// The addresses of each gateway host name that proved themselves: a TLS
// handshake with the address verified the gateway's name. They are kept in a
// file beside settings.json. The daemon's own lookups pass the kill switch's
// table (their queries carry its mark), yet a resolver may be silent or slow:
// connections try the kept addresses at once as a quick first try (TLS still
// checks the host name) while the name is looked up beside them, and the
// kill switch lets them through, with the latest answer of a lookup (offered,
// never kept until a handshake proves it). What a resolver answers is a
// claim: a lookup's answer alone never replaces what is kept.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::clientd::api {

// One lookup of a host name, under way on the daemon's event loop.
class PendingLookup {
 public:
  using Answer = common::Result<std::vector<vpn::IpAddress>>;
  explicit PendingLookup(std::uint64_t serial = 0) : serial_(serial) {}
  // The answer once the lookup has ended.
  std::optional<Answer> answer() const;
  // Lookups started later have larger numbers.
  std::uint64_t serial() const { return serial_; }
  // Runs `fn` with the answer once the lookup has ended: at once when it
  // has, else where the lookup ends (the resolver's executor, or the stop's caller).
  void on_done(std::function<void(const Answer&)> fn);
  // Ends the lookup with `answer` (once; later calls are ignored).
  void finish(Answer answer);

 private:
  const std::uint64_t serial_;
  mutable std::mutex mutex_;
  std::optional<Answer> answer_;
  std::vector<std::function<void(const Answer&)>> waiting_;
};

class GatewayAddressBook {
 public:
  // At most this many host names, each with at most kMaxAddresses addresses:
  // a host beyond them forgets the one kept longest ago that is not pinned
  // (the configured gateway's names are, so that the names of chosen
  // servers, which any local user can ask for, never push them out).
  static constexpr std::size_t kMaxHosts = 32;
  // Counted over what the kill switch's bypass can carry: IPv4 addresses
  // first, then IPv6 ones.
  static constexpr std::size_t kMaxAddresses = 16;
  // A larger file is not read.
  static constexpr std::size_t kMaxFileSize = 64 * 1024;
  // At most this many names have an offer (only the configured gateway's
  // names are offered in practice); a further one forgets the oldest offer.
  static constexpr std::size_t kMaxOffered = 8;
  // Lookups running at once (one per host name); a lookup of a further name
  // fails at once.
  static constexpr std::size_t kMaxLookups = 8;
  // How long a running lookup of a name is joined by later ones.
  static constexpr std::chrono::milliseconds kJoinWithin{1000};
  // How long a connect waits for a lookup of a name it knows nothing of, by default.
  static constexpr std::chrono::milliseconds kLookupLimit{10000};

  // Starts a lookup of `host` for `port` without blocking; `done` is called
  // once with every address in the resolver's order, or its error (from any
  // thread; a lookup bounds its own time).
  using Lookup = std::function<void(const std::string& host, std::uint16_t port,
                                    std::function<void(PendingLookup::Answer)> done)>;

  // Reads `path`. A file that is missing starts empty; one that cannot be
  // read or does not hold a valid record is logged at warn and ignored (and
  // replaced by the next address a handshake proves). `lookup` serves
  // look_up (none: every lookup fails); `cancel` ends every lookup `lookup`
  // has under way, at the stop.
  explicit GatewayAddressBook(std::filesystem::path path, std::vector<std::string> pinned = {}, Lookup lookup = {},
                              std::function<void()> cancel = {});
  GatewayAddressBook(const GatewayAddressBook&) = delete;
  GatewayAddressBook& operator=(const GatewayAddressBook&) = delete;

  // The addresses kept for `host` (empty: none), IPv4 first.
  std::vector<vpn::IpAddress> kept(const std::string& host) const;

  // The addresses a connection to `host` tries at once and the kill switch
  // lets through: the kept ones, else the offered ones; IPv4 first, at most
  // kMaxAddresses.
  std::vector<vpn::IpAddress> candidates(const std::string& host) const;

  // A TLS handshake with `address` verified `host`: it is kept first, before
  // those kept earlier (IPv4 first, at most kMaxAddresses), and what was
  // offered for `host` is dropped (told to the observer). A change is
  // written to the file at once (a failed write is logged; the address is
  // kept in memory all the same) and then told to the observer. Blocking:
  // callers on an event loop run it on a blocking pool.
  void verified(const std::string& host, const vpn::IpAddress& address);

  // Keeps exactly `addresses` for `host` (repeats dropped, IPv4 first, at
  // most kMaxAddresses); written and told as `verified` is.
  void record(const std::string& host, const std::vector<vpn::IpAddress>& addresses);

  // The answer of a lookup of `host` (a connection's, a start's, a change
  // of the kill switch's): it replaces what was offered for `host` before (an answer without
  // addresses, or without IPv4 ones where IPv4 ones were offered, changes
  // nothing), is tried and let through, and is written to the file, so that
  // a start under the table the daemon left (or the early-boot one) still
  // reaches the gateway. It lasts until an address of `host` is proved
  // (verified), a handshake disproves one of its addresses (disproved), or
  // a later lookup's answer replaces it. `serial`: the lookup's
  // (PendingLookup::serial; 0: none); the answer of a lookup started before
  // the one whose answer is offered is ignored. Ignored while `host` has a kept
  // address, and after stop(). IPv4 first, at most kMaxAddresses spread
  // over the answer's order (spread()). Told to the observer when it changes
  // what is offered.
  void offer(const std::string& host, const std::vector<vpn::IpAddress>& addresses, std::uint64_t serial = 0);

  // A TLS handshake at `address` did not verify `host` (another host's or an
  // untrusted certificate: a captive portal, a hijacking network): the
  // address leaves what is offered for `host` at once (written and told as
  // verified is). A kept address is never dropped here, and a plain network
  // failure is no disproof.
  void disproved(const std::string& host, const vpn::IpAddress& address);

  // What is offered for `host` (empty: nothing).
  std::vector<vpn::IpAddress> offered(const std::string& host) const;

  // The daemon stops: every lookup running ends at once with an error and
  // later ones fail at once. What is offered stays (it is in the file and in
  // the table left in force, for the next start).
  void stop();

  // How long a connect waits for a lookup of a name with no candidates.
  void set_lookup_limit(std::chrono::milliseconds limit) { lookup_limit_ = limit; }
  std::chrono::milliseconds lookup_limit() const { return lookup_limit_; }

  // Called after every change, outside the book's lock.
  void set_observer(std::function<void()> observer);

  // A lookup of `host` for `port`; while one of `host` begun less than
  // kJoinWithin ago runs, that one (an older one may be stuck on a resolver
  // that has since come back: it goes on alone, bounded by its resolver).
  // Its answer is not kept.
  std::shared_ptr<PendingLookup> look_up(const std::string& host, std::uint16_t port);

  // `addresses` with repeats dropped, IPv4 ones first (each family in its
  // order), at most kMaxAddresses.
  static std::vector<vpn::IpAddress> ipv4_first(const std::vector<vpn::IpAddress>& addresses);
  // As ipv4_first, but past kMaxAddresses of a family the ones taken are
  // spread evenly over that family's order, its first and last included: a
  // good address behind many dead ones in a resolver's order is not lost.
  static std::vector<vpn::IpAddress> spread(const std::vector<vpn::IpAddress>& addresses);

  const std::filesystem::path& path() const { return path_; }

  // The file's text for the proved addresses (`hosts`, oldest first) and the
  // offered ones, and a file's text back (a file without offers, as earlier
  // versions wrote, reads with none).
  using Entries = std::vector<std::pair<std::string, std::vector<vpn::IpAddress>>>;
  struct Content {
    Entries hosts;
    Entries offered;
  };
  static std::string to_json(const Content& content);
  static common::Result<Content> from_json(std::string_view text);

 private:
  // Lookups may end after the book: they hold this, not the book.
  struct Lookups {
    std::mutex mutex;
    Lookup lookup;
    std::function<void()> cancel;
    struct Running {
      std::shared_ptr<PendingLookup> pending;
      std::chrono::steady_clock::time_point began;
    };
    std::map<std::string, Running> running;  // guarded by mutex
    // Every lookup under way, those no longer joined included.
    std::vector<std::shared_ptr<PendingLookup>> live;  // guarded by mutex
    std::uint64_t serial = 0;                // guarded by mutex
    bool stopped = false;                    // guarded by mutex
  };

  // Keeps `addresses` for `host`, followed by those kept before when `before_kept`.
  void keep(const std::string& host, std::vector<vpn::IpAddress> addresses, bool before_kept);
  // Writes what is kept and offered to the file; with mutex_ held, so that two
  // changes never reach the file out of order.
  void write_locked(const std::string& host);

  const std::filesystem::path path_;
  const std::vector<std::string> pinned_;
  const std::shared_ptr<Lookups> lookups_;
  std::atomic<std::chrono::milliseconds> lookup_limit_{kLookupLimit};
  mutable std::mutex mutex_;
  Entries hosts_;                    // guarded by mutex_; oldest first
  Entries offered_;                  // guarded by mutex_; oldest first
  std::map<std::string, std::uint64_t> offered_by_;  // guarded by mutex_: the serial of each offer's lookup
  std::function<void()> observer_;  // guarded by mutex_
  bool stopped_ = false;             // guarded by mutex_
};

// The answer of `lookup` (of `host`) once it ends, waiting on the calling
// coroutine's executor at most `limit`; past it, an error naming `host`.
boost::asio::awaitable<PendingLookup::Answer> answer_within(std::shared_ptr<PendingLookup> lookup, std::string host,
                                                            std::chrono::milliseconds limit);

// `book`'s verified(host, address) on `blocking` (none: in place); no book: nothing.
void keep_verified(std::shared_ptr<GatewayAddressBook> book, boost::asio::thread_pool* blocking, std::string host,
                   vpn::IpAddress address);
// `book`'s offer(host, addresses, serial) on `blocking` (none: in place); no book: nothing.
void offer_answer(std::weak_ptr<GatewayAddressBook> book, boost::asio::thread_pool* blocking, std::string host,
                  std::vector<vpn::IpAddress> addresses, std::uint64_t serial);
// `book`'s disproved(host, address) on `blocking` (none: in place); no book: nothing.
void drop_disproved(std::shared_ptr<GatewayAddressBook> book, boost::asio::thread_pool* blocking, std::string host,
                    vpn::IpAddress address);

}  // namespace qorvane::clientd::api
