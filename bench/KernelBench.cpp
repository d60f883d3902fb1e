// The vector kernels on inputs that stay in the first-level cache. Every
// benchmark reports MACs: multiply-adds per second (for ScaleVector the
// multiplies), counting one per element a call touches.
//
// Calls inside one timed loop are independent of each other, so these are
// throughput figures: the processor may overlap consecutive calls.
// DotProductLatency chains each call to the previous result and shows the
// time of one call on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "BenchData.h"
#include "Kernels.h"
#include "Tanh.h"

namespace {

using benchmark::Counter;
using wyrl::AddScaled;
using wyrl::DotProduct;
using wyrl::DotProductRows;
using wyrl::ScaleVector;
using wyrl::SparseAddScaled;
using wyrl::SparseDotProduct;
using wyrl::SparseRow;
using wyrl_bench::Generator;

std::vector<float> RandomVector(int n, uint64_t seed) {
  Generator gen(seed);
  std::vector<float> v(n);
  for (float& x : v) x = gen.Symmetric();
  return v;
}

void SetMacs(benchmark::State& state, double perIteration) {
  state.counters["MACs"] =
      Counter(perIteration * static_cast<double>(state.iterations()), Counter::kIsRate);
}

void BM_DotProduct(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> x = RandomVector(n, 1), y = RandomVector(n, 2);
  const float* xp = x.data();
  const float* yp = y.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(xp);
    float r = DotProduct(xp, yp, n);
    benchmark::DoNotOptimize(r);
  }
  SetMacs(state, n);
}
BENCHMARK(BM_DotProduct)->Name("Kernel/DotProduct")->ArgName("n")->Arg(4)->Arg(21)->Arg(100)->Arg(1000);

// Each call starts only when the previous result is known: the offset is 0
// unless the result is a NaN, which it never is, but the compiler cannot
// know that.
void BM_DotProductLatency(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> x = RandomVector(n + 1, 1), y = RandomVector(n, 2);
  float carry = 0.0f;
  for (auto _ : state) {
    const float* xp = x.data() + (carry != carry);
    carry = DotProduct(xp, y.data(), n);
  }
  benchmark::DoNotOptimize(carry);
  SetMacs(state, n);
}
BENCHMARK(BM_DotProductLatency)->Name("Kernel/DotProductLatency")->ArgName("n")->Arg(21)->Arg(100);

void BM_AddScaled(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> x = RandomVector(n, 1);
  std::vector<float> y = RandomVector(n, 2);
  float alpha = 0.001f;
  for (auto _ : state) {
    AddScaled(x.data(), y.data(), n, alpha);
    alpha = -alpha;  // keeps y bounded
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(y.data());
  SetMacs(state, n);
}
BENCHMARK(BM_AddScaled)->Name("Kernel/AddScaled")->ArgName("n")->Arg(4)->Arg(21)->Arg(100)->Arg(1000);

void BM_ScaleVector(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> x = RandomVector(n, 1);
  float alpha = 2.0f;
  for (auto _ : state) {
    ScaleVector(x.data(), x.data(), n, alpha);
    alpha = 1.0f / alpha;  // 2, 0.5, 2, ...: exact, bounded
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(x.data());
  SetMacs(state, n);
}
BENCHMARK(BM_ScaleVector)->Name("Kernel/ScaleVector")->ArgName("n")->Arg(4)->Arg(21)->Arg(100)->Arg(1000);

// A sparse point of nnz entries spread over a dense row of 8 nnz floats.
struct SparseInput {
  std::vector<float> values;
  std::vector<int> indices;
  std::vector<float> dense;
  SparseRow row;
  explicit SparseInput(int nnz) : values(RandomVector(nnz, 3)), dense(RandomVector(8 * nnz, 4)) {
    Generator gen(5);
    std::vector<char> taken(dense.size(), 0);
    while (static_cast<int>(indices.size()) < nnz) {
      const int f = gen.Index(static_cast<int>(dense.size()));
      if (!taken[f]) {
        taken[f] = 1;
        indices.push_back(f);
      }
    }
    std::sort(indices.begin(), indices.end());
    row = SparseRow{nnz, values.data(), indices.data()};
  }
};

void BM_SparseDotProduct(benchmark::State& state) {
  const int nnz = static_cast<int>(state.range(0));
  SparseInput in(nnz);
  const int dim = static_cast<int>(in.dense.size());
  const float* w = in.dense.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w);
    float r = SparseDotProduct(in.row, w, dim);
    benchmark::DoNotOptimize(r);
  }
  SetMacs(state, nnz);
}
BENCHMARK(BM_SparseDotProduct)->Name("Kernel/SparseDotProduct")->ArgName("nnz")->Arg(4)->Arg(21)->Arg(100)->Arg(1000);

