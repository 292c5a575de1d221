/*
 * Keeps call metadata as an ordered list of name/value pairs whose names are stored lowercased, so
 * lookups ignore ASCII case while duplicates and their order survive. Binary values are stored
 * base64-encoded by append_bin and decoded by get_bin. The free functions decide which entries may
 * go out as HTTP/2 header fields, and append_metadata_headers copies those, in order, into either
 * header container.
 */
#include "qorvane/rpc/metadata.hpp"

#include "header_list.hpp"

#include <algorithm>
#include <array>

#include "qorvane/common/log.hpp"
#include "qorvane/rpc/wire.hpp"

namespace qorvane::rpc {

namespace {
// Folds ASCII A to Z only; every other byte, including non-ASCII ones, is copied unchanged.
std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the asked name is folded and the stored side is compared as is, relying on append having
// lowercased it: stored "grpc-timeout" matches asked "Grpc-Timeout".
bool equal_lower(std::string_view stored, std::string_view asked) {
  if (stored.size() != asked.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    char c = asked[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (stored[i] != c) return false;
  }
  return true;
}
}  // namespace

Metadata::Metadata(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) append(e.first, e.second);
}

void Metadata::append(std::string_view name, std::string value) {
  entries_.emplace_back(lower(name), std::move(value));
}

// Keeps the first match where it is, gives it the new value and removes every later match; with no
// match it appends. For [a:1, b:2, a:3], set("A", "x") leaves [a:x, b:2].
void Metadata::set(std::string_view name, std::string value) {
  auto first =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return equal_lower(e.first, name); });
  if (first == entries_.end()) {
    append(name, std::move(value));
    return;
  }
  first->second = std::move(value);
  auto rest = std::remove_if(first + 1, entries_.end(), [&](const Entry& e) { return equal_lower(e.first, name); });
  entries_.erase(rest, entries_.end());
}

void Metadata::append_bin(std::string_view name, std::string_view bytes) { append(name, base64_encode(bytes)); }

// Returns the first match; the view points into the stored string, so a later change to the
// entries can leave it dangling.
std::optional<std::string_view> Metadata::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (equal_lower(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

// Gives nullopt only when no entry has the name; otherwise the first match's value goes through
// base64_decode.
std::optional<std::string> Metadata::get_bin(std::string_view name) const {
  auto v = get(name);
  if (!v) return std::nullopt;
  return base64_decode(*v);
}

std::vector<std::string_view> Metadata::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (equal_lower(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

// Removes every match, keeps the rest in their order, and returns how many were removed.
std::size_t Metadata::erase(std::string_view name) {
  auto rest =
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return equal_lower(e.first, name); });
  auto n = static_cast<std::size_t>(entries_.end() - rest);
  entries_.erase(rest, entries_.end());
  return n;
}

// Appends the other entries after these and keeps duplicates; nothing is replaced.
void Metadata::merge(const Metadata& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

void Metadata::merge(Metadata&& other) {
  if (entries_.empty()) {
    entries_ = std::move(other.entries_);
    return;
  }
  entries_.insert(entries_.end(), std::make_move_iterator(other.entries_.begin()),
                  std::make_move_iterator(other.entries_.end()));
}

bool is_reserved_header(std::string_view n) noexcept {
  static constexpr std::array<std::string_view, 5> kReserved{"te", "content-type", "grpc-message", "grpc-message-type",
                                                             "grpc-status"};
  // The comparison is exact and case-sensitive, so callers pass names that are already lowercase,
  // as stored names are.
  return std::find(kReserved.begin(), kReserved.end(), n) != kReserved.end();
}

bool is_valid_metadata_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  // An empty name fails, and so does any uppercase letter.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool is_valid_metadata_value(std::string_view value) noexcept {
  // Allows tab and printable ASCII only; an empty value passes.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

namespace {
bool is_connection_header(std::string_view n) {
  static constexpr std::array<std::string_view, 6> kNames{"connection",        "keep-alive", "proxy-connection",
                                                          "transfer-encoding", "upgrade",    "host"};
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

// Whether an entry travels as a header field.
bool travels(std::string_view name, std::string_view value, bool skip_details) {
  if (is_reserved_header(name) || is_connection_header(name)) return false;
  // When a status has details, append_status_headers writes its own grpc-status-details-bin, so a
  // metadata entry of that name would duplicate it.
  if (skip_details && name == "grpc-status-details-bin") return false;
  // A bad entry is dropped with a debug log instead of failing the whole header block.
  if (!is_valid_metadata_name(name) || !is_valid_metadata_value(value)) {
    log::debug("rpc::metadata", "metadata entry with an invalid name or value left out");
    return false;
  }
  return true;
}
}  // namespace

void append_metadata_headers(http2::Headers& out, const Metadata& metadata, bool skip_details) {
  for (const auto& [name, value] : metadata) {
    if (travels(name, value, skip_details)) out.push_back({name, value});
  }
}

void append_metadata_headers(HeaderList& out, const Metadata& metadata, bool skip_details) {
  for (const auto& [name, value] : metadata) {
    if (travels(name, value, skip_details)) out.push_back({name, value});
  }
}

}  // namespace qorvane::rpc
