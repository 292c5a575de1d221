/*
 * Keeps, per gateway host name, the addresses proved by a verified handshake (the kept "hosts")
 * and the addresses a resolver lookup offered but no handshake has proved yet (the "offered"),
 * persisted as one JSON file that is read once at construction and rewritten atomically after each
 * change. A proved address wins over an offer: keeping one drops the name's offer, and an offer
 * for a name with kept addresses is refused. Lookups are joined per host through the shared
 * `Lookups` record, and each yields a `PendingLookup` that hands its single answer to every
 * listener. The free functions at the end run book updates on a thread pool, and the observer is
 * called outside the lock after each change.
 */
#include "api/address_book.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qorvane/client_common/atomic_file.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::api {

namespace {

constexpr std::string_view kLog = "qorvane_clientd::api::address_book";
constexpr std::size_t kMaxHostLength = 253;

// Joins the addresses as "a, b, c" for log lines; an empty list gives an empty string.
std::string addresses_text(const std::vector<vpn::IpAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a.to_string();
  return out;
}

// Linear search by exact name; the returned pointer points into `entries` and stays valid only
// until that vector changes, so callers use it under `mutex_`.
const std::vector<vpn::IpAddress>* entry_of(const GatewayAddressBook::Entries& entries, const std::string& host) {
  for (const auto& [name, addresses] : entries) {
    if (name == host) return &addresses;
  }
  return nullptr;
}

}  // namespace

std::optional<PendingLookup::Answer> PendingLookup::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

// With an answer already set, `fn` runs at once on the calling thread with a copy, outside the
// lock; otherwise it is queued and run by `finish`.
void PendingLookup::on_done(std::function<void(const Answer&)> fn) {
  std::unique_lock lock(mutex_);
  if (!answer_) {
    waiting_.push_back(std::move(fn));
    return;
  }
  const Answer answer = *answer_;
  lock.unlock();
  fn(answer);
}

// Only the first answer counts: later calls return without effect. The listeners run after the
// lock is released, so they may call `answer` or `on_done` on this same lookup without
// deadlocking.
void PendingLookup::finish(Answer answer) {
  std::vector<std::function<void(const Answer&)>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = answer;
    waiting.swap(waiting_);
  }
  for (auto& fn : waiting) fn(answer);
}

