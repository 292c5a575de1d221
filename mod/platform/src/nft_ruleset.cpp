// The committed filter set rendered as an nftables table and applied through libnftables.

#include "qorvane/platform/nft_ruleset.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <net/if.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace qorvane::platform::nft {
namespace {

using wfp::ConditionField;
using wfp::Layer;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
// nftables keeps at most 128 bytes of a comment.
constexpr std::size_t kMaxComment = 120;

bool is_outbound(Layer l) { return l == Layer::AleAuthConnectV4 || l == Layer::AleAuthConnectV6; }
bool is_v6(Layer l) { return l == Layer::AleAuthConnectV6 || l == Layer::AleAuthRecvAcceptV6; }

// A display name as a comment: printable ASCII without quotes or backslashes.
std::string comment(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) {
    if (out.size() >= kMaxComment) break;
    out += (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') ? static_cast<char>(c) : '_';
  }
  return out;
}

// A name nftables takes in quotes as it is.
bool safe_interface_name(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '@' || c == ':';
  });
}

std::string v4_network(const wfp::V4AddrMask& m) {
  const std::uint32_t be = htonl(m.addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &be, text, sizeof text);
  return std::string(text) + "/" + std::to_string(std::popcount(m.mask));
}

std::string v6_network(const wfp::V6AddrMask& m) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, m.addr.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(m.prefix_length);
}

// How a filter is matched: on the packet at its own hook, or on the flow of
// a packet that travels in the reply direction (at the other hook). A flow is
// matched by what conntrack holds of its first packet: that packet's source as
// it was (the original tuple's source; source NAT comes after the filter) and
// its destination as it went on (the reply tuple's source; destination NAT
// comes before it). The flow's replies cross the interface its first packet
// crossed, the other way.
enum class Form { Packet, Flow };

// One filter's match expressions; `why` names the first condition that cannot be expressed.
struct Match {
  std::vector<std::string> exprs;
  std::optional<std::uint8_t> protocol;
  bool ports = false;
  std::string why;
};

Match render_match(const wfp::Filter& f, const InterfaceNameOf& name_of, Form form) {
  Match m;
  const bool flow = form == Form::Flow;
  const bool out = is_outbound(f.layer);
  const bool v6 = is_v6(f.layer);
  // The interface the packet (or the flow's reply) crosses.
  const std::string ifname = (out != flow) ? "oifname \"" : "iifname \"";
  m.exprs.push_back(v6 ? "meta nfproto ipv6" : "meta nfproto ipv4");
  auto fail = [&](std::string why) {
    if (m.why.empty()) m.why = std::move(why);
  };
  for (const auto& c : f.conditions) {
    switch (c.field) {
      case ConditionField::Flags: {
        const auto* v = std::get_if<std::uint32_t>(&c.value);
        if (v != nullptr && *v == wfp::FWP_CONDITION_FLAG_IS_LOOPBACK) {
          m.exprs.push_back(ifname + "lo\"");
        } else {
          fail("flags condition");
        }
        break;
      }
      case ConditionField::IpProtocol:
        if (const auto* v = std::get_if<std::uint8_t>(&c.value)) {
          m.protocol = *v;
          m.exprs.push_back((flow ? "ct original protocol " : "meta l4proto ") + std::to_string(*v));
        } else {
          fail("protocol condition");
        }
        break;
      case ConditionField::IpLocalPort:
      case ConditionField::IpRemotePort:
        if (const auto* v = std::get_if<std::uint16_t>(&c.value)) {
          const bool source = (c.field == ConditionField::IpLocalPort) == out;
          m.ports = true;
          const char* key = flow ? (source ? "ct original proto-src " : "ct reply proto-src ")
                                 : (source ? "th sport " : "th dport ");
          m.exprs.push_back(key + std::to_string(*v));
        } else {
          fail("port condition");
        }
        break;
      case ConditionField::IpLocalAddress:
      case ConditionField::IpRemoteAddress: {
        const bool source = (c.field == ConditionField::IpLocalAddress) == out;
        const std::string key = flow ? (source ? "ct original " : "ct reply ") : "";
        const std::string dir = (source || flow) ? " saddr " : " daddr ";
        if (const auto* a = std::get_if<wfp::V4AddrMask>(&c.value); a != nullptr && !v6) {
          m.exprs.push_back(key + "ip" + dir + v4_network(*a));
        } else if (const auto* a6 = std::get_if<wfp::V6AddrMask>(&c.value); a6 != nullptr && v6) {
          m.exprs.push_back(key + "ip6" + dir + v6_network(*a6));
        } else {
          fail("address condition");
        }
        break;
      }
      case ConditionField::IpLocalInterface: {
        const auto* v = std::get_if<std::uint64_t>(&c.value);
        std::optional<std::string> name = v != nullptr && name_of ? name_of(*v) : std::nullopt;
        if (name && safe_interface_name(*name)) {
          m.exprs.push_back(ifname + *name + "\"");
        } else {
          fail("interface not present");
        }
        break;
      }
      case ConditionField::OriginalIcmpType:
        if (flow) {
          fail("ICMP type of a flow");  // conntrack keeps no type
        } else if (const auto* v = std::get_if<std::uint16_t>(&c.value); v != nullptr && *v <= 255) {
          m.exprs.push_back((v6 ? "icmpv6 type " : "icmp type ") + std::to_string(*v));
        } else {
          fail("ICMP type condition");
        }
        break;
    }
  }
  // Ports are read from the transport header: only for TCP and UDP.
  if (m.ports && !m.protocol && !flow) m.exprs.insert(m.exprs.begin() + 1, "meta l4proto { tcp, udp }");
  return m;
}

