// The shape of a tree and of its parameter matrices: how many leaves, nodes
// and internal nodes a complete binary tree of a depth has, how many rows
// of dim floats each matrix holds and where each row starts. Every part of
// WYRL that sizes, checks or walks a tree takes these numbers from here, so
// that the heap order (the children of node k at 2k + 1 and 2k + 2, nodes
// 0 .. numLeaves - 2 internal) and the 32-bit limits are stated once.
#ifndef WYRL_TREE_SHAPE_H
#define WYRL_TREE_SHAPE_H

#include <climits>
#include <cstdint>

namespace wyrl {

// Largest tree depth whose leaf count fits a 32-bit signed integer.
const int kMaxDepth = 30;

// The three parameter matrices in the order the model holds them: W and
// ThetaPrime one row per node, Theta one row per internal node. Where they
// are laid end to end (the solver's rows, the model file) it is in this
// order.
enum class Matrix { W, ThetaPrime, Theta };

// What stops a depth or a leaf count from giving a usable tree: a depth
// outside 0 .. kMaxDepth, a leaf count that is not such a depth's power of
// two, or matrices whose values together (or a dim below 1) do not fit
// 32-bit counts.
enum class ShapeFault { None, Depth, Leaves, Size };

struct TreeShape {
  int depth = 0;
  int numLeaves = 1;
  int numNodes = 1;     // rows of W and of ThetaPrime
  int numInternal = 0;  // rows of Theta
  int dim = 0;          // floats per row

  // The shape of a tree of a depth from 0 to kMaxDepth, or of a power of
  // two of leaves up to 2^kMaxDepth, that is known to be one: for a size
  // that comes from outside, use Check below. Without a dim, only the
  // counts of nodes are of use.
  static constexpr TreeShape OfDepth(int depth, int dim = 0) {
    TreeShape s;
    s.depth = depth;
    s.numLeaves = 1 << depth;
    s.numInternal = s.numLeaves - 1;
    // 2 numLeaves - 1 without the doubling, which overflows at kMaxDepth.
    s.numNodes = s.numLeaves + s.numInternal;
    s.dim = dim;
    return s;
  }
  static constexpr TreeShape OfLeaves(int numLeaves, int dim = 0) {
    int depth = 0;
    while ((1 << depth) < numLeaves) ++depth;
    return OfDepth(depth, dim);
  }

  constexpr int Rows(Matrix m) const { return m == Matrix::Theta ? numInternal : numNodes; }
  // Rows of the three end to end, and where matrix m's first row is among
  // them: these count up to 2 * numNodes + numInternal, beyond 32 bits for
  // the deepest trees.
  constexpr int64_t AllRows() const { return 2 * static_cast<int64_t>(numNodes) + numInternal; }
  constexpr int64_t FirstRow(Matrix m) const {
    return m == Matrix::W            ? 0
           : m == Matrix::ThetaPrime ? numNodes
                                     : 2 * static_cast<int64_t>(numNodes);
  }
  // Values of matrix m, of the three, and the offset of row r in its matrix.
  constexpr int64_t Values(Matrix m) const { return static_cast<int64_t>(Rows(m)) * dim; }
  constexpr int64_t AllValues() const { return AllRows() * dim; }
  constexpr int64_t RowOffset(int64_t r) const { return r * dim; }
  // Whether the matrices can be held and counted with 32-bit sizes.
  constexpr bool FitsInt32() const { return dim >= 1 && AllValues() <= INT_MAX; }

  // The checked shapes of a size from outside. On Depth or Leaves the shape
  // is left as it was; on Size it is set, its matrices too large for
  // 32-bit counts (or dim below 1), for a caller that tells why.
  static constexpr ShapeFault Check(int depth, int dim, TreeShape& shape) {
    if (depth < 0 || depth > kMaxDepth) return ShapeFault::Depth;
    shape = OfDepth(depth, dim);
    return shape.FitsInt32() ? ShapeFault::None : ShapeFault::Size;
  }
  static constexpr ShapeFault CheckLeaves(int64_t numLeaves, int dim, TreeShape& shape) {
    if (numLeaves < 1 || numLeaves > (int64_t{1} << kMaxDepth) ||
        (numLeaves & (numLeaves - 1)) != 0)
      return ShapeFault::Leaves;
    shape = OfLeaves(static_cast<int>(numLeaves), dim);
    return shape.FitsInt32() ? ShapeFault::None : ShapeFault::Size;
  }
};

}  // namespace wyrl

#endif  // WYRL_TREE_SHAPE_H
