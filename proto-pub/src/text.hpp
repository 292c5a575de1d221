#pragma once
// Text helpers of the codec: UTF-8 validation and the quoting of strings in
// debug texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorvane::proto::detail {

// True when `data` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(const std::uint8_t* data, std::size_t size);

// True for code points the debug text writes as \u{...}; see unprintable.cpp.
bool is_unprintable(char32_t cp);

// Appends `s` in double quotes: `"` and `\` get a backslash; tab, CR, LF and
// NUL are written \t \r \n \0; other unprintable code points \u{hex}. A byte
// that is not part of well-formed UTF-8 is shown as U+FFFD.
void append_quoted(std::string& out, std::string_view s);

}  // namespace qorvane::proto::detail
