// Vector kernels, sparse points, timing and the report helpers.
//
// The kernels are checked bit for bit against plain scalar code that adds in
// the fixed order: four partial sums over blocks of four, ((s0+s1)+s2)+s3,
// then the tail one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "DataText.h"
#include "Kernels.h"
#include "Mean.h"
#include "Points.h"
#include "Records.h"
#include "TestSupport.h"
#include "Timing.h"

namespace {

using wyrl::AddScaled;
using wyrl::AddScaledPoints;
using wyrl::AddScaledPointsFourWide;
using wyrl::avg;
using wyrl::BuildSparseData;
using wyrl::DotProduct;
using wyrl::DotProductRows;
using wyrl::EightWideKernelsRun;
using wyrl::ElapsedMilliseconds;
using wyrl::FeatureRow;
using wyrl::FreeSparseData;
using wyrl::PairedRowFloats;
using wyrl::PutPairedRow;
using wyrl::ScaleVector;
using wyrl::SparseAddScaled;
using wyrl::SparseDotProduct;
using wyrl::SparseDotProductRows;
using wyrl::SparseRow;
#if WYRL_EIGHT_WIDE_KERNELS
using wyrl::AddScaledPointsEightWide;
using wyrl::AddScaledPointsSixteenWide;
using wyrl::DotProductPairedRows;
using wyrl::DotProductPairedRowsSixteenWide;
#endif
using wyrl::KernelLanesAvailable;
using wyrl_test::Bits;
using wyrl_test::ScalarDot;
using wyrl_test::ScalarSparseDot;

float SequentialDot(const float* x, const float* y, int n) {
  float total = 0.0f;
  for (int i = 0; i < n; ++i) total = total + x[i] * y[i];
  return total;
}

// Values spread over many magnitudes and both signs, so that any other order
// of additions changes the last bits.
std::vector<float> WideValues(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-6, 6);
  std::vector<float> v(n);
  for (float& e : v) e = std::ldexp(mantissa(gen), exponent(gen));
  return v;
}

// A sparse row that owns its arrays.
struct OwnedRow {
  std::vector<float> values;
  std::vector<int> indices;
  SparseRow row() { return SparseRow{static_cast<int>(values.size()), values.data(), indices.data()}; }
};

const int kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 17, 64, 1001};
const int kOffsets[] = {0, 1, 2, 3};

TEST(DenseKernels, DotProductAddsInTheFixedOrder) {
  bool orderMatters = false;
  for (int n : kLengths) {
    for (int offset : kOffsets) {
      SCOPED_TRACE(testing::Message() << "n " << n << " offset " << offset);
      const std::vector<float> x = WideValues(n + offset, 17u * n + 1);
      const std::vector<float> y = WideValues(n + offset, 31u * n + 2);
      const float expected = ScalarDot(x.data() + offset, y.data() + offset, n);
      EXPECT_EQ(Bits(DotProduct(x.data() + offset, y.data() + offset, n)), Bits(expected));
      if (expected != SequentialDot(x.data() + offset, y.data() + offset, n)) orderMatters = true;
    }
  }
  // Otherwise the data would not tell the fixed order from a plain sum.
  EXPECT_TRUE(orderMatters);
}

TEST(DenseKernels, DotProductExamples) {
  const float none = 0.0f;
  EXPECT_EQ(Bits(DotProduct(&none, &none, 0)), Bits(0.0f));

  // Partial sums s0 = 1 + 1 and s1 = 1e8 - 1e8: 2, where adding the
  // products one by one gives 0 (1e8 + 1 rounds to 1e8).
  const float x[8] = {1, 1e8f, 0, 0, 1, -1e8f, 0, 0};
  const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(DotProduct(x, ones, 8), 2.0f);
  EXPECT_EQ(SequentialDot(x, ones, 8), 0.0f);

  // Five elements: the fifth product is added after the four lanes.
  const float a[5] = {1e8f, 1, -1e8f, 0, 1};
  EXPECT_EQ(DotProduct(a, ones, 5), ((1e8f + 1.0f) + -1e8f) + 0.0f + 1.0f);
  EXPECT_EQ(DotProduct(a, ones, 5), 1.0f);
}

