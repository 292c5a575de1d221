/*
 * Implements the codec's text helpers: validation defers to common::text, and append_quoted writes
 * a string in double quotes for debug texts. It scans the bytes once, copying runs of plain ASCII
 * whole and decoding everything else one UTF-8 sequence at a time, escaping what is_unprintable
 * names.
 */
#include "text.hpp"

#include <cstdio>

#include "qorvane/common/text.hpp"

namespace qorvane::proto::detail {
namespace {

std::size_t utf8_sequence(const std::uint8_t* p, std::size_t n, char32_t& cp) {
  return common::text::utf8_sequence(std::string_view(reinterpret_cast<const char*>(p), n), 0, cp);
}

}  // namespace

bool is_utf8(const std::uint8_t* data, std::size_t size) {
  return common::text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

void append_quoted(std::string& out, std::string_view s) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t size = s.size();
  out += '"';
  std::size_t i = 0;
  while (i < size) {
    // A run of printable ASCII other than the quote and the backslash goes
    // out as it is, in one piece.
    std::size_t plain = i;
    while (plain < size && data[plain] >= 0x20 && data[plain] < 0x7f && data[plain] != '"' && data[plain] != '\\') {
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    char32_t cp = 0;
    // A zero length replaces only one byte, so the scan resumes at the next byte: bytes 0xC3 0x28
    // give U+FFFD and then a plain "(".
    std::size_t len = utf8_sequence(data + i, size - i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte outside well-formed UTF-8
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_unprintable(cp)) {
          char buf[16];
          const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out.append(buf, static_cast<std::size_t>(n));
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
}

}  // namespace qorvane::proto::detail