// Removes duplicates and orders all IPv4 addresses before all IPv6 ones, each family keeping its
// input order, then truncates at `kMaxAddresses`; an address proved first therefore stays first
// within its family.
std::vector<vpn::IpAddress> GatewayAddressBook::ipv4_first(const std::vector<vpn::IpAddress>& addresses) {
  std::vector<vpn::IpAddress> out;
  for (const bool v4 : {true, false}) {
    for (const auto& a : addresses) {
      if (out.size() == kMaxAddresses) return out;
      if (a.is_v4() == v4 && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

// Like `ipv4_first`, but a family too large for the room left is sampled evenly, always including
// its first and last member. With 10 distinct IPv4 addresses and room 4, the indices are i*9/3 for
// i = 0..3, that is 0, 3, 6 and 9.
std::vector<vpn::IpAddress> GatewayAddressBook::spread(const std::vector<vpn::IpAddress>& addresses) {
  std::vector<vpn::IpAddress> out;
  for (const bool v4 : {true, false}) {
    std::vector<vpn::IpAddress> family;
    for (const auto& a : addresses) {
      if (a.is_v4() == v4 && std::find(family.begin(), family.end(), a) == family.end()) family.push_back(a);
    }
    // IPv4 is placed first, so IPv6 addresses only get the room IPv4 left over.
    const std::size_t room = kMaxAddresses - out.size();
    if (family.size() <= room) {
      out.insert(out.end(), family.begin(), family.end());
    } else if (room == 1) {
      out.push_back(family.front());
    } else {
      for (std::size_t i = 0; i < room; ++i) out.push_back(family[i * (family.size() - 1) / (room - 1)]);
    }
    if (out.size() == kMaxAddresses) break;
  }
  return out;
}

namespace {

// `ordered_json` keeps "host" ahead of "addresses" in the written file.
nlohmann::ordered_json entries_json(const GatewayAddressBook::Entries& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [host, addresses] : entries) {
    nlohmann::ordered_json texts = nlohmann::ordered_json::array();
    for (const auto& a : addresses) texts.push_back(a.to_string());
    list.push_back(nlohmann::ordered_json{{"host", host}, {"addresses", std::move(texts)}});
  }
  return list;
}

// Any bad entry rejects the whole list rather than being skipped; address lists are normalised by
// `ipv4_first`, and a name that appears twice is an error.
common::Result<GatewayAddressBook::Entries> entries_from_json(const nlohmann::json& list, std::size_t most) {
  if (list.size() > most) return common::Error("too many hosts");
  GatewayAddressBook::Entries out;
  for (const auto& entry : list) {
    if (!entry.is_object() || !entry.contains("host") || !entry["host"].is_string() || !entry.contains("addresses") ||
        !entry["addresses"].is_array()) {
      return common::Error("an entry without \"host\" and \"addresses\"");
    }
    const std::string host = entry["host"].get<std::string>();
    // 253 is the longest textual length of a DNS name.
    if (host.empty() || host.size() > kMaxHostLength) return common::Error("a host name of a bad length");
    if (entry["addresses"].empty() || entry["addresses"].size() > GatewayAddressBook::kMaxAddresses) {
      return common::Error(fmt::format("a bad number of addresses for {}", host));
    }
    std::vector<vpn::IpAddress> addresses;
    for (const auto& a : entry["addresses"]) {
      std::optional<vpn::IpAddress> ip = a.is_string() ? vpn::IpAddress::parse(a.get<std::string>()) : std::nullopt;
      if (!ip) return common::Error(fmt::format("an address of {} that is not an IP address", host));
      addresses.push_back(*ip);
    }
    auto same = [&](const auto& e) { return e.first == host; };
    if (std::find_if(out.begin(), out.end(), same) != out.end()) return common::Error(fmt::format("{} twice", host));
    out.emplace_back(host, GatewayAddressBook::ipv4_first(addresses));
  }
  return out;
}

}  // namespace

// "offered" is omitted when there are no offers; the output is indented by two and ends with a
// newline.
std::string GatewayAddressBook::to_json(const Content& content) {
  nlohmann::ordered_json doc{{"hosts", entries_json(content.hosts)}};
  if (!content.offered.empty()) doc["offered"] = entries_json(content.offered);
  return doc.dump(2) + "\n";
}

common::Result<GatewayAddressBook::Content> GatewayAddressBook::from_json(std::string_view text) {
  // Parsing with exceptions disabled gives a discarded value instead of throwing on malformed
  // text.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return common::Error("not JSON");
  if (!doc.is_object() || !doc.contains("hosts") || !doc["hosts"].is_array()) return common::Error("no \"hosts\" list");
  auto hosts = entries_from_json(doc["hosts"], kMaxHosts);
  if (!hosts.ok()) return std::move(hosts).error();
  Content out{std::move(hosts).value(), {}};
  if (!doc.contains("offered")) return out;
  if (!doc["offered"].is_array()) return common::Error("an \"offered\" that is not a list");
  auto offered = entries_from_json(doc["offered"], kMaxOffered);
  if (!offered.ok()) return std::move(offered).error().context("offered");
  // A proved address ends what was offered for its name.
  for (auto& entry : offered.value()) {
    if (entry_of(out.hosts, entry.first) == nullptr) out.offered.push_back(std::move(entry));
  }
  return out;
}

// Every load failure leaves the book empty and is only logged; a missing file is the normal first
// run and logs nothing. The size check comes before the read so an oversized file is never read
// into memory.
GatewayAddressBook::GatewayAddressBook(std::filesystem::path path, std::vector<std::string> pinned, Lookup lookup,
                                       std::function<void()> cancel)
    : path_(std::move(path)), pinned_(std::move(pinned)), lookups_(std::make_shared<Lookups>()) {
  lookups_->lookup = std::move(lookup);
  lookups_->cancel = std::move(cancel);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log::warn(kLog, "Ignoring the kept gateway addresses in {}: {}", path_.string(), ec.message());
    }
    return;
  }
  if (size > kMaxFileSize) {
    log::warn(kLog, "Ignoring the kept gateway addresses in {}: the file is larger than {} bytes", path_.string(),
              kMaxFileSize);
    return;
  }
  auto text = client_common::read_utf8_file(path_);
  if (!text.ok()) {
    log::warn(kLog, "Ignoring the kept gateway addresses in {}: {}", path_.string(), text.error().message());
    return;
  }
  // A successful read that yields no text also leaves the book empty.
  if (!text.value()) return;
  auto content = from_json(*text.value());
  if (!content.ok()) {
    log::warn(kLog, "Ignoring the kept gateway addresses in {}: {}", path_.string(), content.error().chain_text());
    return;
  }
  hosts_ = std::move(content.value().hosts);
  offered_ = std::move(content.value().offered);
  for (const auto& [host, addresses] : offered_) {
    log::info(kLog, "Gateway host {}: trying {} (offered by an earlier lookup, not proved yet)", host,
              addresses_text(addresses));
  }
}

std::vector<vpn::IpAddress> GatewayAddressBook::kept(const std::string& host) const {
  std::lock_guard lock(mutex_);
  const auto* addresses = entry_of(hosts_, host);
  return addresses ? *addresses : std::vector<vpn::IpAddress>{};
}

std::vector<vpn::IpAddress> GatewayAddressBook::candidates(const std::string& host) const {
  std::lock_guard lock(mutex_);
  // Once an address of the name proved itself, what a resolver claimed is not let through.
  if (const auto* kept = entry_of(hosts_, host)) return *kept;
  if (const auto* offered = entry_of(offered_, host)) return *offered;
  return {};
}

void GatewayAddressBook::verified(const std::string& host, const vpn::IpAddress& address) {
  keep(host, {address}, true);
}

void GatewayAddressBook::record(const std::string& host, const std::vector<vpn::IpAddress>& addresses) {
  keep(host, addresses, false);
}

// For a verified address (`before_kept`), the new address is placed ahead of the name's earlier
// kept ones, so it becomes the first try; `record` replaces the list instead. A changed entry
// moves to the back, so the front holds the least recently changed names, and over `kMaxHosts` the
// first unpinned name is evicted, or the front one when every name is pinned.
void GatewayAddressBook::keep(const std::string& host, std::vector<vpn::IpAddress> addresses, bool before_kept) {
  // An empty list or a bad name changes nothing and writes nothing.
  if (addresses.empty() || host.empty() || host.size() > kMaxHostLength) return;
  std::function<void()> observer;
  std::vector<vpn::IpAddress> unique;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // A proved address ends what was offered for the name.
    const bool dropped = std::erase_if(offered_, [&](const auto& e) { return e.first == host; }) > 0;
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& e) { return e.first == host; });
    if (before_kept && it != hosts_.end()) addresses.insert(addresses.end(), it->second.begin(), it->second.end());
    unique = ipv4_first(addresses);
    // Comparing the normalised list means re-verifying an address that is already first leaves the
    // file unwritten.
    changed = it == hosts_.end() || it->second != unique;
    // The serial goes with the offer, so a later lookup of any serial may offer for this name
    // again.
    if (dropped) offered_by_.erase(host);
    if (changed) {
      if (it != hosts_.end()) hosts_.erase(it);
      hosts_.emplace_back(host, unique);
      if (hosts_.size() > kMaxHosts) {
        auto unpinned = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& e) {
          return std::find(pinned_.begin(), pinned_.end(), e.first) == pinned_.end();
        });
        hosts_.erase(unpinned != hosts_.end() ? unpinned : hosts_.begin());
      }
    }
    // The file is rewritten even when only an offer was dropped, so the dropped offer is not
    // loaded again on the next start.
    if (changed || dropped) {
      write_locked(host);
      observer = observer_;
    }
  }
  if (changed) {
    log::info(kLog, "Gateway host {}: kept {} (proved by a verified handshake) as a first try behind a silent resolver",
              host, addresses_text(unique));
  }
  if (observer) observer();
}