TEST(DenseKernels, AddScaledAndScaleVectorRoundEachStep) {
  const float alpha = -0.7391f;
  for (int n : kLengths) {
    for (int offset : kOffsets) {
      SCOPED_TRACE(testing::Message() << "n " << n << " offset " << offset);
      const std::vector<float> x = WideValues(n + offset + 1, 5u * n + 3);
      std::vector<float> y = WideValues(n + offset + 1, 7u * n + 4);
      std::vector<float> expectedY = y;
      for (int i = 0; i < n; ++i) expectedY[offset + i] = x[offset + i] * alpha + expectedY[offset + i];
      AddScaled(x.data() + offset, y.data() + offset, n, alpha);
      for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(Bits(y[i]), Bits(expectedY[i])) << "element " << i;

      // In place, and into another vector.
      std::vector<float> z = x;
      std::vector<float> expectedZ = x;
      for (int i = 0; i < n; ++i) expectedZ[offset + i] = expectedZ[offset + i] * alpha;
      ScaleVector(z.data() + offset, z.data() + offset, n, alpha);
      for (size_t i = 0; i < z.size(); ++i) ASSERT_EQ(Bits(z[i]), Bits(expectedZ[i])) << "element " << i;
      std::vector<float> w = y;
      ScaleVector(x.data() + offset, w.data() + offset, n, alpha);
      for (size_t i = 0; i < w.size(); ++i) {
        const bool inside = i >= static_cast<size_t>(offset) && i < static_cast<size_t>(offset + n);
        ASSERT_EQ(Bits(w[i]), Bits(inside ? expectedZ[i] : y[i])) << "element " << i;
      }
    }
  }
}

TEST(DenseKernels, AddScaledDoesNotFuseTheMultiplyAndAdd) {
  // x * alpha = 1 + 2^-23 + 2^-46 exactly; rounded first it loses the 2^-46,
  // so adding -(1 + 2^-23) gives 0, while a fused step would give 2^-46.
  const float x[5] = {1.0f + 0x1p-23f, 1.0f + 0x1p-23f, 1.0f + 0x1p-23f, 1.0f + 0x1p-23f,
                      1.0f + 0x1p-23f};
  float y[5];
  for (float& v : y) v = -(1.0f + 0x1p-22f);
  AddScaled(x, y, 5, 1.0f + 0x1p-23f);
  for (float v : y) EXPECT_EQ(v, 0.0f);
}

// A point and count rows of n values, all unaligned, and room for one
// result more than count, which a kernel must leave as it is.
struct RowsCase {
  int n, count;
  std::vector<float> x;
  std::vector<std::vector<float>> rows;
  std::vector<const float*> pointers;
  std::vector<float> out;
  RowsCase(int n_, int count_) : n(n_), count(count_), x(WideValues(n + 1, 100u + n)) {
    for (int r = 0; r < count; ++r) rows.push_back(WideValues(n + 1, 1000u * r + n));
    for (auto& row : rows) pointers.push_back(row.data() + 1);
    out.assign(count + 1, 42.0f);
  }
  const float* point() const { return x.data() + 1; }
  // Each result equal to DotProduct of its row.
  void ExpectOneRowAtATime() const {
    for (int r = 0; r < count; ++r)
      EXPECT_EQ(Bits(out[r]), Bits(DotProduct(point(), pointers[r], n))) << "row " << r;
    EXPECT_EQ(out[count], 42.0f) << "wrote past the last row";
  }
};

