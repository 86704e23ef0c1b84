/*
 * Checks the two-way cut on tiny graphs, on two cliques joined by a light bridge, and on invalid
 * input. The clique graph is built twice with different identifiers in the same order, to show
 * that only the order matters and that repeated calls agree.
 */
#include "sfmkit/math/graph_cut.h"

#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

using Edges = std::vector<std::pair<int, int>>;

// Two vertices get one label each in ascending order of identifier, without any bisection. A
// self-loop still registers its vertex, which lands on side 0.
TEST(GraphCutTest, SmallGraphs) {
  EXPECT_THAT(ComputeMinGraphCut({{7, 3}}, {1}), UnorderedElementsAre(Pair(3, 0), Pair(7, 1)));
  EXPECT_THAT(ComputeMinGraphCut({{5, 5}}, {1}), UnorderedElementsAre(Pair(5, 0)));
}

// Two 5-cliques with identifiers a ... a+4 and b ... b+4, joined by one light
// edge between a+1 and b+3.
void TwoClusters(int a, int b, Edges* edges, std::vector<int>* weights) {
  for (const int first : {a, b}) {
    for (int i = 0; i < 5; ++i) {
      for (int j = i + 1; j < 5; ++j) {
        edges->emplace_back(first + i, first + j);
        weights->push_back(5);
      }
    }
  }
  edges->emplace_back(a + 1, b + 3);
  weights->push_back(2);
}

TEST(GraphCutTest, CutsTheLightBridgeWhateverTheIdentifiers) {
  Edges dense_edges, sparse_edges;
  std::vector<int> dense_weights, sparse_weights;
  TwoClusters(0, 5, &dense_edges, &dense_weights);
  // Far apart and negative identifiers in the same order.
  TwoClusters(-1000000, 2000000000, &sparse_edges, &sparse_weights);
  const std::unordered_map<int, int> dense = ComputeMinGraphCut(dense_edges, dense_weights);
  const std::unordered_map<int, int> sparse = ComputeMinGraphCut(sparse_edges, sparse_weights);
  ASSERT_EQ(dense.size(), 10u);
  ASSERT_EQ(sparse.size(), 10u);
  int cut = 0;
  // Separating the cliques cuts only the bridge of weight 2; a clique split between the sides
  // would cut at least four edges of weight 5.
  for (size_t i = 0; i < dense_edges.size(); ++i) {
    if (dense.at(dense_edges[i].first) != dense.at(dense_edges[i].second)) cut += dense_weights[i];
  }
  EXPECT_EQ(cut, 2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dense.at(i), dense.at(0));
    EXPECT_EQ(sparse.at(-1000000 + i), dense.at(i));
    EXPECT_EQ(sparse.at(2000000000 + i), dense.at(5 + i));
  }
  EXPECT_EQ(ComputeMinGraphCut(sparse_edges, sparse_weights), sparse);
}

TEST(GraphCutTest, BrokenPreconditions) {
  EXPECT_THAT([] { ComputeMinGraphCut({}, {}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("Check failed: !edges.empty()")));
  EXPECT_THAT([] { ComputeMinGraphCut({{1, 2}}, {1, 1}); },
              ThrowsMessage<std::invalid_argument>(
                  HasSubstr("edges.size() == weights.size() (1 vs. 2)")));
  // The sign of the weights is checked further down, in BuildPartitionGraph; the first weight
  // passes and the second throws.
  EXPECT_THAT([] { ComputeMinGraphCut({{1, 2}, {2, 3}}, {1, -1}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("weights[i] >= 0 (-1 vs. 0)")));
}

}  // namespace
}  // namespace sfmkit
