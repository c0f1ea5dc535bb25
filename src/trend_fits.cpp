// The least-squares fits of a trend: one per group, or in a
// cross-validation one per group and fold, each over the group's rows less
// those of its fold, in the group's row order. Fits run over threads; each
// gathers its rows into a design of its own.
#include <Rcpp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/least_squares.h"
#include "parallel_for.h"
#include "workers.h"

namespace {

// R's lm() tolerance of collinearity.
constexpr double kCollinearBelow = 1e-7;

// What a thread reuses from fit to fit.
struct FitWork {
  // Cleared or resized by each fit, which keeps their capacity, so a thread allocates again only
  // when a fit needs more room than those before it.
  std::vector<double> design, readings, norms;
};

}  // namespace

// All checks run before the parallel loop, whose bodies index raw pointers without bounds checks
// and so rely on them.
Rcpp::List trend_fits_cpp(const Rcpp::NumericMatrix& x, const Rcpp::NumericVector& y,
                          const Rcpp::IntegerVector& group_start,
                          const Rcpp::IntegerVector& group_rows, const Rcpp::IntegerVector& cell,
                          const Rcpp::IntegerVector& fit_group, const Rcpp::IntegerVector& fit_cell,
                          int threads) {
  const R_xlen_t n = x.nrow(), p = x.ncol();
  if (p < 1 || y.size() != n || cell.size() != n) {
    throw std::invalid_argument("the design needs a column, and a reading and a cell per row");
  }
  // An empty group_start gives -1 here and is refused before its first element is read.
  const R_xlen_t n_groups = group_start.size() - 1;
  if (n_groups < 0 || group_start[0] != 0 || group_start[n_groups] != group_rows.size()) {
    throw std::invalid_argument("the groups' rows must start at 0 and end at their rows");
  }
  // With both ends fixed above, starts that never fall keep each group's range inside group_rows:
  // 0, 5, 3, 8 would pass the end checks but is refused here. Equal starts are an empty group.
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    if (group_start[g + 1] < group_start[g]) {
      throw std::invalid_argument("a group's rows must not start before the group's before it");
    }
  }
  // An NA is the smallest integer, so it fails the lower bound too.
  for (const int row : group_rows) {
    if (row < 1 || row > n)
      throw std::invalid_argument("the groups' rows must lie within the design");
  }
  if (fit_cell.size() != fit_group.size()) {
    throw std::invalid_argument("every fit needs a group and a fold left out");
  }
  for (const int g : fit_group) {
    if (g < 1 || g > n_groups) throw std::invalid_argument("every fit's group must be a group");
  }

  const R_xlen_t n_fits = fit_group.size();
  Rcpp::NumericMatrix coefficients(p, n_fits);
  Rcpp::IntegerVector status(n_fits), term(n_fits);
  const double *design = x.begin(), *reading = y.begin();
  const int *start = group_start.begin(), *rows = group_rows.begin(), *cells = cell.begin();
  const int *groups = fit_group.begin(), *left_out = fit_cell.begin();
  double* out = coefficients.begin();
  int *fit_status = status.begin(), *fit_term = term.begin();
  gavrel::parallel_for_with(
      n_fits, 1, threads, [] { return FitWork(); },
      [&](FitWork& w, R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        for (R_xlen_t f = begin; f < end; ++f) {
          const int g = groups[f] - 1;
          // The readings are gathered first because their count m is the column length of the
          // fit's design.
          w.readings.clear();
          for (int e = start[g]; e < start[g + 1]; ++e) {
            // Cells compare as plain integers: a fold number that no row of the group has leaves
            // all its rows in. The design's loop below must apply the same test, or its rows would
            // no longer match the readings.
            if (cells[rows[e] - 1] != left_out[f]) w.readings.push_back(reading[rows[e] - 1]);
          }
          const R_xlen_t m = static_cast<R_xlen_t>(w.readings.size());
          poll.step(m * p);
          w.design.resize(m * p);
          // Both matrices are stored by column: with n = 100 and m = 40, row 7 of column j = 2 is
          // read at 206 and, as the fourth row kept, written at 83.
          for (R_xlen_t j = 0; j < p; ++j) {
            R_xlen_t i = 0;
            for (int e = start[g]; e < start[g + 1]; ++e) {
              if (cells[rows[e] - 1] != left_out[f])
                w.design[j * m + i++] = design[j * n + rows[e] - 1];
            }
          }
          // Each fit writes only its own p coefficients, status and term, so threads share no
          // element.
          const gavrel::fit::Outcome outcome = gavrel::fit::least_squares(
              w.design.data(), w.readings.data(), m, p, kCollinearBelow, out + f * p, w.norms);
          fit_status[f] = outcome.status;
          // From zero-based to R's one-based columns.
          fit_term[f] = static_cast<int>(outcome.term) + 1;
        }
      });
  return Rcpp::List::create(Rcpp::Named("coefficients") = coefficients,
                            Rcpp::Named("status") = status, Rcpp::Named("term") = term);
}
