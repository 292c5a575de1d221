#pragma once
// What the stand-in programs and the driver library stand-in share: the state
// folder, safe file names and atomic JSON writes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qorvane/platform/program_files.hpp"

namespace qorvane::platform::standin {

inline std::filesystem::path state_root() { return standin_state_dir(); }

// An interface name is usable as one file name: 1 to 127 bytes, no '/', no NUL,
// no control characters, and not "." or "..".
inline bool valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 127 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

inline std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Writes a ".tmp" sibling, then renames it over `path`.
inline bool write_json(const std::filesystem::path& path, const nlohmann::json& j) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << j.dump(2) << '\n';
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

inline std::filesystem::path adapter_record_path(std::string_view name) {
  return state_root() / "wireguard" / "adapters" / (std::string(name) + ".json");
}

inline std::filesystem::path dns_record_path(std::string_view name) {
  return state_root() / "netsh" / "interfaces" / (std::string(name) + ".json");
}

}  // namespace qorvane::platform::standin
