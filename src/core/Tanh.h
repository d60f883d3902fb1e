// The single-precision hyperbolic tangent of the solver and the evaluator,
// computed by the core rather than by the C library so that it gives the
// same bits on every platform: MinGW's tanhf and the GNU C library's differ
// in the last bit for about one argument in ten, and a trained model depends
// on every one of them.
//
// It is the GNU C library's tanhf (2.36), which goes back to Sun's fdlibm,
// step for step in single precision, and gives that library's result for
// every one of the 2^32 floats (the core test compares a sample and pins the
// results), so the models trained on Linux keep their bits.
#ifndef WYRL_TANH_H
#define WYRL_TANH_H

namespace wyrl {

float Tanh(float x);

}  // namespace wyrl

#endif  // WYRL_TANH_H
