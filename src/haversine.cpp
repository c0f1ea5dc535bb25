// Great-circle distance by the haversine formula, in every shape the package
// offers: recycled vectors, a full matrix, and consecutive points. Each shape
// is a set of pairwise calls of one kernel, so a pair gets the same bits in
// every shape and at every thread count.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

#include "checked_read.h"
#include "core/haversine.h"
#include "interrupt_poll.h"
#include "parallel_for.h"
#include "workers.h"

namespace {

namespace exact = gavrel::exact;
namespace hav = gavrel::haversine;
using gavrel::Column;
using gavrel::InterruptPoll;

// A coordinate vector read at position i mod its length, the position kept
// by counting instead of dividing: any length.
class RecycledReader {
 public:
  RecycledReader(Column<double> c, R_xlen_t begin)
      : data_(c.data), size_(c.size), pos_(begin % c.size) {}
  double get() const { return data_[pos_]; }
  void advance() {
    if (++pos_ == size_) pos_ = 0;
  }

 private:
  const double* data_;
  R_xlen_t size_;
  R_xlen_t pos_;
};

// The same for a vector of length 1 or of the full length, as in pairwise
// and one-to-many calls: its position moves by 0 or by 1.
class StridedReader {
 public:
  StridedReader(Column<double> c, R_xlen_t begin)
      : step_(c.size != 1), at_(c.data + begin * step_) {}
  double get() const { return *at_; }
  void advance() { at_ += step_; }

