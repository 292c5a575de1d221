/*
 * Serves the front end built into the program. A request path is resolved to a table key through a
 * fixed series of candidates, and the matching Brotli entry is decompressed to its recorded size.
 * The content type comes from the key's extension. content_security_policy stands apart and fills
 * the table's script hashes into the policy template.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace qorvane::gui {

// Linear scan by exact path; the first matching entry wins.
const AssetEntry* AssetTable::find(std::string_view key) const noexcept {
  for (const auto& e : entries) {
    if (e.path == key) return &e;
  }
  return nullptr;
}

std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) path = "/index.html";
  std::string key(path);
  if (!key.starts_with('/')) key.insert(0, 1, '/');
  // "/settings/" becomes "/settings", then "/settings", "/settings.html", "/settings/index.html"
  // and "/index.html" are tried in turn, so any unknown path falls back to the index page when the
  // table has one.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (table.find(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) noexcept {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // Only a dot after the last slash starts an extension: "/v1.2/app" has none and gets
  // application/octet-stream. Matching is case-sensitive, so ".JS" gets that type too.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = key.substr(dot);
    for (const auto& t : kTypes) {
      if (t.extension == ext) return t.type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  // `size` goes in as the buffer's length and comes back as the decoded length; a stream longer
  // than plain_size does not decode successfully, and a shorter one fails the size check.
  std::string out(entry.plain_size, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(entry.data.size(), entry.data.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.plain_size) {
    return std::nullopt;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  auto key = resolve_asset_key(table, request_path);
  if (!key) return std::nullopt;
  // find cannot return null here, because resolve_asset_key only returns keys it found in the same
  // table.
  auto body = decompress(*table.find(*key));
  if (!body) return std::nullopt;
  const auto type = content_type_for(*key);
  return ServedAsset{std::move(*key), std::move(*body), type};
}

std::string content_security_policy(std::string_view csp_template, const AssetTable& table) {
  std::string hashes;
  for (const auto& h : table.script_hashes) {
    if (!hashes.empty()) hashes += ' ';
    hashes += h;
  }
  constexpr std::string_view kPlaceholder = "{script_hashes}";
  std::string out(csp_template);
  const auto at = out.find(kPlaceholder);
  if (at == std::string::npos) return out;
  // Only the first placeholder is filled. With no hashes, the space before it is removed as well:
  // "script-src 'self' {script_hashes};" becomes "script-src 'self';".
  if (hashes.empty() && at > 0 && out[at - 1] == ' ') {
    out.erase(at - 1, kPlaceholder.size() + 1);
  } else {
    out.replace(at, kPlaceholder.size(), hashes);
  }
  return out;
}

}  // namespace qorvane::gui
