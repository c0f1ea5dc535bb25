// Prediction intervals from an error model: the terms each estimate's
// model reads, and the bounds that its group's model gives.
#include <Rcpp.h>

#include <cmath>
#include <stdexcept>

#include "core/exact_arith.h"
#include "core/interval_terms.h"
#include "parallel_for.h"
#include "workers.h"

using gavrel::interval::kTerms;

namespace {

// Turns each estimate's features into model terms, and those terms into a lower and an upper
// bound. Both entry points check lengths and group numbers first, because their loops then index
// raw arrays by group with no further checks. They share terms_of(), given the floors of the row's
// group: error_terms_cpp returns the terms themselves, while interval_bounds_cpp weighs them by
// the group's slopes into the logarithm of a scale. The bounds are computed on worker threads, in
// chunks of this many rows.
constexpr R_xlen_t kBoundsPerChunk = 4096;

// The checked length of every feature vector, and their groups in range.
R_xlen_t checked_features(const IntervalFeatures& f, R_xlen_t n_groups) {
  const R_xlen_t n = f.spread.size();
  if (f.dist_a.size() != n || f.dist_b.size() != n || f.n_a.size() != n || f.n_b.size() != n ||
      f.group.size() != n) {
    throw std::invalid_argument("the features need one length");
  }
  // Groups are one-based, so with 3 groups only 1, 2 and 3 pass. An NA group is R's smallest
  // integer and fails the first test.
  for (const int g : f.group) {
    if (g < 1 || g > n_groups) throw std::invalid_argument("a feature's group is out of range");
  }
  return n;
}

// The features as raw arrays, which worker threads read.
struct RawFeatures {
  // Borrowed pointers: the vectors of the features must outlive this struct.
  const double *spread, *dist_a, *dist_b;
  const int *n_a, *n_b, *group;
  explicit RawFeatures(const IntervalFeatures& f)
      : spread(f.spread.begin()),
        dist_a(f.dist_a.begin()),
        dist_b(f.dist_b.begin()),
        n_a(f.n_a.begin()),
        n_b(f.n_b.begin()),
        group(f.group.begin()) {}
  // The last member is false where n_a is NA, which marks a row without that count.
  gavrel::interval::Features at(R_xlen_t i) const {
    return {spread[i], dist_a[i], dist_b[i], n_a[i], n_b[i], n_a[i] != NA_INTEGER};
  }
};

}  // namespace

Rcpp::NumericMatrix error_terms_cpp(const IntervalFeatures& f,
                                    const Rcpp::NumericVector& floor_dist,
                                    const Rcpp::NumericVector& floor_spread,
                                    const EstimateSettings& blend) {
  if (floor_spread.size() != floor_dist.size()) {
    throw std::invalid_argument("the floors need one per group");
  }
  // The number of floors sets how many groups there are.
  const R_xlen_t n = checked_features(f, floor_dist.size());
  const RawFeatures raw(f);
  const double *floors_d = floor_dist.begin(), *floors_s = floor_spread.begin();
  Rcpp::NumericMatrix terms(n, kTerms);
  double* out = terms.begin();
  double row[kTerms];
  for (R_xlen_t i = 0; i < n; ++i) {
    const int g = raw.group[i] - 1;
    gavrel::interval::terms_of(raw.at(i), floors_d[g], floors_s[g], blend, NA_REAL, row);
    // R stores matrices by column, so term k of row i lies at k * n + i: with n = 5, term 2 of row
    // 3 goes to element 13.
    for (int k = 0; k < kTerms; ++k) out[k * n + i] = row[k];
  }
  return terms;
}

Rcpp::List interval_bounds_cpp(const IntervalFeatures& f, const Rcpp::NumericVector& estimate,
                               const ErrorModel& m, const EstimateSettings& blend, int threads) {
  const R_xlen_t n_groups = m.intercept.size();
  for (const Rcpp::NumericVector* v :
       {&m.floor_dist, &m.floor_spread, &m.lowest, &m.highest, &m.lower, &m.upper}) {
    if (v->size() != n_groups) throw std::invalid_argument("the model needs one of each per group");
  }
  // Slopes are a matrix by column, a row per group: group g's start at slopes + g and lie n_groups
  // apart, as scale_term() is told below.
  if (m.slopes.size() != n_groups * kTerms) {
    throw std::invalid_argument("the model needs a row of slopes per group");
  }
  const R_xlen_t n = checked_features(f, n_groups);
  if (estimate.size() != n) throw std::invalid_argument("the estimates need a row per feature");
  const RawFeatures raw(f);
  const double *floors_d = m.floor_dist.begin(), *floors_s = m.floor_spread.begin();
  const double *intercept = m.intercept.begin(), *slopes = m.slopes.begin();
  const double *lowest = m.lowest.begin(), *highest = m.highest.begin();
  const double *below = m.lower.begin(), *above = m.upper.begin(), *e = estimate.begin();
  Rcpp::NumericVector lower(Rcpp::no_init(n)), upper(Rcpp::no_init(n));
  double *out_lower = lower.begin(), *out_upper = upper.begin();
  // Read once here, before the threads start, and shared by them.
  const double missing = NA_REAL;
  using gavrel::exact::add;
  using gavrel::exact::greater;
  using gavrel::exact::is_nan;
  using gavrel::exact::mul;
  using gavrel::exact::sub;
  gavrel::parallel_for(
      n, kBoundsPerChunk, threads, [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        double terms[kTerms];
        for (R_xlen_t i = begin; i < end; ++i) {
          poll.step(1);
          const int g = raw.group[i] - 1;
          gavrel::interval::terms_of(raw.at(i), floors_d[g], floors_s[g], blend, missing, terms);
          // the scale stays within the range the model gives the observations
          double s = gavrel::interval::scale_term(terms, slopes + g, n_groups);
          // The clamp acts before the intercept is added. The upper limit is applied last, so it
          // wins if the two limits cross.
          if (greater(lowest[g], s)) s = lowest[g];
          if (greater(s, highest[g])) s = highest[g];
          // The exponential keeps the scale from going negative. With an intercept of 0.5 and s =
          // 3 cut to a highest of 2, the scale is exp(2.5), about 12.18.
          const double scale = std::exp(add(intercept[g], s));
          // The group's lower and upper factors are separate, so the interval need not be
          // symmetric. For an estimate of 20, a scale of 12.18 and a lower factor of 1.5, the
          // lower bound is about 1.73.
          const double lo = sub(e[i], mul(scale, below[g]));
          const double hi = add(e[i], mul(scale, above[g]));
          // Any NaN becomes R's NA, each bound on its own.
          out_lower[i] = is_nan(lo) ? missing : lo;
          out_upper[i] = is_nan(hi) ? missing : hi;
        }
      });
  return Rcpp::List::create(Rcpp::Named("lower") = lower, Rcpp::Named("upper") = upper);
}