void BM_SparseAddScaled(benchmark::State& state) {
  const int nnz = static_cast<int>(state.range(0));
  SparseInput in(nnz);
  const int dim = static_cast<int>(in.dense.size());
  float alpha = 0.001f;
  for (auto _ : state) {
    SparseAddScaled(in.row, in.dense.data(), dim, alpha);
    alpha = -alpha;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(in.dense.data());
  SetMacs(state, nnz);
}
BENCHMARK(BM_SparseAddScaled)->Name("Kernel/SparseAddScaled")->ArgName("nnz")->Arg(4)->Arg(21)->Arg(100)->Arg(1000);

// One point against count rows of n floats (the solver's case at D = 3 is
// 2 * 15 + 7 = 37 rows of 21), in passes of four rows or one row at a time.
struct RowsInput {
  std::vector<float> x, matrix, out;
  std::vector<const float*> rows;
  RowsInput(int count, int n)
      : x(RandomVector(n, 1)), matrix(RandomVector(count * n, 2)), out(count), rows(count) {
    for (int r = 0; r < count; ++r) rows[r] = matrix.data() + r * n;
  }
};

void BM_DotProductRows(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  RowsInput in(count, n);
  for (auto _ : state) {
    DotProductRows(in.x.data(), in.rows.data(), count, n, in.out.data());
    benchmark::ClobberMemory();
  }
  SetMacs(state, static_cast<double>(count) * n);
}
BENCHMARK(BM_DotProductRows)->Name("Kernel/DotProductRows")->ArgNames({"rows", "n"})
    ->Args({37, 21})->Args({38, 21})->Args({157, 51});

void BM_DotProductLoop(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  RowsInput in(count, n);
  for (auto _ : state) {
    for (int r = 0; r < count; ++r) in.out[r] = DotProduct(in.x.data(), in.rows[r], n);
    benchmark::ClobberMemory();
  }
  SetMacs(state, static_cast<double>(count) * n);
}
BENCHMARK(BM_DotProductLoop)->Name("Kernel/DotProductLoop")->ArgNames({"rows", "n"})
    ->Args({37, 21})->Args({38, 21})->Args({157, 51});

#if WYRL_EIGHT_WIDE_KERNELS
// The solver's two wide kernels at 8 lanes (AVX2) and 16 (AVX-512), the
// first argument; a lane count this processor lacks is skipped.
bool LanesRun(benchmark::State& state, int lanes) {
  if (wyrl::KernelLanesAvailable() >= lanes) return true;
  state.SkipWithError("this processor does not run the kernel");
  return false;
}

// AddScaledPoints of 16 points into a row of n floats (a batch's updates of
// one parameter row).
void BM_AddScaledPointsLanes(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  if (!LanesRun(state, lanes)) return;
  const int kPoints = 16;
  const std::vector<float> matrix = RandomVector(kPoints * n, 3), alphas = RandomVector(kPoints, 4);
  std::vector<const float*> xs(kPoints);
  std::vector<int> picks(kPoints);
  for (int k = 0; k < kPoints; ++k) {
    xs[k] = matrix.data() + k * n;
    picks[k] = k;
  }
  std::vector<float> y = RandomVector(n, 5);
  const auto kernel =
      lanes == 16 ? wyrl::AddScaledPointsSixteenWide : wyrl::AddScaledPointsEightWide;
  for (auto _ : state) {
    kernel(xs.data(), alphas.data(), picks.data(), kPoints, y.data(), n);
    benchmark::ClobberMemory();
  }
  SetMacs(state, static_cast<double>(kPoints) * n);
}
BENCHMARK(BM_AddScaledPointsLanes)->Name("Kernel/AddScaledPoints")->ArgNames({"lanes", "n"})
    ->ArgsProduct({{8, 16}, {21, 51, 100, 785}});

// DotProductPairedRows of one point with count rows of n floats (D = 3: 37
// rows, D = 6: 2 * 63 + 64 - 1 = 189).
void BM_PairedRowsLanes(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1)), n = static_cast<int>(state.range(2));
  if (!LanesRun(state, lanes)) return;
  RowsInput in(count, n);
  std::vector<float> paired(static_cast<size_t>((count + 1) / 2) * wyrl::PairedRowFloats(n));
  for (int r = 0; r < count; ++r) wyrl::PutPairedRow(in.rows[r], r, n, paired.data());
  const auto kernel =
      lanes == 16 ? wyrl::DotProductPairedRowsSixteenWide<> : wyrl::DotProductPairedRows<>;
  for (auto _ : state) {
    kernel(in.x.data(), paired.data(), in.rows.data(), count, n, in.out.data());
    benchmark::ClobberMemory();
  }
  SetMacs(state, static_cast<double>(count) * n);
}
BENCHMARK(BM_PairedRowsLanes)->Name("Kernel/PairedRows")->ArgNames({"lanes", "rows", "n"})
    ->ArgsProduct({{8, 16}, {37, 189}, {21, 51, 101, 201, 401, 785}});
