// The one guard of every entry point: the error barrier, which turns a C++
// exception into an R error and resumes a jump out of R that an
// unwind-protected call turned into an exception (Rcpp's END_RCPP does so
// once the C++ frames have unwound), and the protected result. The body
// converts its own arguments, in its own order, and calls its worker.
#ifndef GAVREL_BOUNDARY_GUARD_H
#define GAVREL_BOUNDARY_GUARD_H

#include <Rcpp.h>

namespace gavrel {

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