 private:
  R_xlen_t step_;
  const double* at_;
};

// Where the cosines of one side's latitudes come from: taken for each
// element, taken once for a latitude that serves every element, or read from
// a table that holds the cosine of each element's latitude.
struct LatitudeCosines {
  enum Source { kEach, kOnce, kTable } source;
  double once;
  const double* table;
};

LatitudeCosines cosines_of(Column<double> lat) {
  if (lat.size == 1) return {LatitudeCosines::kOnce, hav::latitude_cosine(lat.data[0]), nullptr};
  return {LatitudeCosines::kEach, 0.0, nullptr};
}

LatitudeCosines once(double cosine) { return {LatitudeCosines::kOnce, cosine, nullptr}; }
LatitudeCosines table(const double* cosines) { return {LatitudeCosines::kTable, 0.0, cosines}; }

// n pairs: element i pairs point i of the first side with point i of the
// second, each coordinate vector recycled or strided to n.
struct DistanceJob {
  Column<double> lon1, lat1, lon2, lat2;
  LatitudeCosines cos1, cos2;
  double diameter;
  R_xlen_t n;
};

// Elements are done kBlock at a time: the present ones are gathered first,
// then each math function runs over the whole block. Calls that do not wait
// on each other let the processor overlap them; every element still goes
// through exactly the same operations.
constexpr int kBlock = 256;

// A block's present elements: the arguments of the math functions, then
// their values.
struct Block {
  int size;
  R_xlen_t element[kBlock];
  double half_dlat[kBlock], half_dlon[kBlock], lat1_radians[kBlock], lat2_radians[kBlock];
  double sin_half_dlat[kBlock], sin_half_dlon[kBlock], cos_lat1[kBlock], cos_lat2[kBlock];
  double root_term[kBlock];  // square root of the haversine term
};

template <typename Reader>
struct Coordinates {
  Reader lon1, lat1, lon2, lat2;
  Coordinates(const DistanceJob& job, R_xlen_t begin)
      : lon1(job.lon1, begin),
        lat1(job.lat1, begin),
        lon2(job.lon2, begin),
        lat2(job.lat2, begin) {}
  void advance() {
    lon1.advance();
    lat1.advance();
    lon2.advance();
    lat2.advance();
  }
};

// Reads elements begin .. end - 1, writes NA for those with a missing
// coordinate and keeps the others' trigonometric arguments in `block`.
template <typename Reader>
void gather(Coordinates<Reader>& in, R_xlen_t begin, R_xlen_t end, double* out, Block& block) {
  int k = 0;
  for (R_xlen_t i = begin; i < end; ++i, in.advance()) {
    const double lon1 = in.lon1.get(), lat1 = in.lat1.get();
    const double lon2 = in.lon2.get(), lat2 = in.lat2.get();
    const double dlat = exact::sub(lat2, lat1), dlon = exact::sub(lon2, lon1);
    // A missing coordinate makes a difference NaN, so only then need the
    // four coordinates be looked at one by one.
    if ((exact::is_nan(dlat) || exact::is_nan(dlon)) && hav::any_missing(lon1, lat1, lon2, lat2)) {
      out[i] = NA_REAL;
      continue;
    }
    block.element[k] = i;
    block.half_dlat[k] = hav::half_angle(dlat);
    block.half_dlon[k] = hav::half_angle(dlon);
    block.lat1_radians[k] = hav::radians(lat1);
    block.lat2_radians[k] = hav::radians(lat2);
    ++k;
  }
  block.size = k;
}

void sines(const double* x, int n, double* out) {
  for (int j = 0; j < n; ++j) out[j] = exact::sin(x[j]);
}

// The cosines of a block's latitudes, from their radians or their source.
void cosines(const LatitudeCosines& c, const Block& block, const double* radians, double* out) {
  const int n = block.size;
  switch (c.source) {
    case LatitudeCosines::kOnce:
      std::fill(out, out + n, c.once);
      break;
    case LatitudeCosines::kTable:
      for (int j = 0; j < n; ++j) out[j] = c.table[block.element[j]];
      break;
    case LatitudeCosines::kEach:
      for (int j = 0; j < n; ++j) out[j] = exact::cos(radians[j]);
      break;
  }
}

// Turns the gathered arguments into sines and cosines, then into distances.
void finish(Block& block, const DistanceJob& job, double* out) {
  const int n = block.size;
  sines(block.half_dlat, n, block.sin_half_dlat);
  sines(block.half_dlon, n, block.sin_half_dlon);
  cosines(job.cos1, block, block.lat1_radians, block.cos_lat1);
  cosines(job.cos2, block, block.lat2_radians, block.cos_lat2);
  // The square roots get a loop of their own, so that no asin call waits
  // for the root it takes.
  for (int j = 0; j < n; ++j) {
    block.root_term[j] = exact::sqrt(hav::term(block.sin_half_dlat[j], block.sin_half_dlon[j],
                                               block.cos_lat1[j], block.cos_lat2[j]));
  }
  for (int j = 0; j < n; ++j) {
    out[block.element[j]] = hav::from_root_term(block.root_term[j], job.diameter);
  }
}

// Elements begin .. end - 1 of the job, into the same positions of `out`.
template <typename Reader>
void distances(const DistanceJob& job, R_xlen_t begin, R_xlen_t end, double* out,
               InterruptPoll& poll) {
  Coordinates<Reader> in(job, begin);
  Block block;
  gavrel::for_each_chunk(end - begin, kBlock, poll, [&](R_xlen_t from, R_xlen_t to) {
    gather(in, begin + from, begin + to, out, block);
    finish(block, job, out);
  });
}

bool strided(const DistanceJob& job) {
  const auto fits = [&job](Column<double> c) { return c.size == 1 || c.size == job.n; };
  return fits(job.lon1) && fits(job.lat1) && fits(job.lon2) && fits(job.lat2);
}

void distances(const DistanceJob& job, R_xlen_t begin, R_xlen_t end, double* out,
               InterruptPoll& poll) {
  if (strided(job)) {
    distances<StridedReader>(job, begin, end, out, poll);
  } else {
    distances<RecycledReader>(job, begin, end, out, poll);
  }
}

// Enough elements that a chunk outweighs handing it to a thread.
constexpr R_xlen_t kGrain = R_xlen_t(1) << 14;

void distances(const DistanceJob& job, double* out, int threads) {
  gavrel::parallel_for(job.n, kGrain, threads,
                       [&](R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
                         distances(job, begin, end, out, poll);
                       });
}

// The job of a recycled call, or nothing to do when a vector is empty.
DistanceJob recycled_job(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
                         const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2,
                         double radius) {
  const Column<double> x1 = gavrel::column(lon1), y1 = gavrel::column(lat1);
  const Column<double> x2 = gavrel::column(lon2), y2 = gavrel::column(lat2);
  const bool empty = x1.size == 0 || y1.size == 0 || x2.size == 0 || y2.size == 0;
  const R_xlen_t n = empty ? 0 : std::max({x1.size, y1.size, x2.size, y2.size});
  if (n == 0) return {x1, y1, x2, y2, {}, {}, 0.0, 0};
  return {x1, y1, x2, y2, cosines_of(y1), cosines_of(y2), exact::add(radius, radius), n};
}

// The cosine of every latitude, in parallel.
std::vector<double> latitude_cosines(Column<double> lat, int threads) {
  std::vector<double> cosines(lat.size);
  gavrel::parallel_for(lat.size, kGrain, threads,
                       [&](R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
                         poll.step(end - begin);
                         for (R_xlen_t i = begin; i < end; ++i) {
                           cosines[i] = hav::latitude_cosine(lat.data[i]);
                         }
                       });
  return cosines;
}

}  // namespace

