// The secondary set's share L of the blend, for given set sizes and blend
// settings, taken from the estimate's own blend so that it is the estimate's
// L to the bit.
#include <Rcpp.h>

#include <cstddef>
#include <stdexcept>

#include "core/estimate_formulas.h"

using Rcpp::as;
using Rcpp::NumericVector;

namespace {

// L for one pair of sizes: NA without a primary neighbour, as the estimate
// is then; 0 without a secondary one, which the estimate then leaves unread.
double share_of(double n_a, double n_b, double slope, double intercept) {
  const auto count_a = static_cast<std::ptrdiff_t>(n_a);
  if (count_a == 0) return NA_REAL;
  gavrel::EstimateSettings s = {};
  s.blend_slope = slope;
  s.blend_intercept = intercept;
  return gavrel::estimate::blend_of(count_a, static_cast<std::ptrdiff_t>(n_b), s).share;
}

// L for each element of four vectors of one length, recycled by the caller,
// whose counts are whole numbers within an R integer's range.
NumericVector blend_share_cpp(const NumericVector& n_a, const NumericVector& n_b,
                              const NumericVector& slope, const NumericVector& intercept) {
  const R_xlen_t n = n_a.size();
  if (n_b.size() != n || slope.size() != n || intercept.size() != n) {
    throw std::invalid_argument("the set sizes and blends need one length");
  }
  NumericVector share(Rcpp::no_init(n));
  const double *a = n_a.begin(), *b = n_b.begin(), *k = slope.begin(), *c = intercept.begin();
  double* out = share.begin();
  for (R_xlen_t i = 0; i < n; ++i) out[i] = share_of(a[i], b[i], k[i], c[i]);
  return share;
}

}  // namespace

// Nothing here draws random numbers, so no RNG scope: the call leaves
// .Random.seed alone.
extern "C" SEXP _gavrel_blend_share_cpp(SEXP n_a_sexp, SEXP n_b_sexp, SEXP blend_slope_sexp,
                                        SEXP blend_intercept_sexp) {
  BEGIN_RCPP
  const NumericVector intercept = as<NumericVector>(blend_intercept_sexp);
  const NumericVector slope = as<NumericVector>(blend_slope_sexp);
  const NumericVector n_b = as<NumericVector>(n_b_sexp);
  const NumericVector n_a = as<NumericVector>(n_a_sexp);
  return blend_share_cpp(n_a, n_b, slope, intercept);
  END_RCPP
}
