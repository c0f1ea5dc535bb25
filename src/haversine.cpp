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

// The four coordinates of the current element, each read at its own
// recycled position: any lengths.
class RecycledCoordinates {
 public:
  RecycledCoordinates(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
                      const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2)
      : lon1_(lon1.begin()), lat1_(lat1.begin()), lon2_(lon2.begin()), lat2_(lat2.begin()),
        i_lon1_(lon1.size()), i_lat1_(lat1.size()), i_lon2_(lon2.size()), i_lat2_(lat2.size()) {}
  double lon1() const { return lon1_[i_lon1_.get()]; }
  double lat1() const { return lat1_[i_lat1_.get()]; }
  double lon2() const { return lon2_[i_lon2_.get()]; }
  double lat2() const { return lat2_[i_lat2_.get()]; }
  void advance() {
    i_lon1_.advance();
    i_lat1_.advance();
    i_lon2_.advance();
    i_lat2_.advance();
  }

 private:
  const double *lon1_, *lat1_, *lon2_, *lat2_;
  Recycled i_lon1_, i_lat1_, i_lon2_, i_lat2_;
};

// The same when every vector has length 1 or the full length, as in pairwise
// and one-to-many calls: a position then moves by 0 or by 1.
class StridedCoordinates {
 public:
  StridedCoordinates(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
                     const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2)
      : lon1_(lon1.begin()), lat1_(lat1.begin()), lon2_(lon2.begin()), lat2_(lat2.begin()),
        step_lon1_(lon1.size() != 1), step_lat1_(lat1.size() != 1),
        step_lon2_(lon2.size() != 1), step_lat2_(lat2.size() != 1) {}
  double lon1() const { return *lon1_; }
  double lat1() const { return *lat1_; }
  double lon2() const { return *lon2_; }
  double lat2() const { return *lat2_; }
  void advance() {
    lon1_ += step_lon1_;
    lat1_ += step_lat1_;
    lon2_ += step_lon2_;
    lat2_ += step_lat2_;
  }

 private:
  const double *lon1_, *lat1_, *lon2_, *lat2_;
  R_xlen_t step_lon1_, step_lat1_, step_lon2_, step_lat2_;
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
template <typename Coordinates>
void gather(Coordinates& in, R_xlen_t begin, R_xlen_t end, double* out, Block& block) {
  int k = 0;
  for (R_xlen_t i = begin; i < end; ++i, in.advance()) {
    const double lon1 = in.lon1(), lat1 = in.lat1(), lon2 = in.lon2(), lat2 = in.lat2();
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

template <typename Coordinates>
void distances(Coordinates in, R_xlen_t n, LatitudeCosine c1, LatitudeCosine c2, double radius,
               double* out) {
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
  const LatitudeCosine c1 = latitude_cosine(lat1), c2 = latitude_cosine(lat2);
  const auto strided = [n](R_xlen_t size) { return size == 1 || size == n; };
  if (strided(n_lon1) && strided(n_lat1) && strided(n_lon2) && strided(n_lat2)) {
    distances(StridedCoordinates(lon1, lat1, lon2, lat2), n, c1, c2, radius, out);
  } else {
    distances(RecycledCoordinates(lon1, lat1, lon2, lat2), n, c1, c2, radius, out);
  }
  return result;
}
