// The single-precision hyperbolic tangent of the solver and the evaluator.
//
// The reference is the core's own scalar function, ScalarTanh: the GNU C
// library's tanhf (2.36), which goes back to Sun's fdlibm, step for step in
// single precision. It gives that library's result for every one of the
// 2^32 floats, so the models trained on Linux keep their bits, and it gives
// them on every platform: MinGW's tanhf and the GNU C library's differ in
// the last bit for about one argument in twenty, and a trained model depends on
// every one of them.
//
// Three vector kernels take the same steps on four lanes (SSE2, every x86-64
// processor), on eight (AVX2) and on sixteen (AVX-512), the last two where
// the processor has them (compiled for those functions alone, so the build
// runs everywhere), each branch of the scalar code a blend of lanes, and
// equal the reference on all 2^32 floats.
//
// The core takes its tangents through Tanh, by the kernel that
// ChosenTanhKernel names. Before first use that choice checks the vector
// kernels (TanhAgrees): with the GNU C library against the library's own
// tanhf, and if they differ (a later version whose tanhf changed) the
// library's is used everywhere, so that the platform's own bits follow;
// elsewhere (MinGW, other C libraries) against the reference, which is used
// regardless, for the same bits as on Linux.
#ifndef WYRL_TANH_H
#define WYRL_TANH_H

namespace wyrl {

// The reference, one value.
float ScalarTanh(float x);

// out[i] = tanh(in[i]) for i < n, by ChosenTanhKernel(). in and out may be
// the same array; otherwise they must not overlap.
void Tanh(const float* in, float* out, int n);

// The ways to take the tangent of an array: the C library's tanhf and the
// reference a value at a time, and the vector kernels.
enum class TanhKernel { Library, Scalar, FourWide, EightWide, SixteenWide };

// An array routine: out[i] = tanh(in[i]) for i < n, with in and out as for
// Tanh.
using TanhFunction = void (*)(const float* in, float* out, int n);

// The kernel Tanh uses: with the GNU C library the first of SixteenWide
// (only when WYRL_VECTOR_LANES asks for sixteen lanes, see KernelLanes in
// Kernels.h), EightWide and FourWide that this processor runs, that those
// lanes allow and that agrees with the library's tanhf, else Library;
// elsewhere the first that agrees with the reference, else Scalar. Chosen on
// the first call of Tanh or of this function and kept for the life of the
// process in a function-local static, whose initialisation the language
// makes thread-safe (a second thread waits for the first's check). It
// depends only on the processor, the C library and WYRL_VECTOR_LANES, never
// on what is computed.
TanhKernel ChosenTanhKernel();

// The choice that ChosenTanhKernel makes, with library standing for the C
// library's tanhf.
TanhKernel ChooseTanhKernel(TanhFunction library);

// Whether this build and processor can run kernel (Library and Scalar
// always can).
bool TanhKernelRuns(TanhKernel kernel);

// The array routine of a kernel that runs here.
TanhFunction TanhFunctionOf(TanhKernel kernel);

// The check before first use: whether candidate returns the bits of
// reference (NaNs compared as bits too) for 2^20 inputs spread over every
// sign and exponent (2048 per exponent, the high mantissa bits in steps,
// the low ones mixed), and for the inputs around every point where the
// vector kernels change branch. A few milliseconds.
bool TanhAgrees(TanhFunction candidate, TanhFunction reference);

}  // namespace wyrl

#endif  // WYRL_TANH_H