TEST(DenseKernels, DotProductRowsMatchesOneRowAtATime) {
  for (int n : {0, 3, 4, 7, 33}) {
    for (int count = 1; count <= 9; ++count) {
      SCOPED_TRACE(testing::Message() << "n " << n << " rows " << count);
      RowsCase c(n, count);
      DotProductRows(c.point(), c.pointers.data(), count, n, c.out.data());
      c.ExpectOneRowAtATime();
    }
  }
}

#if WYRL_EIGHT_WIDE_KERNELS
TEST(DenseKernels, PairedRowsMatchOneRowAtATime) {
  // Rows in groups of four on eight lanes, or of sixteen, eight and four on
  // sixteen, and the rest on four; the paired copy holds the full blocks
  // only, so the tails are read from the rows.
  using Kernel = void (*)(const float*, const float*, const float* const*, int, int, float*);
  const struct {
    const char* name;
    int lanes;
    Kernel kernel;
  } kernels[] = {{"eight lanes", 8, DotProductPairedRows},
                 {"sixteen lanes", 16, DotProductPairedRowsSixteenWide}};
  for (const auto& k : kernels) {
    if (KernelLanesAvailable() < k.lanes) {
      std::cout << "[ SKIPPED  ] " << k.name << ": not on this processor\n";
      continue;
    }
    for (int n : {0, 1, 3, 4, 5, 8, 17, 21, 33, 257}) {
      for (int count : {1, 3, 4, 5, 8, 9, 13, 16, 20, 29, 33}) {
        SCOPED_TRACE(testing::Message() << k.name << " n " << n << " rows " << count);
        RowsCase c(n, count);
        std::vector<float> paired(static_cast<size_t>((count + 1) / 2) * PairedRowFloats(n) + 1);
        for (int r = 0; r < count; ++r) PutPairedRow(c.pointers[r], r, n, paired.data() + 1);
        k.kernel(c.point(), paired.data() + 1, c.pointers.data(), count, n, c.out.data());
        c.ExpectOneRowAtATime();
      }
    }
  }
}
#endif

