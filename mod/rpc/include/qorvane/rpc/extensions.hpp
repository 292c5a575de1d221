#pragma once
// Values the serving layer attaches to every request of a connection (for
// example who the peer is). Looked up by type; copies share the values.

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace qorvane::rpc {

class Extensions {
 public:
  // Adds or replaces the value of type T.
  template <class T>
  void insert(T value) {
    auto p = std::make_shared<const T>(std::move(value));
    for (auto& [type, v] : items_) {
      if (type == std::type_index(typeid(T))) {
        v = std::move(p);
        return;
      }
    }
    items_.emplace_back(std::type_index(typeid(T)), std::move(p));
  }

  // The value of type T, or null.
  template <class T>
  const T* get() const {
    for (const auto& [type, v] : items_) {
      if (type == std::type_index(typeid(T))) return static_cast<const T*>(v.get());
    }
    return nullptr;
  }

  bool empty() const noexcept { return items_.empty(); }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> items_;
};

}  // namespace qorvane::rpc