// The caller holds `mutex_`. A failed write is only logged, and the in-memory state stays as
// changed.
void GatewayAddressBook::write_locked(const std::string& host) {
  if (auto failed = client_common::replace_file_atomically(path_, to_json(Content{hosts_, offered_}),
                                                            platform::FileAccess::Ordinary)) {
    log::warn(kLog, "Failed to keep the addresses of {} in {}: {}", host, path_.string(), failed->code.message());
  }
}

// A `serial` of 0 skips the ordering check. Otherwise, after an offer from serial 5, an answer
// from serial 3 is ignored, while 5 or anything higher is taken.
void GatewayAddressBook::offer(const std::string& host, const std::vector<vpn::IpAddress>& addresses,
                               std::uint64_t serial) {
  if (host.empty() || host.size() > kMaxHostLength) return;
  const std::vector<vpn::IpAddress> all = spread(addresses);
  // Checked before taking the lock, so an empty answer neither records its serial nor removes the
  // earlier offer.
  if (all.empty()) return;  // an answer without addresses keeps what was offered
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    // After `stop`, and for any name with kept addresses, offers are refused.
    if (stopped_ || entry_of(hosts_, host) != nullptr) return;
    // A lookup that began before the one whose answer is offered answers for an older network.
    if (serial != 0) {
      if (auto by = offered_by_.find(host); by != offered_by_.end() && serial < by->second) return;
      offered_by_[host] = serial;
    }
    const std::vector<vpn::IpAddress>* before = entry_of(offered_, host);
    if (before && *before == all) return;
    // The bypass carries IPv4 only: an answer without IPv4 addresses (a lost A reply) passes nothing.
    const auto v4 = [](const vpn::IpAddress& a) { return a.is_v4(); };
    // An earlier offer with IPv4 addresses survives a new answer that has none.
    if (before && std::any_of(before->begin(), before->end(), v4) && std::none_of(all.begin(), all.end(), v4)) return;
    std::erase_if(offered_, [&](const auto& e) { return e.first == host; });
    // Bounded as the kept hosts are: the oldest offer goes first.
    if (offered_.size() >= kMaxOffered) {
      offered_by_.erase(offered_.front().first);
      offered_.erase(offered_.begin());
    }
    offered_.emplace_back(host, all);
    write_locked(host);
    observer = observer_;
  }
  log::info(kLog, "Gateway host {} looked up: {}; tried and let through until a handshake proves or disproves it",
            host, addresses_text(all));
  if (observer) observer();
}