Rcpp::NumericVector haversine_cpp(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
                                  const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2,
                                  double radius) {
  return haversine_parallel_cpp(lon1, lat1, lon2, lat2, radius, 1);
}

Rcpp::NumericVector haversine_parallel_cpp(const Rcpp::NumericVector& lon1,
                                           const Rcpp::NumericVector& lat1,
                                           const Rcpp::NumericVector& lon2,
                                           const Rcpp::NumericVector& lat2, double radius,
                                           int threads) {
  const DistanceJob job = recycled_job(lon1, lat1, lon2, lat2, radius);
  // Every element is written in the loop; leaving the fill to it keeps the
  // first touch of a large result interruptible.
  Rcpp::NumericVector result(Rcpp::no_init(job.n));
  distances(job, result.begin(), threads);
  return result;
}

Rcpp::NumericMatrix haversine_matrix_cpp(const Rcpp::NumericVector& lon1,
                                         const Rcpp::NumericVector& lat1,
                                         const Rcpp::NumericVector& lon2,
                                         const Rcpp::NumericVector& lat2, double radius,
                                         int threads) {
  const Column<double> x1 = gavrel::column(lon1), y1 = gavrel::column(lat1);
  const Column<double> x2 = gavrel::column(lon2), y2 = gavrel::column(lat2);
  if (x1.size != y1.size || x2.size != y2.size) {
    throw std::invalid_argument("each set needs as many latitudes as longitudes");
  }
  if (x1.size > INT_MAX || x2.size > INT_MAX) {
    throw std::length_error("a matrix has at most 2147483647 rows and columns");
  }
  const R_xlen_t rows = x1.size, cols = x2.size;
  Rcpp::NumericMatrix result(Rcpp::no_init(static_cast<int>(rows), static_cast<int>(cols)));
  const std::vector<double> cos1 = latitude_cosines(y1, threads);
  const std::vector<double> cos2 = latitude_cosines(y2, threads);
  const double diameter = exact::add(radius, radius);
  double* out = result.begin();
  // Column j is the one-to-many call of point j of the second set against
  // the whole first set.
  const R_xlen_t columns_per_chunk = std::max<R_xlen_t>(1, kGrain / std::max<R_xlen_t>(rows, 1));
  gavrel::parallel_for(
      cols, columns_per_chunk, threads, [&](R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
        for (R_xlen_t j = begin; j < end; ++j) {
          const DistanceJob job = {
              x1,       y1,  {x2.data + j, 1}, {y2.data + j, 1}, table(cos1.data()), once(cos2[j]),
              diameter, rows};
          distances<StridedReader>(job, 0, rows, out + j * rows, poll);
        }
      });
  return result;
}

Rcpp::NumericVector haversine_seq_cpp(const Rcpp::NumericVector& lon,
                                      const Rcpp::NumericVector& lat, double radius, bool pad,
                                      int threads) {
  const Column<double> x = gavrel::column(lon), y = gavrel::column(lat);
  if (x.size != y.size)
    throw std::invalid_argument("a track needs as many latitudes as longitudes");
  const R_xlen_t steps = std::max<R_xlen_t>(x.size - 1, 0);
  const R_xlen_t lead = pad && x.size > 0 ? 1 : 0;
  Rcpp::NumericVector result(Rcpp::no_init(steps + lead));
  double* out = result.begin();
  if (lead) out[0] = NA_REAL;
  if (steps == 0) return result;
  // Step i pairs point i with point i + 1: a pairwise call on two views of
  // the track, one point apart, sharing one table of cosines.
  const std::vector<double> cosines = latitude_cosines(y, threads);
  const DistanceJob job = {{x.data, steps},
                           {y.data, steps},
                           {x.data + 1, steps},
                           {y.data + 1, steps},
                           table(cosines.data()),
                           table(cosines.data() + 1),
                           exact::add(radius, radius),
                           steps};
  gavrel::parallel_for(steps, kGrain, threads,
                       [&](R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
                         distances<StridedReader>(job, begin, end, out + lead, poll);
                       });
  return result;
}
