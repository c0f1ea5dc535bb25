// The one guard of every entry point: the error barrier, which turns a C++
// exception into an R error and resumes a jump out of R that an
// unwind-protected call turned into an exception (Rcpp's END_RCPP does so
// once the C++ frames have unwound), and the protected result; and the
// conversion of arguments. The body converts its own arguments, in its own
// order, and calls its worker.
#ifndef GAVREL_BOUNDARY_GUARD_H
#define GAVREL_BOUNDARY_GUARD_H

#include <Rcpp.h>

namespace gavrel {

namespace detail {

// The R type that Rcpp::as<T> reads: a scalar's, or a vector's own.
template <typename T>
struct ConvertedTo {
  static constexpr int rtype = Rcpp::traits::r_sexptype_traits<T>::rtype;
  static constexpr bool scalar = true;
};
template <int RTYPE, template <class> class Storage>
struct ConvertedTo<Rcpp::Vector<RTYPE, Storage>> {
  static constexpr int rtype = RTYPE;
  static constexpr bool scalar = false;
};

template <int RTYPE>
SEXP coerce(void* x) {
  return Rf_coerceVector(static_cast<SEXP>(x), RTYPE);
}

}  // namespace detail

// An argument converted as Rcpp::as<T>(x) converts it, with the same
// results and errors. Where Rcpp would coerce another vector type, which may
// warn (imaginary parts discarded, integers out of range), the coercion is
// unwind-protected: a jump out of the warning (a handler, options(warn =
// 2)) then unwinds the handles of the arguments converted before it, and
// the barrier resumes it. A scalar's length is checked first, as Rcpp does.
template <typename T>
T converted(SEXP x) {
  using Target = detail::ConvertedTo<T>;
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      if (TYPEOF(x) != Target::rtype && (!Target::scalar || Rf_length(x) == 1)) {
        const Rcpp::Shield<SEXP> coerced(Rcpp::unwindProtect(&detail::coerce<Target::rtype>, x));
        return Rcpp::as<T>(coerced);
      }
      break;
    default:
      break;
  }
  return Rcpp::as<T>(x);
}

// No random-number scope: the package's own routines draw no random numbers,
// and without a scope they leave .Random.seed as it was.
struct NoRngScope {};

// The random-number scope of the three original routines, which load R's
// random-number state on entry and write it back on exit, as they always
// have.
using RngScope = Rcpp::RNGScope;

// Runs body() inside the error barrier and returns its result. The result
// holder is declared before the scope, so that it keeps the result protected
// while the scope closes; the body's argument handles are released when it
// returns, before that. Each entry point is its own instantiation, so each
// keeps its own symbol `stop`.
template <typename Scope, typename Body>
SEXP guarded(Body&& body) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Scope scope;
  (void)scope;
  result = body();
  return result;
  END_RCPP
}

}  // namespace gavrel

#endif
