// The committed filter set rendered as an nftables table and applied through libnftables.

#include "qorvane/platform/nft_ruleset.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <bit>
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

}  // namespace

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

std::string render_batch(const wfp::ObjectSet& objects, const InterfaceNameOf& name_of) {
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
             << "    type filter hook " << (dir == 0 ? "output" : "input") << " priority filter; policy accept;\n"
             << "    ct direction reply "
             << (other.empty() ? std::string("accept") : "goto " + name[1 - dir] + "_flows")
             << " comment \"a reply passes if its flow would begin now\"\n";
      for (const wfp::Filter* f : filters[dir]) render_filter(*f, name_of, Form::Packet, chains);
      chains << "  }\n";
    }
    for (int dir = 0; dir < 2; ++dir) {
      if (filters[dir].empty()) continue;
      chains << "  chain " << name[dir] << "_flows {\n";
      for (const wfp::Filter* f : filters[dir]) render_filter(*f, name_of, Form::Flow, chains);
      chains << "  }\n";
    }
    ++index;
  }
  std::string batch = remove_batch();
  const std::string body = chains.str();
  if (!body.empty()) batch += std::string("table ") + kTableFamily + " " + kTableName + " {\n" + body + "}\n";
  return batch;
}

std::optional<std::string> run_batch(const std::string& batch) {
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return std::string("cannot create an nftables context");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), batch.c_str()) == 0) return std::nullopt;
  const char* err = nft_ctx_get_error_buffer(ctx.get());
  std::string text = err != nullptr ? err : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("nftables refused the batch") : text;
}

}  // namespace qorvane::platform::nft