std::string join(const std::vector<std::string>& exprs) {
  std::string out;
  for (const auto& e : exprs) {
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

std::uint8_t weight_of(const wfp::Filter& f) {
  const auto* w = std::get_if<std::uint8_t>(&f.weight);
  return w != nullptr ? *w : 0;
}

std::string hex(std::uint32_t v) {
  char text[11] = {};
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// "<key> mark & MASK == VALUE ": a packet, socket or flow carrying the mark.
std::string marked(const char* key, const SocketMark& mark) {
  return std::string(key) + " mark & " + hex(mark.mask) + " == " + hex(mark.value) + " ";
}

// The owner of the daemon's sockets, when named.
std::string owner(const OwnTraffic& own) {
  return own.owner_uid ? "meta skuid " + std::to_string(*own.owner_uid) + " " : std::string();
}

// The flow takes the mark's bits and keeps whatever else its mark held.
std::string keep_mark(const SocketMark& mark) {
  return mark.mask == 0xffffffffu ? "ct mark set " + hex(mark.value) + " "
                                  : "ct mark set ct mark & " + hex(~mark.mask) + " | " + hex(mark.value) + " ";
}

// A TCP segment that opens no connection: what still arrives for a
// connection whose socket is gone to TIME_WAIT (no full socket to match).
constexpr const char* kNoSyn = "tcp flags & syn == 0 ";

// An outbound permit that admits the daemon's own traffic only (an exception
// by address and port: the gateway's, a chosen server's, the tunnel's
// endpoint), as the rule lines of one hook, matched on the packet whichever
// way conntrack took its flow (a flow begun before any table is tracked from
// whichever packet came first, the answer perhaps). Outbound, the packet must
// carry the mark from a socket of the daemon's user, and gives its flow the
// mark; inbound, the packet must come from that address and port to a socket
// with the mark, or, over TCP and never a SYN, belong to a flow with it (the
// last segments of a connection whose socket went to TIME_WAIT).
void render_own_exception(const wfp::Filter& f, const InterfaceNameOf& name_of, bool outbound, const OwnTraffic& own,
                          std::ostringstream& out) {
  const std::string note = " comment \"" + comment(f.name) + "\"";
  wfp::Filter packet = f;
  if (!outbound) packet.layer = is_v6(f.layer) ? wfp::Layer::AleAuthRecvAcceptV6 : wfp::Layer::AleAuthRecvAcceptV4;
  const Match m = render_match(packet, name_of, Form::Packet);
  if (!m.why.empty()) {
    out << "    # left out (" << m.why << "): " << comment(f.name) << "\n";
    return;
  }
  const std::string match = join(m.exprs);
  if (outbound) {
    out << "    " << match << " " << marked("meta", own.mark) << owner(own) << keep_mark(own.mark) << "accept" << note
        << "\n";
    return;
  }
  out << "    " << match << " " << marked("socket", own.mark) << "accept" << note << "\n";
  if (m.protocol && *m.protocol != kTcp) return;
  std::vector<std::string> tcp = m.exprs;
  if (!m.protocol) {
    for (auto& e : tcp) {
      if (e == "meta l4proto { tcp, udp }") e = "meta l4proto tcp";
    }
  }
  out << "    " << join(tcp) << " " << marked("ct", own.mark) << kNoSyn << "accept" << note << "\n";
}

// The rule lines of one filter (several for an outbound block, or for a
// flow matched on ports of either transport).
void render_filter(const wfp::Filter& f, const InterfaceNameOf& name_of, Form form, std::ostringstream& out) {
  Match m = render_match(f, name_of, form);
  const std::string note = " comment \"" + comment(f.name) + "\"";
  const bool block = f.action == wfp::Action::Block;
  if (!m.why.empty()) {
    if (!block) {
      out << "    # left out (" << m.why << "): " << comment(f.name) << "\n";
      return;
    }
    // A block is kept without what cannot be expressed: it blocks more, never less.
    m = render_match(f, {}, form);
  }
  if (form == Form::Flow) {
    // The flow's own transport, read from conntrack: one rule for each when ports are matched.
    std::vector<std::string> protocols{""};
    if (m.ports && !m.protocol) protocols = {"ct original protocol 6", "ct original protocol 17"};
    for (const auto& protocol : protocols) {
      std::vector<std::string> exprs = m.exprs;
      if (!protocol.empty()) exprs.insert(exprs.begin() + 1, protocol);
      out << "    " << join(exprs) << (block ? " drop" : " accept") << note << "\n";
    }
    return;
  }
  const std::string match = join(m.exprs);
  if (!block) {
    out << "    " << match << " accept" << note << "\n";
  } else if (!is_outbound(f.layer)) {
    out << "    " << match << " drop" << note << "\n";
  } else {
    if (!m.protocol || *m.protocol == kTcp) {
      out << "    " << match << (m.protocol ? "" : " meta l4proto tcp") << " reject with tcp reset" << note << "\n";
    }
    if (!m.protocol || *m.protocol != kTcp) {
      out << "    " << match << " reject with icmpx admin-prohibited" << note << "\n";
    }
  }
}

// A permit of loopback traffic. It goes first in its chain, above heavier
// blocks: loopback traffic never leaves the machine, and the machine's own
// resolver (a stub on 127.0.0.53, dnsmasq, unbound) takes every program's DNS
// queries over loopback, which the DNS blocks would otherwise catch. Its own
// queries out of the machine still meet those blocks.
bool loopback_permit(const wfp::Filter& f) {
  if (f.action == wfp::Action::Block) return false;
  return std::any_of(f.conditions.begin(), f.conditions.end(), [](const wfp::Condition& c) {
    const auto* v = std::get_if<std::uint32_t>(&c.value);
    return c.field == ConditionField::Flags && v != nullptr && *v == wfp::FWP_CONDITION_FLAG_IS_LOOPBACK;
  });
}

// The daemon's own traffic: the resolvers split by family, canonical.
struct ResolverSets {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};

ResolverSets resolver_sets(const std::vector<std::string>& resolvers) {
  ResolverSets sets;
  for (const auto& text : resolvers) {
    const std::string bare = text.substr(0, text.find('%'));
    in_addr a4{};
    in6_addr a6{};
    char out[INET6_ADDRSTRLEN] = {};
    std::vector<std::string>* list = nullptr;
    if (bare == text && ::inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
      ::inet_ntop(AF_INET, &a4, out, sizeof out);
      list = &sets.v4;
    } else if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
      ::inet_ntop(AF_INET6, &a6, out, sizeof out);
      list = &sets.v6;
    }
    if (list != nullptr && std::find(list->begin(), list->end(), out) == list->end()) list->emplace_back(out);
  }
  return sets;
}

std::string elements(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ", ") + e;
  return out;
}

// Ports as a set's elements: ascending, each once.
std::string port_elements(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::string out;
  for (std::uint16_t p : ports) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

constexpr const char* kOwnOut = "own_out";
constexpr const char* kOwnIn = "own_in";

// The sets and the two chains of the daemon's own traffic; every base chain
// jumps to its hook's chain first.
std::string render_own(const OwnTraffic& own) {
  const ResolverSets sets = resolver_sets(own.resolvers);
  const std::string sent = marked("meta", own.mark) + owner(own);
  const std::string keep = keep_mark(own.mark);
  const std::string dns = "meta l4proto { tcp, udp } th ";
  const std::string tcp = "meta l4proto tcp th ";
  const std::string gateway_ports = std::string("@") + kOwnGatewayPorts;
  const std::string v4 = std::string("ip daddr @") + kOwnResolversV4;
  const std::string v6 = std::string("ip6 daddr @") + kOwnResolversV6;
  const std::string from_v4 = std::string("ip saddr @") + kOwnResolversV4;
  const std::string from_v6 = std::string("ip6 saddr @") + kOwnResolversV6;

  std::ostringstream out;
  out << "  set " << kOwnResolversV4 << " {\n    type ipv4_addr\n";
  if (!sets.v4.empty()) out << "    elements = { " << elements(sets.v4) << " }\n";
  out << "  }\n";
  out << "  set " << kOwnResolversV6 << " {\n    type ipv6_addr\n";
  if (!sets.v6.empty()) out << "    elements = { " << elements(sets.v6) << " }\n";
  out << "  }\n";
  out << "  set " << kOwnGatewayPorts << " {\n    type inet_service\n";
  if (!own.gateway_ports.empty()) out << "    elements = { " << port_elements(own.gateway_ports) << " }\n";
  out << "  }\n";
  out << "  chain " << kOwnOut << " {\n";
  out << "    " << sent << dns << "dport 53 " << v4 << " " << keep << "accept comment \"the daemon's own DNS queries\"\n";
  out << "    " << sent << dns << "dport 53 " << v6 << " " << keep << "accept comment \"the daemon's own DNS queries\"\n";
  out << "    " << sent << tcp << "dport " << gateway_ports << " " << keep
      << "accept comment \"the daemon's own gateway connections\"\n";
  out << "  }\n";
  out << "  chain " << kOwnIn << " {\n";
  // By the local socket's mark (also for a flow begun before the table,
  // whichever packet conntrack saw first).
  const std::string socket = marked("socket", own.mark);
  out << "    " << socket << dns << "sport 53 " << from_v4 << " accept comment \"answers to the daemon's own DNS queries\"\n";
  out << "    " << socket << dns << "sport 53 " << from_v6 << " accept comment \"answers to the daemon's own DNS queries\"\n";
  out << "    " << socket << tcp << "sport " << gateway_ports << " accept comment \"the gateway's answers to the daemon\"\n";
  // By the flow's mark only over TCP, for the last segments of a connection
  // whose socket went to TIME_WAIT (no full socket), never a SYN: a
  // datagram's flow outlives its socket, and its port may be another
  // process's by then.
  const std::string flow = marked("ct", own.mark);
  out << "    " << flow << tcp << "sport 53 " << kNoSyn << from_v4
      << " accept comment \"answers to the daemon's own DNS queries\"\n";
  out << "    " << flow << tcp << "sport 53 " << kNoSyn << from_v6
      << " accept comment \"answers to the daemon's own DNS queries\"\n";
  out << "    " << flow << tcp << "sport " << gateway_ports << " " << kNoSyn
      << "accept comment \"the gateway's answers to the daemon\"\n";
  out << "  }\n";
  return out.str();
}

}  // namespace

std::vector<std::string> own_resolver_elements(const std::vector<std::string>& resolvers) {
  ResolverSets sets = resolver_sets(resolvers);
  sets.v4.insert(sets.v4.end(), sets.v6.begin(), sets.v6.end());
  return sets.v4;
}

std::string own_resolvers_batch(const std::vector<std::string>& resolvers) {
  const ResolverSets sets = resolver_sets(resolvers);
  const std::string table = std::string(kTableFamily) + " " + kTableName + " ";
  std::string batch = "flush set " + table + kOwnResolversV4 + "\nflush set " + table + kOwnResolversV6 + "\n";
  if (!sets.v4.empty()) batch += "add element " + table + kOwnResolversV4 + " { " + elements(sets.v4) + " }\n";
  if (!sets.v6.empty()) batch += "add element " + table + kOwnResolversV6 + " { " + elements(sets.v6) + " }\n";
  return batch;
}

std::string own_gateway_port_batch(std::uint16_t port) {
  return std::string("add element ") + kTableFamily + " " + kTableName + " " + kOwnGatewayPorts + " { " +
         std::to_string(port) + " }\n";
}

std::string own_gateway_port_removal_batch(std::uint16_t port) {
  return std::string("delete element ") + kTableFamily + " " + kTableName + " " + kOwnGatewayPorts + " { " +
         std::to_string(port) + " }\n";
}

std::optional<std::string> machine_interface_name(std::uint64_t luid) {
  const auto index = static_cast<unsigned>((luid >> 24) & 0xFFFFFF);
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
  return std::string(name);
}

std::string remove_batch() {
  // Adding the table first makes the delete succeed when there is none.
  return std::string("table ") + kTableFamily + " " + kTableName + "\ndelete table " + kTableFamily + " " +
         kTableName + "\n";
}

std::string render_batch(const wfp::ObjectSet& objects, const InterfaceNameOf& name_of,
                         const std::optional<OwnTraffic>& own) {
  // The daemon's own traffic, for a permit that admits only it.
  auto own_only = [&own](const wfp::Filter& f) -> const OwnTraffic* {
    return own && f.action != wfp::Action::Block && is_outbound(f.layer) && own->own_only && own->own_only(f) ? &*own
                                                                                                             : nullptr;
  };
  std::ostringstream chains;
  std::size_t index = 0;
  for (const auto& sublayer : objects.sublayers) {
    std::vector<const wfp::Filter*> filters[2];  // output, input
    for (const auto& f : objects.filters) {
      if (f.sublayer_key != sublayer.key || (f.flags & wfp::FWPM_FILTER_FLAG_BOOTTIME) != 0) continue;
      filters[is_outbound(f.layer) ? 0 : 1].push_back(&f);
    }
    if (filters[0].empty() && filters[1].empty()) {
      ++index;
      continue;
    }
    const std::string name[2] = {"out" + std::to_string(index), "in" + std::to_string(index)};
    for (auto& list : filters) {
      std::stable_sort(list.begin(), list.end(), [](const wfp::Filter* a, const wfp::Filter* b) {
        if (loopback_permit(*a) != loopback_permit(*b)) return loopback_permit(*a);
        if (weight_of(*a) != weight_of(*b)) return weight_of(*a) > weight_of(*b);
        return a->action == wfp::Action::Block && b->action != wfp::Action::Block;
      });
    }
    for (int dir = 0; dir < 2; ++dir) {
      // A packet in a flow's reply direction belongs to a flow that began at
      // the other hook: it passes when the filters there admit the flow now,
      // so a change of filters cuts flows begun under earlier ones, whichever
      // side sends.
      const auto& other = filters[1 - dir];
      chains << "  chain " << name[dir] << " {\n"
             << "    type filter hook " << (dir == 0 ? "output" : "input") << " priority filter; policy accept;\n";
      // The daemon's own traffic first, before any block (an accept there
      // ends this chain): its own rules, then the exceptions that admit it
      // alone, on the packet both ways, before a flow's direction is asked.
      if (own) chains << "    jump " << (dir == 0 ? kOwnOut : kOwnIn) << "\n";
      for (const wfp::Filter* f : filters[0]) {
        if (const OwnTraffic* o = own_only(*f)) render_own_exception(*f, name_of, dir == 0, *o, chains);
      }
      chains
             << "    ct direction reply "
             << (other.empty() ? std::string("accept") : "goto " + name[1 - dir] + "_flows")
             << " comment \"a reply passes if its flow would begin now\"\n";
      for (const wfp::Filter* f : filters[dir]) {
        if (own_only(*f) == nullptr) render_filter(*f, name_of, Form::Packet, chains);
      }
      chains << "  }\n";
    }
    for (int dir = 0; dir < 2; ++dir) {
      if (filters[dir].empty()) continue;
      chains << "  chain " << name[dir] << "_flows {\n";
      for (const wfp::Filter* f : filters[dir]) {
        if (own_only(*f) == nullptr) render_filter(*f, name_of, Form::Flow, chains);
      }
      chains << "  }\n";
    }
    ++index;
  }
  std::string batch = remove_batch();
  const std::string body = chains.str();
  if (!body.empty()) {
    batch += std::string("table ") + kTableFamily + " " + kTableName + " {\n" + (own ? render_own(*own) : "") + body +
             "}\n";
  }
  return batch;
}

namespace {

// libnftables, opened at its first use: only the Linux backend needs it, and
// a daemon on the stand-ins keeps neither it nor its libraries in memory.
// The function types come from its header.
struct Nftables {
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
  decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
  decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) get_error_buffer = nullptr;
  // Why the library cannot be used; empty when it can.
  std::string problem;
};

template <class F>
bool find_symbol(void* library, const char* name, F& out) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) return false;
  static_assert(sizeof out == sizeof address);
  std::memcpy(&out, &address, sizeof out);
  return true;
}

