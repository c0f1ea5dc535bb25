// Double arithmetic with exactly one IEEE rounding per operation.
//
// The package promises the same bits whatever flags a user's Makevars passes.
// Compilers may otherwise fuse a product into the following sum (FMA
// contraction, on by default in GCC's GNU mode once -march allows FMA),
// reassociate or vectorise a sum, or fold constants under -ffast-math.
// Every operand and result here passes through an empty asm statement that
// the compiler must assume changes it, so each operation is computed on its
// own, in the order the code writes it. The statement emits no instruction.
#ifndef GAVREL_EXACT_ARITH_H
#define GAVREL_EXACT_ARITH_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace gavrel {
namespace exact {

inline double opaque(double x) {
#if defined(GAVREL_NO_BARRIERS)
  // Only the stand-alone check of the formulas (tools/arm64) builds this, to
  // show that without the barriers the compiler does change the results.
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__SSE2_MATH__))
  __asm__ volatile("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__ volatile("" : "+w"(x));
#elif defined(__GNUC__)
  // A memory operand also drops any wider register precision (x87).
  __asm__ volatile("" : "+m"(x));
#else
  volatile double stored = x;
  x = stored;
#endif
  return x;
}

inline double add(double a, double b) { return opaque(opaque(a) + opaque(b)); }
inline double sub(double a, double b) { return opaque(opaque(a) - opaque(b)); }
inline double mul(double a, double b) { return opaque(opaque(a) * opaque(b)); }
inline double div(double a, double b) { return opaque(opaque(a) / opaque(b)); }

// True for NA and every NaN, like R_isnancpp, but inline and decided from
// the bits, so -ffinite-math-only cannot fold it away.
inline bool is_nan(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & UINT64_C(0x7FFFFFFFFFFFFFFF)) > UINT64_C(0x7FF0000000000000);
}

// True for every double but NaN, NA and the infinities, decided from the
// bits for the same reason: under -ffinite-math-only a bare comparison lets
// a NaN coordinate through into a search that then never ends.
inline bool is_finite(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & UINT64_C(0x7FF0000000000000)) != UINT64_C(0x7FF0000000000000);
}

// Comparisons that are false when either side is NaN. Under
// -ffinite-math-only the compiler may assume there is no NaN and turn a bare
// comparison into one that holds for it (a bound into minsd, == into a
// test of the zero flag alone); the bit tests keep NaN out first.
inline bool greater(double a, double b) { return !is_nan(a) && !is_nan(b) && a > b; }
inline bool equal(double a, double b) { return !is_nan(a) && !is_nan(b) && a == b; }

#ifdef GAVREL_TRACE_MATH
// Defined by the stand-alone check of the formulas (tools/arm64), which
// records each math-library call so that a difference the platform's library
// makes can be told from one the compiled code makes.
void trace_math(const char* function, double x, double y, double result);
#else
inline void trace_math(const char*, double, double, double) {}
#endif

// The math library's functions, called on one value at a time. Without the
// barriers -ffast-math lets the compiler vectorise a loop of calls into the
// vector library, whose last bits differ, or rewrite a call (pow to sqrt,
// say) by algebra.
inline double traced(const char* function, double x, double y, double result) {
  trace_math(function, x, y, result);
  return result;
}

inline double sin(double x) { return traced("sin", x, 0.0, opaque(std::sin(opaque(x)))); }
inline double cos(double x) { return traced("cos", x, 0.0, opaque(std::cos(opaque(x)))); }
inline double asin(double x) { return traced("asin", x, 0.0, opaque(std::asin(opaque(x)))); }
inline double sqrt(double x) { return opaque(std::sqrt(opaque(x))); }
inline double exp(double x) { return traced("exp", x, 0.0, opaque(std::exp(opaque(x)))); }
inline double pow(double base, double exponent) {
  return traced("pow", base, exponent, opaque(std::pow(opaque(base), opaque(exponent))));
}

}  // namespace exact
}  // namespace gavrel

#endif
