// Least squares by Householder reflections, without pivoting: each column
// of the design in its order, each sum from +0 in row order, each operation
// rounded on its own. A fit's bits then follow from its rows and their
// order alone, so a fit made again on the same rows (a cross-validation's
// fold against a call on the table without it) gives the same
// coefficients.
#ifndef GAVREL_LEAST_SQUARES_H
#define GAVREL_LEAST_SQUARES_H

#include <cstddef>
#include <vector>

#include "exact_arith.h"

namespace gavrel {
namespace fit {

enum Status { kFitted = 0, kTooFewRows = 1, kCollinear = 2 };

struct Outcome {
  Status status;
  std::ptrdiff_t term;  // the first collinear term, zero-based
};

// Fits y (m rows) on the m x p design `a` (column-major). Both are
// overwritten; `coefficients` receives p values. A column whose part
// orthogonal to those before it is at most `tolerance` times its own norm
// is collinear with them, as R's lm() judges it (tolerance 1e-7).
inline Outcome least_squares(double* a, double* y, std::ptrdiff_t m, std::ptrdiff_t p,
                             double tolerance, double* coefficients, std::vector<double>& norms) {
  using exact::add;
  using exact::div;
  using exact::mul;
  using exact::sub;
  if (m < p) return {kTooFewRows, 0};
  norms.assign(p, 0.0);
  for (std::ptrdiff_t j = 0; j < p; ++j) {
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) sum = add(sum, mul(a[j * m + i], a[j * m + i]));
    norms[j] = exact::sqrt(sum);
  }
  for (std::ptrdiff_t j = 0; j < p; ++j) {
    double* column = a + j * m;
    double sum = 0.0;
    for (std::ptrdiff_t i = j; i < m; ++i) sum = add(sum, mul(column[i], column[i]));
    const double length = exact::sqrt(sum);
    if (!(length > mul(tolerance, norms[j]))) return {kCollinear, j};
    // the reflection u = x - alpha e_j, with alpha of the sign that keeps
    // x_j - alpha away from cancellation, maps x onto alpha e_j
    const double alpha = column[j] > 0 ? -length : length;
    const double head = sub(column[j], alpha);
    // u'u = |x|^2 - 2 alpha x_j + alpha^2 = 2 alpha (alpha - x_j)
    const double scale = div(1.0, mul(alpha, sub(alpha, column[j])));
    const auto reflect = [&](double* target) {
      double dot = mul(head, target[j]);
      for (std::ptrdiff_t i = j + 1; i < m; ++i) dot = add(dot, mul(column[i], target[i]));
      const double factor = mul(dot, scale);
      target[j] = sub(target[j], mul(factor, head));
      for (std::ptrdiff_t i = j + 1; i < m; ++i) target[i] = sub(target[i], mul(factor, column[i]));
    };
    for (std::ptrdiff_t k = j + 1; k < p; ++k) reflect(a + k * m);
    reflect(y);
    column[j] = alpha;
  }
  for (std::ptrdiff_t j = p - 1; j >= 0; --j) {
    double rest = y[j];
    for (std::ptrdiff_t k = j + 1; k < p; ++k) rest = sub(rest, mul(a[k * m + j], coefficients[k]));
    coefficients[j] = div(rest, a[j * m + j]);
  }
  return {kFitted, 0};
}

}  // namespace fit
}  // namespace gavrel

#endif
