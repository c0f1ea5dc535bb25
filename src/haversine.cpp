// Great-circle distance by the haversine formula.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>

#include "exact_arith.h"
#include "interrupt_poll.h"
#include "workers.h"

namespace {

using gavrel::exact::add;
using gavrel::exact::mul;
using gavrel::exact::sub;

// The double nearest to pi / 180.
constexpr double kDegreesToRadians = 0.017453292519943295;

double cos_latitude(double lat) { return std::cos(mul(lat, kDegreesToRadians)); }

// Distance between two present points, with the cosines of their latitudes
// already taken. The angle differences are formed in degrees and converted
// once; the haversine term is bounded above only, so rounding cannot push
// asin past 1 while an out-of-range latitude still shows as NaN.
double haversine_distance(double lon1, double lat1, double cos_lat1, double lon2, double lat2,
                          double cos_lat2, double radius) {
  const double dlat = mul(sub(lat2, lat1), kDegreesToRadians);
  const double dlon = mul(sub(lon2, lon1), kDegreesToRadians);
  const double t = std::sin(mul(dlat, 0.5));
  const double s = std::sin(mul(dlon, 0.5));
  const double a = add(mul(mul(mul(cos_lat1, cos_lat2), s), s), mul(t, t));
  const double h = a > 1.0 ? 1.0 : a;
  return mul(add(radius, radius), std::asin(std::sqrt(h)));
}

// Position i mod size, kept by counting instead of dividing.
class Recycled {
 public:
  explicit Recycled(R_xlen_t size) : size_(size) {}
  R_xlen_t get() const { return pos_; }
  void advance() {
    if (++pos_ == size_) pos_ = 0;
  }

 private:
  R_xlen_t size_;
  R_xlen_t pos_ = 0;
};

}  // namespace

Rcpp::NumericVector haversine_cpp(Rcpp::NumericVector lon1, Rcpp::NumericVector lat1,
                                  Rcpp::NumericVector lon2, Rcpp::NumericVector lat2,
                                  double radius) {
  const R_xlen_t n_lon1 = lon1.size(), n_lat1 = lat1.size();
  const R_xlen_t n_lon2 = lon2.size(), n_lat2 = lat2.size();
  if (n_lon1 == 0 || n_lat1 == 0 || n_lon2 == 0 || n_lat2 == 0) return Rcpp::NumericVector(0);
  const R_xlen_t n = std::max({n_lon1, n_lat1, n_lon2, n_lat2});
  // Every element is written in the loop; leaving the fill to it keeps the
  // first touch of a large result interruptible.
  Rcpp::NumericVector result(Rcpp::no_init(n));

  const double* x1 = lon1.begin();
  const double* y1 = lat1.begin();
  const double* x2 = lon2.begin();
  const double* y2 = lat2.begin();
  double* out = result.begin();
  // A latitude given once serves every element: take its cosine once.
  const bool fixed_lat1 = n_lat1 == 1, fixed_lat2 = n_lat2 == 1;
  const double fixed_cos1 = fixed_lat1 ? cos_latitude(y1[0]) : 0.0;
  const double fixed_cos2 = fixed_lat2 ? cos_latitude(y2[0]) : 0.0;

  Recycled i1(n_lon1), j1(n_lat1), i2(n_lon2), j2(n_lat2);
  gavrel::InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double lam1 = x1[i1.get()], phi1 = y1[j1.get()];
    const double lam2 = x2[i2.get()], phi2 = y2[j2.get()];
    if (gavrel::exact::is_nan(lam1) || gavrel::exact::is_nan(phi1) ||
        gavrel::exact::is_nan(lam2) || gavrel::exact::is_nan(phi2)) {
      out[i] = NA_REAL;
    } else {
      const double c1 = fixed_lat1 ? fixed_cos1 : cos_latitude(phi1);
      const double c2 = fixed_lat2 ? fixed_cos2 : cos_latitude(phi2);
      out[i] = haversine_distance(lam1, phi1, c1, lam2, phi2, c2, radius);
    }
    i1.advance();
    j1.advance();
    i2.advance();
    j2.advance();
  }
  return result;
}
