// The secondary set's share L of the blend, for given set sizes and blend
// settings, taken from the estimate's own blend so that it is the estimate's
// L to the bit.
#include <Rcpp.h>

#include <cstddef>
#include <stdexcept>

#include "core/estimate_formulas.h"
#include "workers.h"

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

}  // namespace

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
