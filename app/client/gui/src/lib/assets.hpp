#pragma once
// The front end embedded in the program: a table of Brotli-compressed files
// keyed by path ("/index.html"), the script hashes of its JavaScript files, and
// the lookup that serves a request path from it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvane::gui {

struct AssetEntry {
  std::string_view path;                 // "/assets/index-1a2b3c4d.js"
  std::span<const unsigned char> data;  // one Brotli stream of the whole file
  std::size_t plain_size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-<base64>'", one per JavaScript file.
  std::span<const std::string_view> script_hashes;

  const AssetEntry* find(std::string_view key) const noexcept;
};

struct ServedAsset {
  std::string key;  // the table key actually served
  std::string body;
  std::string_view content_type;
};

// The table key a request path resolves to: one trailing "/" removed, the
// empty path read as "/index.html"; then the path itself, the path with
// ".html", the path with "/index.html", and last "/index.html". Empty when
// none of them is in the table.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path);

// The content type of a key, from its extension ("text/javascript" for scripts).
std::string_view content_type_for(std::string_view key) noexcept;

// Decompresses one entry; empty when the stream is damaged or not of the size recorded.
std::optional<std::string> decompress(const AssetEntry& entry);

// Lookup and decompression together.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The page's content security policy: `csp_template` with "{script_hashes}"
// replaced by the table's hashes, separated by spaces.
std::string content_security_policy(std::string_view csp_template, const AssetTable& table);

// The front end this program embeds (the built page, or a placeholder page).
const AssetTable& embedded_assets();

}  // namespace qorvane::gui
