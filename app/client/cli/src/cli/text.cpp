/*
 * Works through UTF-8 text one code point at a time for terminal output. next_code_point is the
 * shared decoder: it maps an undecodable byte to U+FFFD and advances by that byte, so every loop
 * here moves on and never stops on bad input. code_point_width uses a fast path for low code
 * points and binary searches in the zero-width and double-width range tables, and display_width
 * sums it. strip_ansi, sanitize, lower_for_compare and trim_white_space all walk the text with the
 * same decoder.
 */
#include "cli/text.hpp"

#include <algorithm>
#include <iterator>

#include "qorvane/common/text.hpp"

namespace qorvane::cli {

namespace {

// An inclusive range of code points. The tables must be sorted by first and must not overlap,
// which in_table's search needs.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "cli/width_table.inc"

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t cp) noexcept {
  // upper_bound finds the first range that starts after cp, so only the range just before it can
  // hold cp. Example: with ranges {10,20} and {30,40}, cp 25 lands after {10,20}, and 25 > 20
  // gives false.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  // cp lies below every range.
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->last;
}

constexpr char32_t kReplacement = 0xFFFD;

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
  char32_t cp = 0;
  std::size_t len = common::text::utf8_sequence(s, pos, cp);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

int code_point_width(char32_t cp) noexcept {
  // C0 controls, DEL and C1 controls take no column.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  // From U+0020 up to U+02FF, apart from the controls above, every code point takes one column
  // without a table lookup.
  if (cp < 0x300) return 1;
  if (in_table(kZeroWidth, cp)) return 0;
  if (in_table(kDoubleWidth, cp)) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) noexcept {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    // Printable ASCII counts one column without decoding. ESC is a control and counts 0, but the
    // rest of an escape counts, so "\x1b[36m" measures 4.
    if (b >= 0x20 && b < 0x7F) {
      ++width;
      ++pos;
      continue;
    }
    width += static_cast<std::size_t>(code_point_width(next_code_point(text, pos)));
  }
  return width;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_escape = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    // Inside an escape, every code point up to and including the first ASCII letter is dropped; an
    // escape without a letter drops the rest of the text.
    if (in_escape) {
      if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) in_escape = false;
      continue;
    }
    if (cp == 0x1B) {
      in_escape = true;
      continue;
    }
    // Copies the original bytes, so an invalid byte passes through unchanged instead of becoming
    // U+FFFD.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    // DEL (0x7F) is left out of the fast path so that the branch below replaces it.
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    char32_t cp = next_code_point(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) cp = kReplacement;
    append_utf8(out, cp);
  }
  return out;
}

std::string lower_for_compare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else if (cp == 0x212A) {
      out += 'k';
    } else {
      // Everything else, undecodable bytes included, is copied as the original bytes.
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    // Leading white space is dropped one code point at a time; the first other code point, or an
    // undecodable byte, ends the scan.
    if (!is_white_space(next_code_point(text, pos))) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Find the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t cp = next_code_point(text, pos);
    // If decoding from that lead byte does not end exactly at end, the tail is not one valid code
    // point, and trimming stops there.
    if (pos != end || !is_white_space(cp)) break;
    end = start;
  }
  // The result views the caller's text and is valid only as long as that text lives.
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) noexcept { return common::text::is_valid_utf8(text); }

}  // namespace qorvane::cli
