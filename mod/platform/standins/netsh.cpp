// The `netsh` stand-in. It knows exactly three forms, all about an interface
// that exists as a WireGuard adapter record:
//   netsh interface ip set dns name=<interface> static <IPv4 address> primary
//   netsh interface ip set dns name=<interface> dhcp
//   netsh interface ip set interface <interface> metric=<number>
// and records the interface's DNS setting and metric in
// <state>/netsh/interfaces/<interface>.json. Anything else exits 1 with a
// message on standard error.

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "standin_state.hpp"

namespace standin = qorvane::platform::standin;

namespace {

int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool parse_metric(const std::string& text, unsigned& out) {
  if (text.empty() || text.size() > 4) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 9999) return false;
  out = v;
  return true;
}

// Loads the interface's DNS record after checking that the interface exists.
int load_interface(const std::string& name, nlohmann::json& record) {
  if (!standin::valid_interface_name(name)) return refuse("The interface name is not valid.");
  std::error_code ec;
  if (!std::filesystem::exists(standin::adapter_record_path(name), ec)) {
    return refuse("The filename, directory name, or volume label syntax is incorrect.");
  }
  auto existing = standin::read_json(standin::dns_record_path(name));
  record = existing ? *existing
                    : nlohmann::json{{"name", name}, {"dns", {{"mode", "dhcp"}, {"servers", nlohmann::json::array()}}},
                                     {"metric", nullptr}};
  return 0;
}

int store(const std::string& name, const nlohmann::json& record) {
  if (!standin::write_json(standin::dns_record_path(name), record)) {
    return refuse("Access is denied.");
  }
  std::printf("Ok.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string joined;
  for (const auto& s : a) joined += (joined.empty() ? "" : " ") + s;
  const std::string not_found = "The following command was not found: " + joined + ".";

  if (a.size() < 4 || a[0] != "interface" || a[1] != "ip" || a[2] != "set") return refuse(not_found);

  if (a[3] == "dns" && a.size() >= 6 && a[4].rfind("name=", 0) == 0) {
    const std::string name = a[4].substr(5);
    nlohmann::json record;
    if (a.size() == 8 && a[5] == "static" && a[7] == "primary") {
      if (!is_ipv4(a[6])) return refuse("The parameter is incorrect.");
      if (int rc = load_interface(name, record); rc != 0) return rc;
      record["dns"] = {{"mode", "static"}, {"servers", nlohmann::json::array({a[6]})}};
      return store(name, record);
    }
    if (a.size() == 6 && a[5] == "dhcp") {
      if (int rc = load_interface(name, record); rc != 0) return rc;
      record["dns"] = {{"mode", "dhcp"}, {"servers", nlohmann::json::array()}};
      return store(name, record);
    }
    return refuse(not_found);
  }

  if (a[3] == "interface" && a.size() == 6 && a[5].rfind("metric=", 0) == 0) {
    unsigned metric = 0;
    if (!parse_metric(a[5].substr(7), metric)) return refuse("The parameter is incorrect.");
    nlohmann::json record;
    if (int rc = load_interface(a[4], record); rc != 0) return rc;
    record["metric"] = metric;
    return store(a[4], record);
  }

  return refuse(not_found);
}
