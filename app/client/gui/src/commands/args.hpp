#pragma once
// Taking a command's arguments from the page's JSON object, and the text
// helpers the commands apply to them.
//
// An argument that cannot be taken gives one text:
//   invalid args `{key}` for command `{command}`: {reason}
// with the reason "command {command} missing required key {key}",
// "invalid type: {found}, expected {expected}" or "command {command} expected
// a value for key {key} but the IPC call used a bytes payload". The value
// found is named by its JSON type only ("a string", "an integer", ...), never
// by its content: it may be a mistyped password.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qorvane/common/error.hpp"
#include "qorvane/gui/commands.hpp"

namespace qorvane::gui {

void wipe_bytes(void* p, std::size_t n) noexcept;

// Overwrites a string's whole buffer (its inline one included), then empties it.
template <class S>
void wipe(S& text) noexcept {
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

// An allocator that overwrites every block before it frees it: the argument
// object's texts (a password among them) and the parser's buffers leave
// nothing behind in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  wipe_bytes(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}

using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using ArgJson = nlohmann::basic_json<std::map, std::vector, SecretText, bool, std::int64_t, std::uint64_t, double,
                                     WipingAllocator>;

// A text that is overwritten wherever it stops living: when destroyed and
// when moved from.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text.data(), text.size()) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(text_); }

  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }

 private:
  SecretText text_;
};

// The argument error's text as the JSON string the page receives.
std::string argument_error_json(std::string_view text);

class ArgReader {
 public:
  template <class T>
  using Result = common::Result<T, std::string>;

  // Reads `payload` for `command`; its text is overwritten once parsed. Text
  // that is not a JSON object holds no keys.
  ArgReader(std::string_view command, Payload payload);

  Result<Secret> required_string(std::string_view key) const;
  // An absent key and null give none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> required_bool(std::string_view key) const;

 private:
  // The value under `key`, null when absent; an error for a raw payload.
  Result<const ArgJson*> find(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const;
  std::string type_error(std::string_view key, const ArgJson& found, std::string_view expected) const;

  std::string command_;
  bool raw_ = false;
  ArgJson object_;
};

// The text without the Unicode White_Space characters at either end (tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000); inner characters stay.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace qorvane::gui
