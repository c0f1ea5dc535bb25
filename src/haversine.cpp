// Great-circle distance by the haversine formula.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>

#include "exact_arith.h"
#include "interrupt_poll.h"
#include "workers.h"

namespace {

namespace exact = gavrel::exact;
using gavrel::exact::add;
using gavrel::exact::is_nan;
using gavrel::exact::mul;
using gavrel::exact::sub;

// The double nearest to pi / 180.
constexpr double kDegreesToRadians = 0.017453292519943295;

double radians(double degrees) { return mul(degrees, kDegreesToRadians); }

// The haversine term of two present points, from the sines t and s of half
// their latitude and longitude differences and the cosines of their
// latitudes. It is bounded above only, so rounding cannot push asin past 1
// while an out-of-range latitude still shows as NaN.
double haversine_term(double t, double s, double cos_lat1, double cos_lat2) {
  const double a = add(mul(mul(mul(cos_lat1, cos_lat2), s), s), mul(t, t));
  return exact::greater(a, 1.0) ? 1.0 : a;
}

// An angle difference is formed in degrees and converted once.
double half_angle(double difference) { return mul(radians(difference), 0.5); }

bool any_missing(double lon1, double lat1, double lon2, double lat2) {
  return is_nan(lon1) || is_nan(lat1) || is_nan(lon2) || is_nan(lat2);
}

// A coordinate vector read at position i mod its length, the position kept
// by counting instead of dividing: any length.
class RecycledReader {
 public:
  explicit RecycledReader(const Rcpp::NumericVector& v) : data_(v.begin()), size_(v.size()) {}
  double get() const { return data_[pos_]; }
  void advance() {
    if (++pos_ == size_) pos_ = 0;
  }

 private:
  const double* data_;
  R_xlen_t size_;
  R_xlen_t pos_ = 0;
};

// The same for a vector of length 1 or of the full length, as in pairwise
// and one-to-many calls: its position moves by 0 or by 1.
class StridedReader {
 public:
  explicit StridedReader(const Rcpp::NumericVector& v) : at_(v.begin()), step_(v.size() != 1) {}
  double get() const { return *at_; }
  void advance() { at_ += step_; }

