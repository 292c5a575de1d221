#pragma once
// Small text helpers shared by every component: UTF-8 checks and ASCII-only
// case mapping and trimming (never locale-dependent).

#include <cstddef>
#include <string>
#include <string_view>

namespace qorvane::common::text {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `bytes[at]`
// and its code point in `code_point`, or 0 when no well-formed sequence starts
// there (overlong forms, surrogates, values past U+10FFFF, cut-off sequences).
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, char32_t& code_point) noexcept;

// True when all of `bytes` is well-formed UTF-8. A leading U+FEFF is a
// character like any other.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
char ascii_lower(char c) noexcept;
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
bool is_ascii_space(char c) noexcept;
// `s` without leading and trailing ASCII white space.
std::string_view trim(std::string_view s) noexcept;

}  // namespace qorvane::common::text