TEST(DenseKernels, LanesAskedForAtMostThoseAvailable) {
  // WYRL_VECTOR_LANES's value, or null when unset, against the kernel's
  // lanes by default and the widest available.
  const struct {
    int available;
    const char* asked;
    int byDefault, lanes;
  } cases[] = {{16, nullptr, 16, 16}, {16, nullptr, 8, 8},  {8, nullptr, 16, 8},
               {4, nullptr, 16, 4},   {16, "4", 16, 4},     {16, "8", 16, 8},
               {16, "16", 8, 16},     {8, "16", 8, 8},      {16, "32", 8, 8},
               {16, "", 16, 16},      {16, "16x", 8, 8},    {16, "0", 8, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(wyrl::detail::ChooseKernelLanes(c.available, c.asked, c.byDefault), c.lanes)
        << c.available << " available, asked " << (c.asked ? c.asked : "(unset)") << ", "
        << c.byDefault << " by default";
}

TEST(DenseKernels, AddScaledPointsMatchesOnePointAtATime) {
  // Every length up to 32 (four lanes) or 40 (eight) takes its own block
  // shapes; longer rows add blocks of 16 or 32 first. Sixteen lanes mask
  // the last register and add blocks of 64 above 64. The picks skip some
  // points and take them out of order of storage, as the solver does.
  using Kernel = void (*)(const float* const*, const float*, const int*, int, float*, int);
  std::vector<std::pair<const char*, Kernel>> kernels = {{"chosen", AddScaledPoints},
                                                         {"four lanes", AddScaledPointsFourWide}};
#if WYRL_EIGHT_WIDE_KERNELS
  if (EightWideKernelsRun()) kernels.push_back({"eight lanes", AddScaledPointsEightWide});
  if (KernelLanesAvailable() >= 16)
    kernels.push_back({"sixteen lanes", AddScaledPointsSixteenWide});
  else
    std::cout << "[ SKIPPED  ] sixteen lanes: not on this processor\n";
#endif
  for (const auto& [name, kernel] : kernels) {
    for (int n : {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 21, 31, 32, 33, 39, 40, 41, 47, 48, 63,
                  64, 65, 71, 100, 129, 130}) {
      for (int offset : kOffsets) {
        for (int count : {0, 1, 6}) {
          SCOPED_TRACE(testing::Message() << name << " n " << n << " offset " << offset << " points "
                                          << count);
          std::vector<std::vector<float>> xs;
          std::vector<const float*> pointers;
          for (int k = 0; k < 8; ++k) xs.push_back(WideValues(n + offset, 300u * k + n));
          for (auto& x : xs) pointers.push_back(x.data() + offset);
          const std::vector<float> alphas = WideValues(8, 17u + n);
          const int picks[] = {0, 2, 3, 7, 5, 6};
          std::vector<float> y = WideValues(n + offset + 1, 900u + n);
          std::vector<float> expected = y;
          for (int c = 0; c < count; ++c)
            AddScaled(pointers[picks[c]], expected.data() + offset, n, alphas[picks[c]]);
          kernel(pointers.data(), alphas.data(), picks, count, y.data() + offset, n);
          for (size_t i = 0; i < y.size(); ++i)
            ASSERT_EQ(Bits(y[i]), Bits(expected[i])) << "element " << i;
        }
      }
    }
  }
}

// PointDots of G rows with a point whose features are stored and whose
// last value, 1, is not: each result equal to ScalarDot of the point with
// the 1 stored.
template <int G>
void ExpectImpliedOneDots(const float* features, const std::vector<float>& stored,
                          const std::vector<const float*>& rows) {
  const int n = static_cast<int>(stored.size());
  float out[G + 1];
  out[G] = 42.0f;
  wyrl::PointDots<G>(FeatureRow{features}, rows.data(), n, out);
  for (int g = 0; g < G; ++g)
    EXPECT_EQ(Bits(out[g]), Bits(ScalarDot(stored.data(), rows[g], n))) << G << " rows, row " << g;
  EXPECT_EQ(out[G], 42.0f) << "wrote past the last row";
}

TEST(DenseKernels, ImpliedOneAddsWhereTheStoredOneWould) {
  // The 1 falls in the last block of four when the point's length is a
  // multiple of four, otherwise in the tail.
  bool orderMatters = false;
  for (int features : {0, 1, 2, 3, 4, 5, 7, 16, 17, 1000}) {
    for (int offset : kOffsets) {
      const int n = features + 1;
      SCOPED_TRACE(testing::Message() << "features " << features << " offset " << offset);
      // Exactly the features and nothing after them, so that a read of the
      // 1 from memory is a read past the array.
      const std::vector<float> values = WideValues(offset + features, 23u * n + offset);
      std::vector<float> stored(values.begin() + offset, values.end());
      stored.push_back(1.0f);
      std::vector<std::vector<float>> rows;
      std::vector<const float*> pointers;
      for (int r = 0; r < 5; ++r) rows.push_back(WideValues(n + 1, 700u * r + n));
      for (auto& row : rows) pointers.push_back(row.data() + 1);  // unaligned rows
      const float* x = values.data() + offset;
      ExpectImpliedOneDots<1>(x, stored, pointers);
      ExpectImpliedOneDots<2>(x, stored, pointers);
      ExpectImpliedOneDots<3>(x, stored, pointers);
      ExpectImpliedOneDots<4>(x, stored, pointers);
      ExpectImpliedOneDots<5>(x, stored, pointers);
      if (ScalarDot(stored.data(), pointers[0], n) != SequentialDot(stored.data(), pointers[0], n))
        orderMatters = true;
    }
  }
  EXPECT_TRUE(orderMatters);
}

TEST(SparseKernels, WorkedExamples) {
  OwnedRow x{{2.0f, -1.0f}, {0, 3}};
  const float w[4] = {1, 5, 5, 4};
  for (int dim : {0, 4, 1000}) EXPECT_EQ(SparseDotProduct(x.row(), w, dim), -2.0f) << "dim " << dim;

  float y[4] = {1, 1, 1, 1};
  SparseAddScaled(x.row(), y, 4, 0.5f);
  EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{2, 1, 1, 0.5f}));

  OwnedRow empty;
  EXPECT_EQ(Bits(SparseDotProduct(empty.row(), w, 4)), Bits(0.0f));
  SparseAddScaled(empty.row(), y, 4, 3.0f);
  EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{2, 1, 1, 0.5f}));

  // An explicitly stored zero is an entry: it contributes 0 and takes a lane.
  OwnedRow withZero{{2.0f, 0.0f, -1.0f}, {0, 1, 3}};
  EXPECT_EQ(SparseDotProduct(withZero.row(), w, 4), -2.0f);
  float z[4] = {1, 1, 1, 1};
  SparseAddScaled(withZero.row(), z, 4, 0.5f);
  EXPECT_EQ(std::vector<float>(z, z + 4), (std::vector<float>{2, 1, 1, 0.5f}));
}

