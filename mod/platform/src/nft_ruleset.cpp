// The committed filter set rendered as an nftables table and applied through libnftables.

#include "qorvane/platform/nft_ruleset.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <net/if.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <bit>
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

// One filter's match expressions; `why` names the first condition that cannot be expressed.
struct Match {
  std::vector<std::string> exprs;
  std::optional<std::uint8_t> protocol;
  std::string why;
};

Match render_match(const wfp::Filter& f, const InterfaceNameOf& name_of) {
  Match m;
  const bool out = is_outbound(f.layer);
  const bool v6 = is_v6(f.layer);
  m.exprs.push_back(v6 ? "meta nfproto ipv6" : "meta nfproto ipv4");
  bool ports = false;
  auto fail = [&](std::string why) {
    if (m.why.empty()) m.why = std::move(why);
  };
  for (const auto& c : f.conditions) {
    switch (c.field) {
      case ConditionField::Flags: {
        const auto* v = std::get_if<std::uint32_t>(&c.value);
        if (v != nullptr && *v == wfp::FWP_CONDITION_FLAG_IS_LOOPBACK) {
          m.exprs.push_back(out ? "oifname \"lo\"" : "iifname \"lo\"");
        } else {
          fail("flags condition");
        }
        break;
      }
      case ConditionField::IpProtocol:
        if (const auto* v = std::get_if<std::uint8_t>(&c.value)) {
          m.protocol = *v;
          m.exprs.push_back("meta l4proto " + std::to_string(*v));
        } else {
          fail("protocol condition");
        }
        break;
      case ConditionField::IpLocalPort:
      case ConditionField::IpRemotePort:
        if (const auto* v = std::get_if<std::uint16_t>(&c.value)) {
          const bool local = c.field == ConditionField::IpLocalPort;
          ports = true;
          m.exprs.push_back(std::string((local == out) ? "th sport " : "th dport ") + std::to_string(*v));
        } else {
          fail("port condition");
        }
        break;
      case ConditionField::IpLocalAddress:
      case ConditionField::IpRemoteAddress: {
        const bool local = c.field == ConditionField::IpLocalAddress;
        const std::string dir = (local == out) ? "saddr " : "daddr ";
        if (const auto* a = std::get_if<wfp::V4AddrMask>(&c.value); a != nullptr && !v6) {
          m.exprs.push_back("ip " + dir + v4_network(*a));
        } else if (const auto* a6 = std::get_if<wfp::V6AddrMask>(&c.value); a6 != nullptr && v6) {
          m.exprs.push_back("ip6 " + dir + v6_network(*a6));
        } else {
          fail("address condition");
        }
        break;
      }
      case ConditionField::IpLocalInterface: {
        const auto* v = std::get_if<std::uint64_t>(&c.value);
        std::optional<std::string> name = v != nullptr && name_of ? name_of(*v) : std::nullopt;
        if (name && safe_interface_name(*name)) {
          m.exprs.push_back((out ? "oifname \"" : "iifname \"") + *name + "\"");
        } else {
          fail("interface not present");
        }
        break;
      }
      case ConditionField::OriginalIcmpType:
        if (const auto* v = std::get_if<std::uint16_t>(&c.value); v != nullptr && *v <= 255) {
          m.exprs.push_back((v6 ? "icmpv6 type " : "icmp type ") + std::to_string(*v));
        } else {
          fail("ICMP type condition");
        }
        break;
    }
  }
  // Ports are read from the transport header: only for TCP and UDP.
  if (ports && !m.protocol) m.exprs.insert(m.exprs.begin() + 1, "meta l4proto { tcp, udp }");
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

// The rule lines of one filter (several for an outbound block).
void render_filter(const wfp::Filter& f, const InterfaceNameOf& name_of, std::ostringstream& out) {
  Match m = render_match(f, name_of);
  const std::string note = " comment \"" + comment(f.name) + "\"";
  const bool block = f.action == wfp::Action::Block;
  if (!m.why.empty()) {
    if (!block) {
      out << "    # left out (" << m.why << "): " << comment(f.name) << "\n";
      return;
    }
    // A block is kept without what cannot be expressed: it blocks more, never less.
    m = render_match(f, {});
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
    for (int dir = 0; dir < 2; ++dir) {
      auto& list = filters[dir];
      if (list.empty()) continue;
      std::stable_sort(list.begin(), list.end(), [](const wfp::Filter* a, const wfp::Filter* b) {
        if (weight_of(*a) != weight_of(*b)) return weight_of(*a) > weight_of(*b);
        return a->action == wfp::Action::Block && b->action != wfp::Action::Block;
      });
      chains << "  chain " << (dir == 0 ? "out" : "in") << index << " {\n"
             << "    type filter hook " << (dir == 0 ? "output" : "input") << " priority filter; policy accept;\n"
             << "    ct state established,related ct direction reply accept comment \"replies of permitted flows\"\n";
      for (const wfp::Filter* f : list) render_filter(*f, name_of, chains);
      chains << "  }\n";
    }
    ++index;
  }
  std::string batch = remove_batch();
  const std::string body = chains.str();
  if (!body.empty()) batch += std::string("table ") + kTableFamily + " " + kTableName + " {\n" + body + "}\n";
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