// Only offers are affected; kept addresses are never removed by a failed handshake. An offer left
// with no addresses loses its entry and its serial.
void GatewayAddressBook::disproved(const std::string& host, const vpn::IpAddress& address) {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(offered_.begin(), offered_.end(), [&](const auto& e) { return e.first == host; });
    // An address that was not offered for the name changes nothing and writes nothing.
    if (it == offered_.end() || std::erase(it->second, address) == 0) return;
    if (it->second.empty()) {
      offered_.erase(it);
      offered_by_.erase(host);
    }
    write_locked(host);
    observer = observer_;
  }
  log::warn(kLog, "Gateway host {}: {} did not verify the name in a TLS handshake; it is no longer tried or let through",
            host, address.to_string());
  if (observer) observer();
}

std::vector<vpn::IpAddress> GatewayAddressBook::offered(const std::string& host) const {
  std::lock_guard lock(mutex_);
  const auto* addresses = entry_of(offered_, host);
  return addresses ? *addresses : std::vector<vpn::IpAddress>{};
}

// Every live lookup is finished with an error before `cancel` runs, so a late resolver answer
// meets an already finished `PendingLookup` and is ignored. Clearing `running` and setting
// `stopped` makes later `look_up` calls fail at once, and `stopped_` makes later `offer` calls
// return without effect.
void GatewayAddressBook::stop() {
  std::vector<std::shared_ptr<PendingLookup>> running;
  std::function<void()> cancel;
  {
    std::lock_guard lock(lookups_->mutex);
    lookups_->stopped = true;
    running.swap(lookups_->live);
    lookups_->running.clear();
    cancel = lookups_->cancel;
  }
  for (auto& pending : running) pending->finish(common::Error("the daemon is stopping"));
  // Their queries and sockets end too; nothing here waits for them.
  if (cancel) cancel();
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void GatewayAddressBook::set_observer(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// A lookup of the same host begun less than `kJoinWithin` ago is shared instead of started again.
// Each new `PendingLookup` takes the next serial, including those that fail at once, so the
// serials still follow the order lookups began in. The `kMaxLookups` limit counts distinct hosts:
// a stale entry for this host is replaced without counting against it.
std::shared_ptr<PendingLookup> GatewayAddressBook::look_up(const std::string& host, std::uint16_t port) {
  std::shared_ptr<PendingLookup> pending;
  Lookup lookup;
  {
    std::lock_guard lock(lookups_->mutex);
    const auto now = std::chrono::steady_clock::now();
    auto it = lookups_->running.find(host);
    if (it != lookups_->running.end() && now - it->second.began < kJoinWithin) return it->second.pending;
    pending = std::make_shared<PendingLookup>(++lookups_->serial);
    if (lookups_->stopped) {
      pending->finish(common::Error("the daemon is stopping"));
      return pending;
    }
    if (!lookups_->lookup) {
      pending->finish(common::Error("no resolver"));
      return pending;
    }
    if (it == lookups_->running.end() && lookups_->running.size() >= kMaxLookups) {
      pending->finish(common::Error("too many lookups at once"));
      return pending;
    }
    lookups_->running[host] = Lookups::Running{pending, now};
    lookups_->live.push_back(pending);
    lookup = lookups_->lookup;
  }
  // The name's entry goes once its lookup ends (only while it is still the name's).
  std::weak_ptr<Lookups> lookups = lookups_;
  auto done = [lookups, host, pending](PendingLookup::Answer answer) {
    if (auto shared = lookups.lock()) {
      std::lock_guard lock(shared->mutex);
      std::erase(shared->live, pending);
      // A newer lookup of the same name may have replaced this entry; only its own entry is
      // removed.
      if (auto it = shared->running.find(host); it != shared->running.end() && it->second.pending == pending) {
        shared->running.erase(it);
      }
    }
    pending->finish(std::move(answer));
  };
  // Called outside the lock, so a resolver that answers synchronously can re-enter `done` without
  // deadlocking.
  lookup(host, port, std::move(done));
  return pending;
}

// Polls the answer every 10 ms rather than registering a listener. On timeout it returns an error
// such as "no answer for example.org within 2.5 s", while the lookup itself keeps running and may
// still answer later callers.
boost::asio::awaitable<PendingLookup::Answer> answer_within(std::shared_ptr<PendingLookup> lookup, std::string host,
                                                            std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto answer = lookup->answer()) co_return *answer;
    if (std::chrono::steady_clock::now() >= until) break;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return common::Error(fmt::format("no answer for {} within {:.1f} s", host,
                                      std::chrono::duration<double>(limit).count()));
}

namespace {

// `fn` on `blocking`, or in place without one.
void run_on_pool(boost::asio::thread_pool* blocking, std::function<void()> fn) {
  if (blocking == nullptr) {
    fn();
    return;
  }
  boost::asio::post(*blocking, std::move(fn));
}

}  // namespace

// The lambda holds a strong reference, so the book lives until the verified address is kept. A
// null `blocking` runs the update at once on the calling thread.
void keep_verified(std::shared_ptr<GatewayAddressBook> book, boost::asio::thread_pool* blocking, std::string host,
                   vpn::IpAddress address) {
  if (!book) return;
  run_on_pool(blocking, [book = std::move(book), host = std::move(host), address] { book->verified(host, address); });
}

// Only a weak reference is held: if the book is destroyed before the pool runs the task, the offer
// is dropped. The early check avoids posting when it is already gone.
void offer_answer(std::weak_ptr<GatewayAddressBook> book, boost::asio::thread_pool* blocking, std::string host,
                  std::vector<vpn::IpAddress> addresses, std::uint64_t serial) {
  if (book.expired()) return;
  run_on_pool(blocking, [book = std::move(book), host = std::move(host), addresses = std::move(addresses), serial] {
    if (auto shared = book.lock()) shared->offer(host, addresses, serial);
  });
}

// Like `keep_verified`, the strong reference keeps the book alive until the address is removed
// from the name's offer.
void drop_disproved(std::shared_ptr<GatewayAddressBook> book, boost::asio::thread_pool* blocking, std::string host,
                    vpn::IpAddress address) {
  if (!book) return;
  run_on_pool(blocking, [book = std::move(book), host = std::move(host), address] { book->disproved(host, address); });
}

}  // namespace qorvane::clientd::api
