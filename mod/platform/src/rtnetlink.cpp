// rtnetlink requests: one message, one acknowledgement.

#include "qorvane/platform/rtnetlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace qorvane::platform::rtnl {
namespace {

// One rtnetlink request in a fixed 512-byte buffer: the header, then the fixed body, then
// attributes appended one after another, with nlmsg_len always marking the end.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t len) {
    auto* h = header();
    h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(len));
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    // talk never matches replies by sequence number, so a constant is enough.
    h->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(h), body, len);
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    auto* h = header();
    // Each attribute starts at the aligned current length. Example: header 16 plus rtmsg 12 gives
    // 28; a 4-byte destination adds rta_len 8, so nlmsg_len becomes 36.
    auto* a = reinterpret_cast<rtattr*>(buf_ + NLMSG_ALIGN(h->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len));
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_); }

 private:
  alignas(nlmsghdr) char buf_[512] = {};
};

// Sends the message and reads until its acknowledgement (or the end of a dump);
// `each` sees every data message.
Outcome talk(Message& m, const std::function<void(const nlmsghdr*)>& each = {}) {
  // A fresh socket for each request, closed by Closer on every return path.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::string("netlink socket: ") + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The kernel answers at once; a bounded wait all the same.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
  if (::sendto(fd, m.header(), m.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return std::string("netlink send: ") + std::strerror(errno);
  }
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("netlink receive: ") + std::strerror(errno);
    }
    auto len = static_cast<std::uint32_t>(n);
    // One recv can carry several messages, and NLMSG_NEXT shrinks len as it walks them; a dump can
    // span several recvs, hence the outer loop.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel puts a negated errno in the error field; zero is the plain acknowledgement
        // that NLM_F_ACK requests.
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) return std::nullopt;
        return std::string(std::strerror(err));
      }
      if (each) each(h);
    }
  }
}

// A 16-byte address is IPv6; any other size is treated as IPv4.
unsigned char family_of(const Address& a) { return a.size() == 16 ? AF_INET6 : AF_INET; }

// A route as a message: the fields that name it, plus what it was dumped with.
struct RouteFields {
  Route route;
  unsigned char scope = RT_SCOPE_UNIVERSE;
  unsigned char type = RTN_UNICAST;
  // Set only for routes read back from a dump, so that a delete names the same entry.
  std::optional<std::uint32_t> priority;
};

Outcome route_request(std::uint16_t type, std::uint16_t flags, const RouteFields& f) {
  const Route& r = f.route;
  if (r.destination.size() != 4 && r.destination.size() != 16) return std::string("bad route destination");
  rtmsg rt{};
  rt.rtm_family = family_of(r.destination);
  // Example: a /24 IPv4 route gives rtm_dst_len 24 with a 4-byte RTA_DST.
  rt.rtm_dst_len = static_cast<unsigned char>(r.prefix_length);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = r.protocol;
  rt.rtm_scope = f.scope;
  rt.rtm_type = f.type;
  Message m(type, flags, &rt, sizeof rt);
  m.attr(RTA_DST, r.destination.data(), r.destination.size());
  if (r.gateway) m.attr(RTA_GATEWAY, r.gateway->data(), r.gateway->size());
  if (r.oif != 0) {
    const std::uint32_t oif = r.oif;
    m.attr(RTA_OIF, &oif, sizeof oif);
  }
  if (f.priority) m.attr(RTA_PRIORITY, &*f.priority, sizeof *f.priority);
  return talk(m);
}

RouteFields fields_of(const Route& r) {
  RouteFields f;
  f.route = r;
  // Without a gateway the destination is reached straight through the interface, hence link scope.
  f.scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  return f;
}

}  // namespace

Outcome add_address(unsigned ifindex, const Address& address, unsigned prefix_length) {
  if (address.size() != 4 && address.size() != 16) return std::string("bad address");
  ifaddrmsg ifa{};
  ifa.ifa_family = family_of(address);
  ifa.ifa_prefixlen = static_cast<unsigned char>(prefix_length);
  ifa.ifa_index = ifindex;
  // NLM_F_REPLACE makes re-adding an existing address succeed instead of reporting that it exists.
  Message m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  m.attr(IFA_LOCAL, address.data(), address.size());
  m.attr(IFA_ADDRESS, address.data(), address.size());
  return talk(m);
}