#endif

// The hyperbolic tangent of n values by one kernel (0 the C library's
// tanhf and 1 the core's scalar reference, a value at a time; 2 four lanes,
// 3 eight lanes, 4 sixteen): per_value in nanoseconds. The values are symmetric, their
// magnitudes log-uniform from 2^-8 to 2^5, so that every branch of the
// scalar code is taken.
std::vector<float> TanhInputs(int n) {
  Generator gen(9);
  std::vector<float> v(n);
  for (float& x : v) x = std::copysign(std::exp2(-8.0f + 13.0f * (0.5f * gen.Symmetric() + 0.5f)),
                                       gen.Symmetric());
  return v;
}

const struct {
  wyrl::TanhKernel kernel;
  const char* counter;
} kTanhKernels[] = {{wyrl::TanhKernel::Library, "library_ns"},
                    {wyrl::TanhKernel::Scalar, "scalar_ns"},
                    {wyrl::TanhKernel::FourWide, "four_ns"},
                    {wyrl::TanhKernel::EightWide, "eight_ns"},
                    {wyrl::TanhKernel::SixteenWide, "sixteen_ns"}};
const int kNumTanhKernels = sizeof kTanhKernels / sizeof kTanhKernels[0];

void BM_Tanh(benchmark::State& state) {
  const wyrl::TanhKernel kernel = kTanhKernels[state.range(0)].kernel;
  const int n = static_cast<int>(state.range(1));
  if (!wyrl::TanhKernelRuns(kernel)) {
    state.SkipWithError("this processor does not run the kernel");
    return;
  }
  const wyrl::TanhFunction tanh = wyrl::TanhFunctionOf(kernel);
  const std::vector<float> in = TanhInputs(n);
  std::vector<float> out(n);
  for (auto _ : state) {
    tanh(in.data(), out.data(), n);
    benchmark::ClobberMemory();
  }
  state.counters["per_value"] =
      Counter(static_cast<double>(state.iterations()) * n, Counter::kIsRate | Counter::kInvert);
}
BENCHMARK(BM_Tanh)->Name("Kernel/Tanh")->ArgNames({"kernel", "n"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {4, 15, 22, 1024}});

// The kernels over the same 1024 values alternately in every iteration, so
// that all see the same machine: library_ns, scalar_ns, four_ns, eight_ns
// and sixteen_ns per value, and the C library's time over each vector kernel's.
void BM_TanhInterleaved(benchmark::State& state) {
  const int n = 1024;
  const std::vector<float> in = TanhInputs(n);
  std::vector<float> out(n);
  double seconds[kNumTanhKernels] = {};
  for (auto _ : state) {
    for (int k = 0; k < kNumTanhKernels; ++k) {
      if (!wyrl::TanhKernelRuns(kTanhKernels[k].kernel)) continue;
      const wyrl::TanhFunction tanh = wyrl::TanhFunctionOf(kTanhKernels[k].kernel);
      const auto start = std::chrono::steady_clock::now();
      for (int repeat = 0; repeat < 16; ++repeat) {
        tanh(in.data(), out.data(), n);
        benchmark::ClobberMemory();
      }
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double values = static_cast<double>(state.iterations()) * 16 * n;
  for (int k = 0; k < kNumTanhKernels; ++k)
    if (seconds[k] > 0) state.counters[kTanhKernels[k].counter] = seconds[k] / values * 1e9;
  if (seconds[2] > 0) state.counters["four_x"] = seconds[0] / seconds[2];
  if (seconds[3] > 0) state.counters["eight_x"] = seconds[0] / seconds[3];
}
BENCHMARK(BM_TanhInterleaved)->Name("Kernel/TanhInterleaved")->MinTime(1.0)->UseRealTime();

// The check before first use, the whole of it: the time a process spends
// on its first tangent.
void BM_TanhCheck(benchmark::State& state) {
  const wyrl::TanhFunction library = wyrl::TanhFunctionOf(wyrl::TanhKernel::Library);
  wyrl::TanhKernel chosen = wyrl::TanhKernel::Library;
  for (auto _ : state) chosen = wyrl::ChooseTanhKernel(library);
  state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_TanhCheck)->Name("Kernel/TanhCheck")->Unit(benchmark::kMillisecond);

}  // namespace