 private:
  const double* at_;
  R_xlen_t step_;
};

// The four coordinates of the current element.
template <typename Reader>
struct Coordinates {
  Reader lon1, lat1, lon2, lat2;
  void advance() {
    lon1.advance();
    lat1.advance();
    lon2.advance();
    lat2.advance();
  }
};

// A latitude given once serves every element: its cosine is taken once.
struct LatitudeCosine {
  bool fixed;
  double value;
};

LatitudeCosine latitude_cosine(const Rcpp::NumericVector& lat) {
  const bool fixed = lat.size() == 1;
  return {fixed, fixed ? exact::cos(radians(lat[0])) : 0.0};
}

void sine_in_place(double* x, int n) {
  for (int j = 0; j < n; ++j) x[j] = exact::sin(x[j]);
}

// The cosines of a block's latitudes, in place of their radians.
void cosines_in_place(LatitudeCosine c, double* x, int n) {
  if (c.fixed) {
    std::fill(x, x + n, c.value);
  } else {
    for (int j = 0; j < n; ++j) x[j] = exact::cos(x[j]);
  }
}

// Elements are done kBlock at a time: the present ones are gathered first,
// then each math function runs over the whole block. Calls that do not wait
// on each other let the processor overlap them; every element still goes
// through exactly the same operations.
constexpr int kBlock = 256;

// A block's present elements. Each array holds the arguments of a math
// function until finish() puts the function's values in their place.
struct Block {
  int size;
  R_xlen_t element[kBlock];
  double sin_half_dlat[kBlock], sin_half_dlon[kBlock], cos_lat1[kBlock], cos_lat2[kBlock];
  double root_term[kBlock];  // square root of the haversine term
};

// Reads elements begin .. end - 1, writes NA for those with a missing
// coordinate and keeps the others' trigonometric arguments in `block`.
template <typename Reader>
void gather(Coordinates<Reader>& in, R_xlen_t begin, R_xlen_t end, double* out, Block& block) {
  int k = 0;
  for (R_xlen_t i = begin; i < end; ++i, in.advance()) {
    const double lon1 = in.lon1.get(), lat1 = in.lat1.get();
    const double lon2 = in.lon2.get(), lat2 = in.lat2.get();
    const double dlat = sub(lat2, lat1), dlon = sub(lon2, lon1);
    // A missing coordinate makes a difference NaN, so only then need the
    // four coordinates be looked at one by one.
    if ((is_nan(dlat) || is_nan(dlon)) && any_missing(lon1, lat1, lon2, lat2)) {
      out[i] = NA_REAL;
      continue;
    }
    block.element[k] = i;
    block.sin_half_dlat[k] = half_angle(dlat);
    block.sin_half_dlon[k] = half_angle(dlon);
    block.cos_lat1[k] = radians(lat1);
    block.cos_lat2[k] = radians(lat2);
    ++k;
  }
  block.size = k;
}

// Turns the gathered arguments into sines and cosines, then into distances.
void finish(Block& block, LatitudeCosine c1, LatitudeCosine c2, double radius, double* out) {
  const int n = block.size;
  sine_in_place(block.sin_half_dlat, n);
  sine_in_place(block.sin_half_dlon, n);
  cosines_in_place(c1, block.cos_lat1, n);
  cosines_in_place(c2, block.cos_lat2, n);
  // The square roots get a loop of their own, so that no asin call waits
  // for the root it takes.
  for (int j = 0; j < n; ++j) {
    block.root_term[j] = exact::sqrt(haversine_term(block.sin_half_dlat[j], block.sin_half_dlon[j],
                                                    block.cos_lat1[j], block.cos_lat2[j]));
  }
  const double diameter = add(radius, radius);
  for (int j = 0; j < n; ++j) {
    out[block.element[j]] = mul(diameter, exact::asin(block.root_term[j]));
  }
}

// Fills `out` with the n distances, reading each coordinate vector with a
// `Reader`.
template <typename Reader>
void distances(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
               const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2, R_xlen_t n,
               double radius, double* out) {
  Coordinates<Reader> in{Reader(lon1), Reader(lat1), Reader(lon2), Reader(lat2)};
  const LatitudeCosine c1 = latitude_cosine(lat1), c2 = latitude_cosine(lat2);
  Block block;
  gavrel::InterruptPoll poll;
  gavrel::for_each_chunk(n, kBlock, poll, [&](R_xlen_t begin, R_xlen_t end) {
    gather(in, begin, end, out, block);
    finish(block, c1, c2, radius, out);
  });
}

}  // namespace

Rcpp::NumericVector haversine_cpp(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
                                  const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2,
                                  double radius) {
  const R_xlen_t n_lon1 = lon1.size(), n_lat1 = lat1.size();
  const R_xlen_t n_lon2 = lon2.size(), n_lat2 = lat2.size();
  if (n_lon1 == 0 || n_lat1 == 0 || n_lon2 == 0 || n_lat2 == 0) return Rcpp::NumericVector(0);
  const R_xlen_t n = std::max({n_lon1, n_lat1, n_lon2, n_lat2});
  // Every element is written in the loop; leaving the fill to it keeps the
  // first touch of a large result interruptible.
  Rcpp::NumericVector result(Rcpp::no_init(n));

  double* out = result.begin();
  const auto strided = [n](R_xlen_t size) { return size == 1 || size == n; };
  if (strided(n_lon1) && strided(n_lat1) && strided(n_lon2) && strided(n_lat2)) {
    distances<StridedReader>(lon1, lat1, lon2, lat2, n, radius, out);
  } else {
    distances<RecycledReader>(lon1, lat1, lon2, lat2, n, radius, out);
  }
  return result;
}
