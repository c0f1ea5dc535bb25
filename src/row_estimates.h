// Estimates of queries whose neighbours are read through rows of the
// observations: shared by the batch over packed neighbour lists and by the
// estimate made while searching, so that a query gets the same bits from
// either.
#ifndef GAVREL_ROW_ESTIMATES_H
#define GAVREL_ROW_ESTIMATES_H

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "checked_read.h"
#include "core/estimate_formulas.h"
#include "interrupt_poll.h"
#include "workers.h"

namespace gavrel {

using estimate::Estimates;
using estimate::SetTerms;

// Room for the powers and weights of one set at a time, reused across sets
// and rows. Small sets, the usual case, fit in the object itself; beyond that
// it grows geometrically up to `limit`. A set longer than the limit is not
// kept: its weights are formed again in the second pass. Slots are written
// before they are read, so they are left uninitialised: the first touch of a
// fresh page then happens inside an interruptible loop.
class WeightScratch {
 public:
  explicit WeightScratch(R_xlen_t limit) : limit_(limit) {}
  // Room for n doubles, or null when n lies beyond the limit: the formulas
  // then form each weight where they need it, to the same bits.
  double* room_or_null(R_xlen_t n) {
    if (n <= kInline) return inline_;
    if (n > limit_) return nullptr;
    if (n > size_) {
      size_ = std::min(std::max(n, 2 * size_), limit_);
      heap_.reset(new double[size_]);
    }
    return heap_.get();
  }

 private:
  static constexpr R_xlen_t kInline = 64;
  double inline_[kInline];
  std::unique_ptr<double[]> heap_;
  R_xlen_t size_ = 0;
  R_xlen_t limit_;
};

// The batch keeps at most this many weights (4 MiB): a longer set forms its
// weights twice, so memory stays flat whatever a row's count.
constexpr R_xlen_t kBatchKeptWeights = R_xlen_t(1) << 19;

// Runs a formula's loops in chunks, polling for interrupts between them.
struct PolledChunks {
  InterruptPoll& poll;
  template <typename Body>
  void operator()(R_xlen_t n, Body&& body) const {
    for_each_chunk(n, InterruptPoll::kInterval, poll, body);
  }
};

// One set of a batch read through rows: packed distances and one-based rows
// of the observations, whose values are read at those rows. The values may
// hold several pairs (one per group of observations at the same places),
// an observation's side by side, so that a neighbour's are read at once:
// value pair g of row r is at (r - 1) * pairs + g.
struct RowSet {
  Column<double> dist;
  Column<int> row;
  const double *val1, *val2;
  R_xlen_t n_obs, pairs;
};

// A row's items of one set: their distances and zero-based rows (-1 for a
// row outside the observations, whose values read as NA).
class GatheredRows {
 public:
  void gather(const RowSet& set, R_xlen_t start, R_xlen_t count) {
    const R_xlen_t n = std::max<R_xlen_t>(count, 0);
    dist_.resize(n);
    row_.resize(n);
    for (R_xlen_t i = 0; i < n; ++i) {
      const int row = set.row.data[start + i];
      dist_[i] = set.dist.data[start + i];
      row_[i] = row >= 1 && row <= set.n_obs ? row - 1 : -1;
    }
  }
  // Items found elsewhere: set each of the n with set(), zero-based rows.
  void resize(R_xlen_t n) {
    dist_.resize(n);
    row_.resize(n);
  }
  void set(R_xlen_t i, double dist, R_xlen_t row) {
    dist_[i] = dist;
    row_[i] = row;
  }
  R_xlen_t size() const { return static_cast<R_xlen_t>(dist_.size()); }
  const double* dist() const { return dist_.data(); }
  const R_xlen_t* row() const { return row_.data(); }