TEST(SparseKernels, LanesRunOverStoredEntries) {
  const std::vector<float> ones(8, 1.0f);
  // Every entry stored: the lanes are those of the dense row, giving 2.
  OwnedRow all{{1, 1e8f, 0, 0, 1, -1e8f, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(SparseDotProduct(all.row(), ones.data(), 8), 2.0f);
  // Zeros dropped: the four entries fill the four lanes, ((1 + 1e8) + 1) - 1e8 = 0.
  OwnedRow dropped{{1, 1e8f, 1, -1e8f}, {0, 1, 4, 5}};
  EXPECT_EQ(SparseDotProduct(dropped.row(), ones.data(), 8), 0.0f);
}

TEST(SparseKernels, MatchScalarCodeBitForBit) {
  std::mt19937 gen(7);
  bool orderMatters = false;
  for (int nnz : kLengths) {
    SCOPED_TRACE(testing::Message() << "nnz " << nnz);
    const int dim = 2 * nnz + 3;
    const std::vector<float> w = WideValues(dim, 11u + nnz);
    OwnedRow x;
    x.values = WideValues(nnz, 13u + nnz);
    for (int j = 0, index = 0; j < nnz; ++j) {
      index += 1 + static_cast<int>(gen() % 2);
      x.indices.push_back(index);
      if (j % 5 == 2) x.values[j] = 0.0f;
    }
    const float expected = ScalarSparseDot(x.row(), w.data());
    EXPECT_EQ(Bits(SparseDotProduct(x.row(), w.data(), dim)), Bits(expected));
    float sequential = 0.0f;
    for (int j = 0; j < nnz; ++j) sequential = sequential + x.values[j] * w[x.indices[j]];
    if (sequential != expected) orderMatters = true;

    const float alpha = 1.3f;
    std::vector<float> y = WideValues(dim, 19u + nnz);
    std::vector<float> expectedY = y;
    for (int j = 0; j < nnz; ++j)
      expectedY[x.indices[j]] = x.values[j] * alpha + expectedY[x.indices[j]];
    SparseAddScaled(x.row(), y.data(), dim, alpha);
    for (int i = 0; i < dim; ++i) ASSERT_EQ(Bits(y[i]), Bits(expectedY[i])) << "element " << i;

    for (int count = 1; count <= 9; ++count) {
      std::vector<std::vector<float>> rows;
      std::vector<const float*> pointers;
      for (int r = 0; r < count; ++r) rows.push_back(WideValues(dim, 500u * r + nnz));
      for (auto& row : rows) pointers.push_back(row.data());
      std::vector<float> out(count);
      SparseDotProductRows(x.row(), pointers.data(), count, dim, out.data());
      for (int r = 0; r < count; ++r)
        EXPECT_EQ(Bits(out[r]), Bits(ScalarSparseDot(x.row(), pointers[r]))) << count << " rows, row " << r;
    }
  }
  EXPECT_TRUE(orderMatters);
}

TEST(SparseData, BuildsOnePointPerColumn) {
  // Four columns: {0.1 at 0, 1e300 at 2}, empty, {0 at 1}, {-1e300 at 0, -2.5 at 3}.
  const int64_t starts[] = {0, 2, 2, 3, 5};
  const int64_t rowIndices[] = {0, 2, 1, 0, 3};
  const double values[] = {0.1, 1e300, 0.0, -1e300, -2.5};
  SparseRow* rows = BuildSparseData(starts, rowIndices, values, 4);
  ASSERT_NE(rows, nullptr);

  ASSERT_EQ(rows[0].nnz, 2);
  EXPECT_EQ(rows[0].indices[0], 0);
  EXPECT_EQ(rows[0].indices[1], 2);
  EXPECT_EQ(rows[0].values[0], 0.1f);
  EXPECT_GT(static_cast<double>(rows[0].values[0]), 0.1);  // nearest float lies above 0.1
  EXPECT_EQ(rows[0].values[1], std::numeric_limits<float>::infinity());

  EXPECT_EQ(rows[1].nnz, 0);

  ASSERT_EQ(rows[2].nnz, 1);  // an explicit zero stays an entry
  EXPECT_EQ(rows[2].indices[0], 1);
  EXPECT_EQ(rows[2].values[0], 0.0f);

  ASSERT_EQ(rows[3].nnz, 2);
  EXPECT_EQ(rows[3].values[0], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(rows[3].indices[1], 3);
  EXPECT_EQ(rows[3].values[1], -2.5f);

  const float w[4] = {1, 1, 1, 1};
  EXPECT_EQ(SparseDotProduct(rows[1], w, 4), 0.0f);
  FreeSparseData(rows, 4);

  const int64_t noColumns[] = {0};
  SparseRow* none = BuildSparseData(noColumns, nullptr, nullptr, 0);
  FreeSparseData(none, 0);
}

TEST(Timing, ElapsedMillisecondsFromTimeOfDay) {
  const struct {
    long startSec, startUsec, endSec, endUsec;
    double expected;
  } cases[] = {
      {5, 500, 6, 0, 999.5},            // 1 s and -500 us
      {7, 100, 7, 350, 0.25},           // 250 us
      {0, 0, 0, 0, 0.0},                //
      {1000, 999999, 1002, 1, 1000.002},  // borrow across a second
      {3, 0, 5, 0, 2000.0},
  };
  for (const auto& c : cases) {
    wyrl::ClockReading start, end;
    start.whole = c.startSec;
    start.micros = c.startUsec;
    end.whole = c.endSec;
    end.micros = c.endUsec;
    EXPECT_DOUBLE_EQ(ElapsedMilliseconds(start, end), c.expected)
        << c.startSec << "." << c.startUsec << " to " << c.endSec << "." << c.endUsec;
  }
}

TEST(Helpers, AverageSumsInIndexOrder) {
  const float halves[] = {0.5f, 1.0f};
  EXPECT_EQ(avg(halves, 2), 0.75f);
  // In index order 1e8 + 1 rounds to 1e8, so the sum is 1, not 2.
  const float f[] = {1e8f, 1.0f, -1e8f, 1.0f};
  EXPECT_EQ(avg(f, 4), 0.25f);
  const double d[] = {1e16, 1.0, -1e16, 1.0};
  EXPECT_EQ(avg(d, 4), 0.25);
  const double times[] = {1.0, 2.0, 4.0};
  EXPECT_EQ(avg(times, 3), 7.0 / 3.0);
  EXPECT_TRUE(std::isnan(avg(f, 0)));
  EXPECT_TRUE(std::isnan(avg(d, 0)));
  static_assert(std::is_same<decltype(avg(f, 1)), float>::value, "float mean");
  static_assert(std::is_same<decltype(avg(d, 1)), double>::value, "double mean");
}

}  // namespace
