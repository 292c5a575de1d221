#pragma once
// Call metadata: an ordered multimap of lower-case header names to values.
// Values are kept exactly as they travel on the wire; names ending in "-bin"
// carry base64 text there, and `append_bin` / `get_bin` do the conversion.

#include "qorvane/rpc/http2_session.hpp"
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvane::rpc {

class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Metadata() = default;
  Metadata(std::initializer_list<Entry> entries);

  // Appends an entry; the name is stored in lower case. Earlier entries of
  // the same name stay.
  void append(std::string_view name, std::string value);
  // Replaces every entry of `name` by one entry (kept at the first one's place).
  void set(std::string_view name, std::string value);
  // Appends binary data under a "-bin" name (base64 on the wire).
  void append_bin(std::string_view name, std::string_view bytes);

  // The first value of `name` (compared in lower case), if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of a "-bin" name, decoded; nothing when absent or not base64.
  std::optional<std::string> get_bin(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Room for `n` entries in all.
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Removes every entry of `name`; returns how many were removed.
  std::size_t erase(std::string_view name);

  // Appends every entry of `other`, in order.
  void merge(const Metadata& other);
  void merge(Metadata&& other);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::vector<Entry> entries_;
};

// Headers that metadata never writes: the call's own answer carries them.
bool is_reserved_header(std::string_view lower_name) noexcept;

// A header name that may travel as metadata: lower-case letters, digits, '-', '_', '.'.
bool is_valid_metadata_name(std::string_view name) noexcept;
// A value that may travel in a header: visible ASCII, space and tab ("-bin"
// values are base64 text and pass this test).
bool is_valid_metadata_value(std::string_view value) noexcept;

// Appends the metadata entries that may travel as headers (reserved names,
// connection headers, pseudo-headers and invalid entries left out);
// `skip_details` leaves out "grpc-status-details-bin" too.
void append_metadata_headers(http2::Headers& out, const Metadata& metadata, bool skip_details = false);

}  // namespace qorvane::rpc