Outcome set_link_up(unsigned ifindex, std::optional<std::uint32_t> mtu) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(ifindex);
  // ifi_change masks the update to IFF_UP alone, so the link's other flags stay as they are.
  ifi.ifi_flags = IFF_UP;
  ifi.ifi_change = IFF_UP;
  Message m(RTM_NEWLINK, NLM_F_ACK, &ifi, sizeof ifi);
  if (mtu) m.attr(IFLA_MTU, &*mtu, sizeof *mtu);
  return talk(m);
}

Outcome add_route(const Route& route) {
  // With NLM_F_EXCL an existing identical route fails, and the result is the text of EEXIST.
  return route_request(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, fields_of(route));
}
Outcome replace_route(const Route& route) {
  return route_request(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, fields_of(route));
}
Outcome delete_route(const Route& route) { return route_request(RTM_DELROUTE, NLM_F_ACK, fields_of(route)); }

// Dumps IPv4 and then IPv6 routes, collects those of the main table that carry the given protocol
// and are not cloned, and deletes each in turn. A failed dump returns at once with the count so
// far. Of the deletion errors, only the first is kept, and deletion goes on.
Removed delete_routes_of_protocol(std::uint8_t protocol) {
  Removed removed;
  for (const unsigned char family : {AF_INET, AF_INET6}) {
    rtmsg rt{};
    rt.rtm_family = family;
    Message m(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    std::vector<RouteFields> found;
    Outcome listed = talk(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Cloned entries are cached copies, not configured routes, so they are left alone.
      if (r->rtm_protocol != protocol || (r->rtm_flags & RTM_F_CLONED) != 0) return;
      RouteFields f;
      f.route.prefix_length = r->rtm_dst_len;
      f.route.protocol = r->rtm_protocol;
      f.scope = r->rtm_scope;
      f.type = r->rtm_type;
      // rtm_table holds only 8 bits; RTA_TABLE, when present, overrides it with the full table id.
      std::uint32_t table = r->rtm_table;
      auto len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
        const std::size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_DST) f.route.destination = Address(data, data + size);
        if (a->rta_type == RTA_GATEWAY) f.route.gateway = Address(data, data + size);
        if (a->rta_type == RTA_OIF && size == 4) std::memcpy(&f.route.oif, data, 4);
        if (a->rta_type == RTA_TABLE && size == 4) std::memcpy(&table, data, 4);
        if (a->rta_type == RTA_PRIORITY && size == 4) {
          std::uint32_t priority = 0;
          std::memcpy(&priority, data, 4);
          f.priority = priority;
        }
      }
      if (table != RT_TABLE_MAIN) return;
      // A default route has no destination attribute.
      if (f.route.destination.empty()) f.route.destination.assign(family == AF_INET ? 4 : 16, 0);
      found.push_back(std::move(f));
    });
    if (listed) {
      removed.error = "list routes: " + *listed;
      return removed;
    }
    // Deletion waits until the dump has ended; each delete opens its own socket through talk.
    for (const RouteFields& f : found) {
      // Gone already (with its interface, say) is as good as deleted.
      if (Outcome err = route_request(RTM_DELROUTE, NLM_F_ACK, f); err && *err != std::strerror(ESRCH)) {
        if (!removed.error) removed.error = "delete route: " + *err;
      } else if (!err) {
        ++removed.count;
      }
    }
  }
  return removed;
}

// Asks the kernel which route it would use for one destination: a single reply and then an
// acknowledgement, no dump.
std::optional<Path> route_to(const Address& destination, std::string* error) {
  rtmsg rt{};
  rt.rtm_family = family_of(destination);
  // A full-length prefix: 4 bytes give /32 and 16 give /128.
  rt.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
  Message m(RTM_GETROUTE, NLM_F_ACK, &rt, sizeof rt);
  m.attr(RTA_DST, destination.data(), destination.size());
  std::optional<Path> path;
  Outcome out = talk(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    Path p;
    auto len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
      const std::size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == RTA_GATEWAY) p.gateway = Address(data, data + size);
      if (a->rta_type == RTA_OIF && size == sizeof(std::uint32_t)) std::memcpy(&p.oif, data, sizeof(std::uint32_t));
    }
    path = p;
  });
  // A path counts only if a route message arrived and no error followed it.
  if (path && !out) return path;
  // The kernel's error text when there is one; "no route" when the request succeeded without any
  // route message.
  if (error != nullptr) *error = out.value_or("no route");
  return std::nullopt;
}

}  // namespace qorvane::platform::rtnl
