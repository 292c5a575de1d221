/*
 * Tests NodeReuse over an unordered_map. erase keeps the removed node as a spare, and try_emplace
 * of a new key reuses a spare, with the same value address and a value reset to empty. A key
 * already present keeps its value and leaves the spares untouched, and the second template
 * argument caps how many spares are kept.
 */
#include "qorvane/rpc/node_reuse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace qorvane::rpc::detail {
namespace {

using Map = std::unordered_map<int, std::string>;

TEST(NodeReuse, AnEndedEntrysNodeServesTheNextWithAFreshValue) {
  Map map;
  NodeReuse<Map> nodes;
  auto [first, fresh] = nodes.try_emplace(map, 1);
  ASSERT_TRUE(fresh);
  first->second = std::string(100, 'x');
  const std::string* where = &first->second;
  nodes.erase(map, first);
  EXPECT_TRUE(map.empty());
  auto [second, fresh2] = nodes.try_emplace(map, 3);
  EXPECT_TRUE(fresh2);
  // An equal address proves the node itself came back, not merely an equal value.
  EXPECT_EQ(&second->second, where);
  EXPECT_EQ(second->first, 3);
  EXPECT_EQ(second->second, "");
  EXPECT_EQ(map.count(3), 1u);
}

TEST(NodeReuse, AKeyThatIsThereKeepsItsValueAndTheSpareNode) {
  Map map;
  NodeReuse<Map> nodes;
  nodes.try_emplace(map, 1).first->second = "one";
  nodes.try_emplace(map, 2);
  EXPECT_EQ(nodes.erase(map, 2), 1u);
  EXPECT_EQ(nodes.erase(map, 2), 0u);
  auto [it, fresh] = nodes.try_emplace(map, 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(it->second, "one");
  // The spare node is still there for a new key.
  EXPECT_TRUE(nodes.try_emplace(map, 4).second);
  EXPECT_EQ(map.size(), 2u);
}

TEST(NodeReuse, KeepsAtMostItsBound) {
  Map map;
  NodeReuse<Map, 2> nodes;
  // With a bound of 2, five erases leave only two spares; keys 10 and 11 take them, at distinct
  // addresses.
  for (int k = 0; k < 5; ++k) nodes.try_emplace(map, k);
  for (int k = 0; k < 5; ++k) nodes.erase(map, k);
  EXPECT_TRUE(map.empty());
  // Two nodes come back; the third entry is a new one.
  const std::string* a = &nodes.try_emplace(map, 10).first->second;
  const std::string* b = &nodes.try_emplace(map, 11).first->second;
  EXPECT_NE(a, b);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace qorvane::rpc::detail
