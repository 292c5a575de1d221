#pragma once
// Errors as values: a chain of context messages, outermost first, each link
// optionally carrying a typed payload that callers can look up by type.

#include <any>
#include <cassert>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>
#include <vector>

namespace qorvane::common {

class Error {
 public:
  Error() = delete;
  explicit Error(std::string message) : head_(std::make_shared<Node>(Node{std::move(message), {}, nullptr})) {}

  // An error whose own link carries `payload` (found again with `find<T>()`).
  template <class T>
  static Error with_payload(T payload, std::string message) {
    Error e(std::move(message));
    e.head_->payload = std::move(payload);
    return e;
  }

  // The same, with `source` as its cause.
  template <class T>
  static Error with_payload(T payload, std::string message, Error source) {
    Error e = std::move(source).context(std::move(message));
    e.head_->payload = std::move(payload);
    return e;
  }

  // A new error whose outermost message is `message`, caused by this one.
  [[nodiscard]] Error context(std::string message) const& {
    Error e(std::move(message));
    e.head_->source = head_;
    return e;
  }
  [[nodiscard]] Error context(std::string message) && {
    Error e(std::move(message));
    e.head_->source = std::move(head_);
    return e;
  }

  // The outermost message: what a plain "{}" log line shows.
  const std::string& message() const { return head_->message; }

  // Every message of the chain, outermost first.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    for (const Node* n = head_.get(); n != nullptr; n = n->source.get()) out.push_back(n->message);
    return out;
  }

  // "outer: cause: root", for logs that want the whole chain on one line.
  std::string chain_text() const {
    std::string out;
    for (const Node* n = head_.get(); n != nullptr; n = n->source.get()) {
      if (!out.empty()) out += ": ";
      out += n->message;
    }
    return out;
  }

  // The first payload of type T anywhere in the chain, outermost first.
  template <class T>
  const T* find() const {
    for (const Node* n = head_.get(); n != nullptr; n = n->source.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

  // The cause of this error, if any.
  bool has_source() const { return head_->source != nullptr; }
  Error source() const {
    assert(has_source());
    return Error(head_->source);
  }

  // The multi-line report a program prints before exiting on this error:
  // the outermost message, then "Caused by:" and the causes.
  std::string report() const;

 private:
  struct Node {
    std::string message;
    std::any payload;
    std::shared_ptr<Node> source;
  };
  explicit Error(std::shared_ptr<Node> n) : head_(std::move(n)) {}
  std::shared_ptr<Node> head_;
};

// A value or an error. Small on purpose: `ok()`, `value()`, `error()`.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, E>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E& error() & { assert(!ok()); return *e_; }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace qorvane::common