 private:
  std::vector<double> dist_;
  std::vector<R_xlen_t> row_;
};

// The gathered items of a set of one value pair, as the formulas read them.
struct PairItems {
  const GatheredRows& rows;
  const RowSet& set;
  R_xlen_t count() const { return rows.size(); }
  const double* raw_dist() const { return rows.dist(); }
  double dist(R_xlen_t i) const { return rows.dist()[i]; }
  double val1(R_xlen_t i) const { return value_at(set.val1, i); }
  double val2(R_xlen_t i) const { return value_at(set.val2, i); }
  double value_at(const double* column, R_xlen_t i) const {
    const R_xlen_t row = rows.row()[i];
    return row < 0 ? NA_REAL : column[row];
  }
};

// The gathered items with every value pair, as the formulas of several
// pairs read them: item i's pairs side by side, or null for a row outside
// the observations, whose values read as NA.
struct AllPairItems {
  const GatheredRows& rows;
  const RowSet& set;
  R_xlen_t count() const { return rows.size(); }
  double dist(R_xlen_t i) const { return rows.dist()[i]; }
  const double* val1(R_xlen_t i) const { return pairs_at(set.val1, i); }
  const double* val2(R_xlen_t i) const { return pairs_at(set.val2, i); }
  const double* pairs_at(const double* values, R_xlen_t i) const {
    const R_xlen_t row = rows.row()[i];
    return row < 0 ? nullptr : values + row * set.pairs;
  }
  static double missing() { return NA_REAL; }
};

// The terms of every value pair of a gathered set: its weights, their sum
// and each item's share are formed once and shared by the pairs, with the
// bits that each pair alone would get.
inline void pair_terms(const GatheredRows& rows, const RowSet& set, R_xlen_t pairs, double power,
                       double epsilon, bool flat, WeightScratch& scratch, InterruptPoll& poll,
                       std::vector<SetTerms>& terms) {
  const PolledChunks chunks{poll};
  double* kept = scratch.room_or_null(rows.size());
  const double total = estimate::weight_total(PairItems{rows, set}, power, epsilon, kept, chunks);
  if (pairs == 1) {
    const PairItems items{rows, set};
    terms[0] = flat ? estimate::flat_terms_from(items, total, chunks)
                    : estimate::weighted_means_from(items, power, epsilon, kept, total, chunks);
    return;
  }
  estimate::pair_terms_from(AllPairItems{rows, set}, pairs, flat, power, epsilon, kept, total,
                            terms.data(), chunks);
}

// How many value pairs a set's values hold: a vector holds one, a matrix
// one per row, an observation's in its column.
inline R_xlen_t value_pairs(SEXP val1) { return Rf_isMatrix(val1) ? Rf_nrows(val1) : 1; }

// A set's values of `pairs` pairs, as value_pairs() reads them.
inline RowSet row_set(const Rcpp::NumericVector& dist, const Rcpp::IntegerVector& row,
                      const Rcpp::NumericVector& val1, const Rcpp::NumericVector& val2,
                      R_xlen_t pairs, const char* name) {
  const R_xlen_t n_obs = Rf_isMatrix(val1) ? Rf_ncols(val1) : val1.size();
  if (val1.size() != n_obs * pairs || val2.size() != val1.size() ||
      (Rf_isMatrix(val2) && Rf_ncols(val2) != n_obs)) {
    throw std::invalid_argument(std::string("the ") + name +
                                " values must be two vectors, or two matrices of as many rows "
                                "as the primary values, of one size");
  }
  return {gavrel::column(dist), gavrel::column(row), val1.begin(), val2.begin(), n_obs, pairs};
}

// What a thread reuses from row to row: each set's gathered items, the
// terms of every value pair, and room for weights. The settings may hold
// several blends, settings that differ in blend_slope and blend_intercept
// alone: each set's terms are formed once and every blend mixes them, with
// the bits that a row estimated under that blend alone gets.
class RowEstimator {
 public:
  RowEstimator(const RowSet& primary, const RowSet& secondary, R_xlen_t pairs,
               const std::vector<EstimateSettings>& blends)
      : primary_(primary),
        secondary_(secondary),
        pairs_(pairs),
        blends_(blends),
        scratch_(kBatchKeptWeights),
        p_(pairs),
        t_(pairs),
        mix_(blends.size()) {}