Nftables open_nftables() {
  Nftables lib;
  // Never closed: the handle lives as long as the process.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    lib.problem = std::string("cannot load ") + kLibrary + " (Debian package libnftables1): " +
                  (why != nullptr ? why : "unknown error");
    return lib;
  }
  const char* missing = nullptr;
  if (!find_symbol(library, "nft_ctx_new", lib.ctx_new)) missing = "nft_ctx_new";
  else if (!find_symbol(library, "nft_ctx_free", lib.ctx_free)) missing = "nft_ctx_free";
  else if (!find_symbol(library, "nft_ctx_buffer_output", lib.buffer_output)) missing = "nft_ctx_buffer_output";
  else if (!find_symbol(library, "nft_ctx_buffer_error", lib.buffer_error)) missing = "nft_ctx_buffer_error";
  else if (!find_symbol(library, "nft_run_cmd_from_buffer", lib.run_cmd_from_buffer)) missing = "nft_run_cmd_from_buffer";
  else if (!find_symbol(library, "nft_ctx_get_error_buffer", lib.get_error_buffer)) missing = "nft_ctx_get_error_buffer";
  if (missing != nullptr) lib.problem = std::string(kLibrary) + " has no " + missing;
  return lib;
}

const Nftables& nftables() {
  static const Nftables lib = open_nftables();
  return lib;
}

}  // namespace

std::optional<std::string> load_library() {
  const Nftables& lib = nftables();
  if (lib.problem.empty()) return std::nullopt;
  return lib.problem;
}

std::optional<std::string> run_batch(const std::string& batch) {
  const Nftables& lib = nftables();
  if (!lib.problem.empty()) return lib.problem;
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(lib.ctx_new(NFT_CTX_DEFAULT), lib.ctx_free);
  if (!ctx) return std::string("cannot create an nftables context");
  lib.buffer_output(ctx.get());
  lib.buffer_error(ctx.get());
  if (lib.run_cmd_from_buffer(ctx.get(), batch.c_str()) == 0) return std::nullopt;
  const char* err = lib.get_error_buffer(ctx.get());
  std::string text = err != nullptr ? err : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("nftables refused the batch") : text;
}

}  // namespace qorvane::platform::nft
