#pragma once
// Text helpers of the terminal output: code points, display width, escape
// stripping, and making received text safe to print.

#include <cstdint>
#include <string>
#include <string_view>

#include "qorvane/common/text.hpp"

namespace qorvane::cli {

// Decodes one code point at `pos` and advances it; a byte that does not start
// a valid sequence reads as U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;
using common::text::append_utf8;

// Terminal columns of one code point: 2 for East Asian Wide and Fullwidth,
// 0 for combining marks, format and control characters, 1 otherwise.
int code_point_width(char32_t cp) noexcept;
// Columns of a whole text (escape sequences are counted like any text).
std::size_t display_width(std::string_view text) noexcept;

// The text without ESC and what follows it up to and including the first
// ASCII letter.
std::string strip_ansi(std::string_view text);

// Text received from the daemon, made harmless for a terminal: every C0
// control character, DEL and every C1 control character becomes U+FFFD, so
// nothing received can move the cursor, retitle the window or start an
// escape sequence of its own. Invalid UTF-8 shows as U+FFFD too.
std::string sanitize(std::string_view text);

// The lower case used to compare received words with fixed ASCII words.
// ASCII letters are lowered; so is the one non-ASCII letter whose lower case
// is ASCII (U+212A KELVIN SIGN, "k"), which makes the comparison equal to one
// done after the full Unicode mapping. Other characters stay as they are.
std::string lower_for_compare(std::string_view text);

// The text without leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace qorvane::cli
