#include "text.hpp"

#include <cstdio>

namespace qorvane::proto::detail {
namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `n` bytes
// available) and its code point, or 0 when the bytes are not well-formed.
std::size_t utf8_sequence(const std::uint8_t* p, std::size_t n, char32_t& cp) {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = p[i];
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_utf8(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // ASCII runs are the common case.
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(data + i, size - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t size = s.size();
  out += '"';
  std::size_t i = 0;
  while (i < size) {
    char32_t cp = 0;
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
