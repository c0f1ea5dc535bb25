// The terms an estimate's error model reads: what the estimate knows where
// it is made, formed alike for the observations the model is fitted to and
// for the queries it bounds.
#ifndef GAVREL_CORE_INTERVAL_TERMS_H
#define GAVREL_CORE_INTERVAL_TERMS_H

#include <cmath>
#include <cstddef>

#include "estimate_formulas.h"
#include "exact_arith.h"

namespace gavrel {
namespace interval {

constexpr int kTerms = 5;

// What one estimate knows: the spread of its neighbours' values, the
// distances to its nearest primary and secondary observations, and its
// counts (`has_counts` false where it was not made).
struct Features {
  double spread, dist_a, dist_b;
  int n_a, n_b;
  bool has_counts;
};

// The terms of log |residual|, each floored so that a query on an
// observation, or among neighbours that agree, keeps a finite scale: the
// log distance to the nearest primary observation, the log spread, the
// secondary set's share L, L times how much nearer (in log distance) the
// nearest secondary observation is, and the log primary count. Where the
// estimate was not made every term is `missing`.
inline void terms_of(const Features& f, double floor_dist, double floor_spread,
                     const EstimateSettings& blend, double missing, double* out) {
  using exact::add;
  using exact::mul;
  using exact::sub;
  if (!f.has_counts) {
    for (int k = 0; k < kTerms; ++k) out[k] = missing;
    return;
  }
  const double near_a = std::log(add(f.dist_a, floor_dist));
  double share = 0.0, closer_b = 0.0;
  if (f.n_b > 0) {
    share = estimate::blend_of(f.n_a, f.n_b, blend).share;
    closer_b = mul(share, sub(std::log(add(f.dist_b, floor_dist)), near_a));
  }
  out[0] = near_a;
  out[1] = std::log(add(f.spread, floor_spread));
  out[2] = share;
  out[3] = closer_b;
  out[4] = std::log(static_cast<double>(f.n_a < 1 ? 1 : f.n_a));
}

// The terms times their slopes, summed term by term from 0.
inline double scale_term(const double* terms, const double* slopes, std::ptrdiff_t stride) {
  double total = 0.0;
  for (int k = 0; k < kTerms; ++k)
    total = exact::add(total, exact::mul(terms[k], slopes[k * stride]));
  return total;
}

}  // namespace interval
}  // namespace gavrel

#endif
