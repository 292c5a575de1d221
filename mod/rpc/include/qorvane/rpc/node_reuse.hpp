#pragma once
// Map nodes kept for reuse. A connection opens and closes a stream for every
// call; the node of a stream that ended serves the next one instead of a new
// allocation. At most `N` nodes wait, each holding a fresh value (what the
// old value held is let go when it ends).

#include <array>
#include <cstddef>
#include <utility>

namespace qorvane::rpc::detail {

template <class Map, std::size_t N = 2>
class NodeReuse {
 public:
  // As `map.try_emplace(key)`: a fresh value under `key`, or the one there.
  std::pair<typename Map::iterator, bool> try_emplace(Map& map, const typename Map::key_type& key) {
    if (count_ == 0) return map.try_emplace(key);
    auto node = std::move(spare_[--count_]);
    node.key() = key;
    auto placed = map.insert(std::move(node));
    if (!placed.inserted) spare_[count_++] = std::move(placed.node);
    return {placed.position, placed.inserted};
  }

  // As `map.erase(it)`.
  void erase(Map& map, typename Map::iterator it) {
    if (count_ == N) {
      map.erase(it);
      return;
    }
    auto node = map.extract(it);
    node.mapped() = typename Map::mapped_type{};
    spare_[count_++] = std::move(node);
  }

  // As `map.erase(key)`: the number of entries removed (0 or 1).
  std::size_t erase(Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    if (it == map.end()) return 0;
    erase(map, it);
    return 1;
  }

 private:
  std::array<typename Map::node_type, N> spare_;
  std::size_t count_ = 0;
};

}  // namespace qorvane::rpc::detail