  // E1 and E2 of value pair g of row k under blend j into out[2c][k] and
  // out[2c + 1][k], c = j * pairs + g: NA without primary items.
  // gather_a(rows) and gather_b(rows) fill a set's n_a and n_b items; the
  // secondary's are read only where a blend takes them.
  template <typename GatherA, typename GatherB>
  void estimate(R_xlen_t k, R_xlen_t n_a, R_xlen_t n_b, GatherA&& gather_a, GatherB&& gather_b,
                double* const* out, InterruptPoll& poll) {
    const EstimateSettings& s = blends_.front();
    const R_xlen_t n_blends = static_cast<R_xlen_t>(blends_.size());
    if (n_a == 0) {
      for (R_xlen_t c = 0; c < 2 * pairs_ * n_blends; ++c) out[c][k] = NA_REAL;
      return;
    }
    gather_a(rows_a_);
    pair_terms(rows_a_, primary_, pairs_, s.power_a, s.epsilon, false, scratch_, poll, p_);
    bool reads_secondary = false;
    for (R_xlen_t j = 0; j < n_blends; ++j) {
      mix_[j] = estimate::blend_of(n_a, n_b, blends_[j]);
      reads_secondary = reads_secondary || mix_[j].reads_secondary;
    }
    if (reads_secondary) {
      gather_b(rows_b_);
      pair_terms(rows_b_, secondary_, pairs_, s.power_b, s.epsilon, s.flat_secondary, scratch_,
                 poll, t_);
    }
    const SetTerms unread = {0.0, 0.0};
    for (R_xlen_t j = 0; j < n_blends; ++j) {
      for (R_xlen_t g = 0; g < pairs_; ++g) {
        const Estimates e =
            estimate::blended(p_[g], mix_[j].reads_secondary ? t_[g] : unread, mix_[j]);
        const R_xlen_t c = j * pairs_ + g;
        out[2 * c][k] = e.e1;
        out[2 * c + 1][k] = e.e2;
      }
    }
  }

 private:
  const RowSet &primary_, &secondary_;
  R_xlen_t pairs_;
  const std::vector<EstimateSettings>& blends_;
  WeightScratch scratch_;
  GatheredRows rows_a_, rows_b_;
  std::vector<SetTerms> p_, t_;
  std::vector<estimate::Blend> mix_;
};

// The result's estimate columns: under blend j, E1 of every value pair in
// column 2j and E2 in column 2j + 1, pair g's rows at g * n_rows, so that
// R takes every group's estimates as one long column as it is. out[2c] and
// out[2c + 1], c = j * pairs + g, point at pair g's rows of blend j; every
// element is to be written.
inline Rcpp::List estimate_columns(R_xlen_t n_rows, R_xlen_t pairs, R_xlen_t n_blends,
                                   std::vector<double*>& out) {
  if (n_rows > INT_MAX) throw std::length_error("a batch holds at most 2147483647 queries");
  if (2 * pairs * n_blends > INT_MAX) throw std::length_error("too many value columns");
  Rcpp::List result(2 * n_blends);
  out.resize(2 * pairs * n_blends);
  for (R_xlen_t j = 0; j < n_blends; ++j) {
    for (R_xlen_t e = 0; e < 2; ++e) {
      Rcpp::NumericVector column(Rcpp::no_init(n_rows * pairs));
      for (R_xlen_t g = 0; g < pairs; ++g)
        out[2 * (j * pairs + g) + e] = column.begin() + g * n_rows;
      result[2 * j + e] = column;
    }
  }
  return result;
}

}  // namespace gavrel

#endif
