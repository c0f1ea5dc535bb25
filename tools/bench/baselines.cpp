// The benchmark's baselines, compiled by bench.R with the same compiler and
// flags as the package.
#include <Rcpp.h>
#include <chrono>
#include <cmath>

// [[Rcpp::export]]
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The distance formulas over equal-length vectors, one element at a time.
// [[Rcpp::export]]
Rcpp::NumericVector plain_haversine(Rcpp::NumericVector lon1, Rcpp::NumericVector lat1,
                                    Rcpp::NumericVector lon2, Rcpp::NumericVector lat2, double r) {
  const R_xlen_t n = lon1.size(); const double k = 0.017453292519943295;
  Rcpp::NumericVector out(Rcpp::no_init(n));
  const double *x1 = lon1.begin(), *y1 = lat1.begin(), *x2 = lon2.begin(), *y2 = lat2.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isnan(x1[i]) || std::isnan(y1[i]) || std::isnan(x2[i]) || std::isnan(y2[i])) { out[i] = NA_REAL; continue; }
    double t = std::sin((y2[i] - y1[i]) * k * 0.5), s = std::sin((x2[i] - x1[i]) * k * 0.5);
    double a = std::cos(y1[i] * k) * std::cos(y2[i] * k) * s * s + t * t;
    if (a > 1.0) a = 1.0;
    out[i] = (r + r) * std::asin(std::sqrt(a));
  }
  return out;
}

// The math-library calls that the distances make, and nothing else: the
// floor that the arithmetic of the formulas sets. Their arguments are prepared
// beforehand and `out` (five times as long) is allocated beforehand.
// [[Rcpp::export]]
void math_calls_only(Rcpp::NumericVector half_dlat, Rcpp::NumericVector half_dlon,
                     Rcpp::NumericVector lat1_rad, Rcpp::NumericVector lat2_rad,
                     Rcpp::NumericVector term, Rcpp::NumericVector out) {
  const R_xlen_t n = half_dlat.size(); double* o = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) o[i] = std::sin(half_dlat[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[n + i] = std::sin(half_dlon[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[2 * n + i] = std::cos(lat1_rad[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[3 * n + i] = std::cos(lat2_rad[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[4 * n + i] = std::asin(std::sqrt(term[i]));
}

// The same for the batch: one pow per item, into `out`.
// [[Rcpp::export]]
void pow_calls_only(Rcpp::NumericVector d_a, double pa, Rcpp::NumericVector d_b, double pb,
                    Rcpp::NumericVector out) {
  const R_xlen_t n = d_a.size(), m = d_b.size(); double* o = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) o[i] = std::pow(d_a[i], pa);
  for (R_xlen_t i = 0; i < m; ++i) o[n + i] = std::pow(d_b[i], pb);
}

// The batch as first written down: every weight formed in both passes.
// [[Rcpp::export]]
Rcpp::NumericMatrix plain_batch(Rcpp::NumericVector d_a, Rcpp::NumericVector v1a, Rcpp::NumericVector v2a,
    Rcpp::IntegerVector s_a, Rcpp::IntegerVector c_a, Rcpp::NumericVector d_b, Rcpp::NumericVector v1b,
    Rcpp::NumericVector v2b, Rcpp::IntegerVector s_b, Rcpp::IntegerVector c_b, double pa, double pb,
    double bi, double bs, bool flat, double eps) {
  const R_xlen_t n = s_a.size();
  Rcpp::NumericMatrix out(Rcpp::no_init(n, 2));
  for (R_xlen_t k = 0; k < n; ++k) {
    const int na = c_a[k], nb = c_b[k]; const R_xlen_t sa = s_a[k], sb = s_b[k];
    if (na == 0) { out(k, 0) = NA_REAL; out(k, 1) = NA_REAL; continue; }
    double W = 0, P1 = 0, P2 = 0;
    for (int i = 0; i < na; ++i) W += 1 / (std::pow(d_a[sa + i], pa) + eps);
    for (int i = 0; i < na; ++i) { double q = 1 / (std::pow(d_a[sa + i], pa) + eps) / W; P1 += v1a[sa + i] * q; P2 += q * v2a[sa + i]; }
    double L = 0, T1 = 0, T2 = 0;
    if (nb >= 1) {
      double x = std::pow((double)na / nb, 1 / std::sqrt((double)nb)) * bs + bi; L = 1 / (std::exp(-x) + 1);
      if (L > 0) {
        double Wb = 0, S1 = 0, S2 = 0;
        if (flat) { for (int j = 0; j < nb; ++j) { Wb += 1 / (std::pow(d_b[sb + j], pb) + eps); S1 += v1b[sb + j]; S2 += v2b[sb + j]; } T1 = 1 / Wb * S1; T2 = S2 * (1 / Wb); }
        else { for (int j = 0; j < nb; ++j) Wb += 1 / (std::pow(d_b[sb + j], pb) + eps);
               for (int j = 0; j < nb; ++j) { double q = 1 / (std::pow(d_b[sb + j], pb) + eps) / Wb; T1 += v1b[sb + j] * q; T2 += q * v2b[sb + j]; } }
      }
    }
    out(k, 0) = T1 * L + P1 * (1 - L); out(k, 1) = P2 * (1 - L) + T2 * L;
  }
  return out;
}

// What the dependency alone costs a call with the one-query signature: its
// argument conversions, its random-number scope and a result of length 4.
// [[Rcpp::export]]
Rcpp::NumericVector conversions_only(Rcpp::NumericVector dist_a, Rcpp::NumericVector val1_a,
    Rcpp::NumericVector val2_a, Rcpp::NumericVector dist_b, Rcpp::NumericVector val1_b,
    Rcpp::NumericVector val2_b, double power_a, double power_b, double blend_intercept,
    double blend_slope, bool primary_only, bool flat_secondary, double epsilon) {
  return Rcpp::NumericVector(4);
}

// The math-library calls that a blended estimate of queries cannot avoid,
// and nothing else: per found neighbour the pow of its weight and the
// asin(sqrt(.)) of its haversine distance, per query the blend's pow, exp
// and sqrt. The neighbours are a search's packed result (`count_a[q]`
// distances of query q after those of the queries before it), `term_a` the
// haversine terms of those distances, prepared beforehand. Each query's
// results are summed into out[q] so that no call can be left out.
// [[Rcpp::export]]
void blend_math_calls_only(Rcpp::NumericVector dist_a, Rcpp::NumericVector term_a,
                           Rcpp::IntegerVector count_a, Rcpp::NumericVector dist_b,
                           Rcpp::NumericVector term_b, Rcpp::IntegerVector count_b, double pa,
                           double pb, Rcpp::NumericVector out) {
  const R_xlen_t n = count_a.size();
  const double *da = dist_a.begin(), *ta = term_a.begin(), *db = dist_b.begin(), *tb = term_b.begin();
  const int *ca = count_a.begin(), *cb = count_b.begin();
  double* o = out.begin();
  R_xlen_t ia = 0, ib = 0;
  for (R_xlen_t q = 0; q < n; ++q) {
    double sum = 0;
    for (int i = 0; i < ca[q]; ++i, ++ia) sum += std::pow(da[ia], pa) + std::asin(std::sqrt(ta[ia]));
    for (int j = 0; j < cb[q]; ++j, ++ib) sum += std::pow(db[ib], pb) + std::asin(std::sqrt(tb[ib]));
    const double nb = cb[q] > 0 ? cb[q] : 1;
    sum += std::exp(-std::pow(ca[q] / nb, 1 / std::sqrt(nb)));
    o[q] = sum;
  }
}
