/*
 * Reads command arguments out of the JSON text the page sends and reports each failure as one
 * formatted message. The constructor parses the payload once into an ArgJson object whose strings
 * use the wiping allocator, then overwrites the incoming text. Every reader goes through find,
 * which separates three cases: a raw bytes payload (an error), a missing key (null) and a present
 * value. The reader then checks the value's JSON type. wipe_bytes sits behind every wipe and the
 * allocator, and trim_white_space is a UTF-8 aware trim used on user names, regions and server
 * ids.
 */
#include "commands/args.hpp"

#include <fmt/format.h>
#include <string.h>

namespace qorvane::gui {

void wipe_bytes(void* p, std::size_t n) noexcept {
  // explicit_bzero is a write the compiler may not drop as a dead store before the memory is
  // freed; a null pointer or zero length does nothing.
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

std::string argument_error_json(std::string_view text) {
  // Dumps the text as one JSON string; invalid UTF-8 bytes are replaced rather than raising an
  // exception, so odd input still gives an answer text.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ArgReader::ArgReader(std::string_view command, Payload payload) : command_(command), raw_(payload.raw) {
  // A raw payload is never parsed; `object_` stays null, and find reports an error for any key.
  if (!raw_) {
    // Without exceptions, text that does not parse gives a discarded value, which is not an
    // object, so `object_` stays null and every key reads as absent.
    ArgJson parsed = ArgJson::parse(payload.json, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) object_ = std::move(parsed);
  }
  // The text is overwritten whether it parsed or not, and also when the payload is raw.
  wipe(payload.json);
}

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string ArgReader::type_error(std::string_view key, const ArgJson& found, std::string_view expected) const {
  // The value found is named only by its type; `default` covers the discarded and binary kinds,
  // which stay "a value".
  std::string_view what = "a value";
  switch (found.type()) {
    case nlohmann::json::value_t::null:
      what = "null";
      break;
    case nlohmann::json::value_t::boolean:
      what = "a boolean";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      what = "an integer";
      break;
    case nlohmann::json::value_t::number_float:
      what = "a floating-point number";
      break;
    case nlohmann::json::value_t::string:
      what = "a string";
      break;
    case nlohmann::json::value_t::array:
      what = "an array";
      break;
    case nlohmann::json::value_t::object:
      what = "an object";
      break;
    default:
      break;
  }
  return error(key, fmt::format("invalid type: {}, expected {}", what, expected));
}

ArgReader::Result<const ArgJson*> ArgReader::find(std::string_view key) const {
  if (raw_) {
    return error(key,
                 fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
  }
  // A null object (bad or non-object text) acts as if the key were absent, not as an error.
  if (!object_.is_object()) return static_cast<const ArgJson*>(nullptr);
  auto it = object_.find(key);
  if (it == object_.end()) return static_cast<const ArgJson*>(nullptr);
  // The pointer is into `object_`, so it is valid only while this reader lives.
  return &*it;
}

ArgReader::Result<Secret> ArgReader::required_string(std::string_view key) const {
  auto found = find(key);
  if (!found.ok()) return std::move(found).error();
  const ArgJson* value = found.value();
  if (value == nullptr) return error(key, fmt::format("command {} missing required key {}", command_, key));
  if (!value->is_string()) return type_error(key, *value, "a string");
  // The string is read by reference as SecretText, so no plain std::string copy is made here; the
  // Secret then holds its own wiping copy.
  const SecretText& text = value->get_ref<const SecretText&>();
  return Secret(std::string_view(text.data(), text.size()));
}

ArgReader::Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  auto found = find(key);
  if (!found.ok()) return std::move(found).error();
  const ArgJson* value = found.value();
  // JSON null is treated like a missing key, so {"region": null} and {} both give none.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return type_error(key, *value, "a string");
  const SecretText& text = value->get_ref<const SecretText&>();
  // The result is a plain std::string, outside the wiping allocator.
  return std::optional<std::string>(std::string(text.data(), text.size()));
}

ArgReader::Result<bool> ArgReader::required_bool(std::string_view key) const {
  auto found = find(key);
  if (!found.ok()) return std::move(found).error();
  const ArgJson* value = found.value();
  if (value == nullptr) return error(key, fmt::format("command {} missing required key {}", command_, key));
  if (!value->is_boolean()) return type_error(key, *value, "a boolean");
  return value->get<bool>();
}

namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `text[i]` and its length in bytes; length 0
// for a byte that starts no well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte picks the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four; anything else, such as a stray continuation byte, gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A sequence that would run past the end is treated as malformed.
  if (len == 0 || i + len > text.size()) return {0, 0};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: for E3 80 80, c starts as 0x3, becomes 0xC0, then
    // 0x3000.
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    auto [c, len] = decode_at(text, 0);
    // Trimming stops at the first malformed byte as well as at the first non-white character, so
    // invalid UTF-8 at the start stays in place.
    if (len == 0 || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back to the last character's first byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decode_at(text, start);
    // The decoded character must end exactly at the text's end; if it does not, the bytes stepped
    // over belong to a broken sequence and trimming stops.
    if (len == 0 || start + len != text.size() || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace qorvane::gui
