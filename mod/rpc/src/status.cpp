/*
 * Maps status codes to their names and descriptions through a table indexed by the code's integer
 * value, and turns any value outside the table into Unknown. quoted_text renders a string as a
 * double-quoted literal. It escapes quotes, backslashes and control characters, and it walks UTF-8
 * sequences so that C1 controls are escaped by code point while other valid sequences are copied
 * unchanged. display_text joins the code's description with the quoted message for display.
 */
#include "qorvane/rpc/status.hpp"

#include <fmt/format.h>

#include <array>

namespace qorvane::rpc {

namespace {
struct CodeText {
  std::string_view name;
  std::string_view description;
};

// text_of indexes this table by the code's integer value, so the order of the entries must follow
// Code's numbering.
constexpr std::array<CodeText, 17> kCodes{{
    {"OK", "The operation completed successfully"},
    {"CANCELLED", "The operation was cancelled"},
    {"UNKNOWN", "Unknown error"},
    {"INVALID_ARGUMENT", "Client specified an invalid argument"},
    {"DEADLINE_EXCEEDED", "Deadline expired before operation could complete"},
    {"NOT_FOUND", "Some requested entity was not found"},
    {"ALREADY_EXISTS", "Some entity that we attempted to create already exists"},
    {"PERMISSION_DENIED", "The caller does not have permission to execute the specified operation"},
    {"RESOURCE_EXHAUSTED", "Some resource has been exhausted"},
    {"FAILED_PRECONDITION", "The system is not in a state required for the operation's execution"},
    {"ABORTED", "The operation was aborted"},
    {"OUT_OF_RANGE", "Operation was attempted past the valid range"},
    {"UNIMPLEMENTED", "Operation is not implemented or not supported"},
    {"INTERNAL", "Internal error"},
    {"UNAVAILABLE", "The service is currently unavailable"},
    {"DATA_LOSS", "Unrecoverable data loss or corruption"},
    {"UNAUTHENTICATED", "The request does not have valid authentication credentials"},
}};

const CodeText& text_of(Code code) noexcept {
  auto i = static_cast<std::int32_t>(code);
  // Values outside the table fall back to the Unknown entry, so a cast from a stray integer such
  // as 40 or -1 still yields a valid name and description.
  if (i < 0 || i >= static_cast<std::int32_t>(kCodes.size())) i = static_cast<std::int32_t>(Code::Unknown);
  return kCodes[static_cast<std::size_t>(i)];
}
}  // namespace

std::string_view code_name(Code code) noexcept { return text_of(code).name; }
std::string_view code_description(Code code) noexcept { return text_of(code).description; }

Code code_from_int(std::int64_t value) noexcept {
  // The bound 16 is the last index of kCodes, so for example 17 becomes Unknown rather than an
  // enumerator with no table entry.
  if (value < 0 || value > 16) return Code::Unknown;
  return static_cast<Code>(value);
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Walk UTF-8 code points so that control characters beyond ASCII (C1) are
  // escaped by code point; malformed bytes are escaped as single units.
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The lead byte sets the sequence length. A stray continuation byte (0x80 to 0xbf) gets length
    // 1, so it is escaped as a single unit below.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // A sequence cut off by the end of the text escapes only its lead byte; the bytes after it are
    // handled one by one on later passes.
    if (i + len > text.size() || len == 1) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // Keeps only the payload bits of the lead byte; each continuation byte then adds six more.
    std::uint32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // On a bad continuation byte only the lead byte is escaped, and the scan resumes at the next
    // byte.
    if (!valid) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp < 0xa0) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string Status::display_text() const {
  // An empty message adds nothing. A message "a\nb" yields code: '<description>', message: "a\nb"
  // with the newline escaped.
  std::string out = fmt::format("code: '{}'", code_description(code_));
  if (!message_.empty()) {
    out += ", message: ";
    out += quoted_text(message_);
  }
  return out;
}

}  // namespace qorvane::rpc
