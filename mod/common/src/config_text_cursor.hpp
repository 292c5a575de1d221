#pragma once
// A read position in the UTF-8 text of a configuration file, shared by the
// hand-written readers (RON, JSON5, INI). Errors name the line and the column
// (in characters, both counted from 1) of the place they describe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qorvane/common/error.hpp"
#include "qorvane/common/text.hpp"

namespace qorvane::common::config::detail {

// Nesting deeper than this is refused instead of exhausting the stack.
inline constexpr int kMaxDepth = 128;

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  char next() { return at_end() ? '\0' : text_[pos_++]; }
  void advance(std::size_t n = 1) { pos_ = pos_ + n > text_.size() ? text_.size() : pos_ + n; }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).substr(0, s.size()) == s; }
  bool consume(std::string_view s) {
    if (!starts_with(s)) return false;
    pos_ += s.size();
    return true;
  }
  std::string_view rest() const { return text_.substr(pos_); }
  std::string_view slice(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

  // The code point at the current position and its length in bytes (the text is
  // valid UTF-8); {0, 0} at the end.
  std::pair<char32_t, std::size_t> peek_code_point() const {
    if (at_end()) return {0, 0};
    auto b0 = static_cast<unsigned char>(text_[pos_]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (pos_ + len > text_.size()) len = text_.size() - pos_;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text_[pos_ + i]) & 0x3F);
    return {cp, len};
  }

  // "{message} at line {l}, column {c}" for the byte offset `at`.
  Error error_at(std::size_t at, std::string_view message) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      auto b = static_cast<unsigned char>(text_[i]);
      if (b == '\n') {
        ++line;
        column = 1;
      } else if ((b & 0xC0) != 0x80) {
        ++column;  // count characters, not continuation bytes
      }
    }
    return Error(fmt::format("{} at line {}, column {}", message, line, column));
  }
  Error error(std::string_view message) const { return error_at(pos_, message); }

  // A short, printable description of the character at the current position.
  std::string describe_here() const {
    if (at_end()) return "end of input";
    auto [cp, len] = peek_code_point();
    if (cp == '\n') return "a line break";
    if (cp < 0x20 || cp == 0x7F) return fmt::format("character U+{:04X}", static_cast<std::uint32_t>(cp));
    return fmt::format("`{}`", text_.substr(pos_, len));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the items of a bracketed sequence whose opening character has been
// consumed: items separated by commas up to `close`, a trailing comma allowed.
// `skip` skips white space and comments; `item` reads one element.
template <class Skip, class Item>
Status read_sequence(TextCursor& c, char close, Skip&& skip, Item&& item) {
  const char close_text[2] = {close, '\0'};
  while (true) {
    if (auto e = skip(); !e.ok()) return e;
    if (c.consume(close_text)) return {};
    if (auto e = item(); !e.ok()) return e;
    if (auto e = skip(); !e.ok()) return e;
    if (c.consume(",")) continue;
    if (c.consume(close_text)) return {};
    return c.error(fmt::format("expected `,` or `{}`, found {}", close, c.describe_here()));
  }
}

using common::text::append_utf8;

inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qorvane::common::config::detail
