// The tree's shape: the counts of a depth, the matrices' rows and values,
// and the sizes it refuses, from a depth and from a leaf count alike.
#include <cstdint>

#include <gtest/gtest.h>

#include "TreeShape.h"

namespace {

using wyrl::Matrix;
using wyrl::ShapeFault;
using wyrl::TreeShape;

TEST(TreeShapeTest, CountsRowsAndValuesOfEachDepth) {
  const struct {
    int depth, dim;
    int numLeaves, numNodes, numInternal;
    int64_t allRows, thetaFirstRow, allValues;
    ShapeFault fault;
  } cases[] = {
      {0, 4, 1, 1, 0, 2, 2, 8, ShapeFault::None},
      {1, 1, 2, 3, 1, 7, 6, 7, ShapeFault::None},
      {3, 5, 8, 15, 7, 37, 30, 185, ShapeFault::None},
      // The last dim whose three matrices of a depth still fit 32-bit counts.
      {3, 58040098, 8, 15, 7, 37, 30, 2147483626, ShapeFault::None},
      {3, 58040099, 8, 15, 7, 37, 30, 2147483663, ShapeFault::Size},
      {28, 1, 1 << 28, (1 << 29) - 1, (1 << 28) - 1, 1342177277, 1073741822, 1342177277,
       ShapeFault::None},
      {29, 1, 1 << 29, (1 << 30) - 1, (1 << 29) - 1, 2684354557, 2147483646, 2684354557,
       ShapeFault::Size},
      // The deepest tree: its node count is INT_MAX, its rows beyond it.
      {30, 1, 1 << 30, 2147483647, (1 << 30) - 1, 5368709117, 4294967294, 5368709117,
       ShapeFault::Size},
      {2, 0, 4, 7, 3, 17, 14, 0, ShapeFault::Size},  // no value per row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " dim " << c.dim);
    TreeShape fromDepth, fromLeaves;
    EXPECT_EQ(TreeShape::Check(c.depth, c.dim, fromDepth), c.fault);
    EXPECT_EQ(TreeShape::CheckLeaves(c.numLeaves, c.dim, fromLeaves), c.fault);
    for (const TreeShape& s : {fromDepth, fromLeaves, TreeShape::OfDepth(c.depth, c.dim),
                               TreeShape::OfLeaves(c.numLeaves, c.dim)}) {
      EXPECT_EQ(s.depth, c.depth);
      EXPECT_EQ(s.numLeaves, c.numLeaves);
      EXPECT_EQ(s.numNodes, c.numNodes);
      EXPECT_EQ(s.numInternal, c.numInternal);
      EXPECT_EQ(s.dim, c.dim);
      EXPECT_EQ(s.Rows(Matrix::W), c.numNodes);
      EXPECT_EQ(s.Rows(Matrix::ThetaPrime), c.numNodes);
      EXPECT_EQ(s.Rows(Matrix::Theta), c.numInternal);
      EXPECT_EQ(s.AllRows(), c.allRows);
      EXPECT_EQ(s.FirstRow(Matrix::W), 0);
      EXPECT_EQ(s.FirstRow(Matrix::ThetaPrime), c.numNodes);
      EXPECT_EQ(s.FirstRow(Matrix::Theta), c.thetaFirstRow);
      EXPECT_EQ(s.Values(Matrix::W), int64_t{c.numNodes} * c.dim);
      EXPECT_EQ(s.Values(Matrix::ThetaPrime), int64_t{c.numNodes} * c.dim);
      EXPECT_EQ(s.Values(Matrix::Theta), int64_t{c.numInternal} * c.dim);
      EXPECT_EQ(s.AllValues(), c.allValues);
      EXPECT_EQ(s.RowOffset(c.numNodes - 1), int64_t{c.numNodes - 1} * c.dim);
      EXPECT_EQ(s.FitsInt32(), c.fault == ShapeFault::None);
    }
  }
}

TEST(TreeShapeTest, RefusesDepthsAndLeafCountsOfNoTree) {
  const TreeShape untouched = TreeShape::OfDepth(2, 3);
  for (int depth : {-1, 31, 1 << 30}) {
    TreeShape s = untouched;
    EXPECT_EQ(TreeShape::Check(depth, 1, s), ShapeFault::Depth) << depth;
    EXPECT_EQ(s.numNodes, untouched.numNodes) << depth;
  }
  for (int64_t leaves : {int64_t{0}, int64_t{-1}, int64_t{-4}, int64_t{3}, int64_t{6},
                         (int64_t{1} << 30) + 1, int64_t{1} << 31, int64_t{1} << 62}) {
    TreeShape s = untouched;
    EXPECT_EQ(TreeShape::CheckLeaves(leaves, 1, s), ShapeFault::Leaves) << leaves;
    EXPECT_EQ(s.numNodes, untouched.numNodes) << leaves;
  }
}

}  // namespace
