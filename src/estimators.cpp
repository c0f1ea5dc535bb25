// Blended inverse-distance estimates: one query, and a batch of queries whose
// items are packed into flat vectors. A one-query call is the batch row whose
// slices are the whole vectors, so both run the same kernels below.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "checked_read.h"
#include "estimate_formulas.h"
#include "interrupt_poll.h"
#include "parallel_for.h"
#include "workers.h"

namespace {

using gavrel::Column;
using gavrel::for_each_chunk;
using gavrel::InterruptPoll;
using gavrel::read_checked;
namespace estimate = gavrel::estimate;
using estimate::Estimates;
using estimate::SetTerms;

// A set's items: positions start .. start + count - 1 of its three columns.
struct ItemSet {
  Column<double> dist, val1, val2;
  R_xlen_t start, count;
};

// Whether every position of the set lies inside all three of its columns,
// so that its kernels may read the raw arrays.
bool lies_inside(const ItemSet& set) {
  if (set.count <= 0) return true;
  if (set.start < 0) return false;
  const R_xlen_t end = set.start + set.count;
  return end <= set.dist.size && end <= set.val1.size && end <= set.val2.size;
}

// Room for the powers and weights of one set at a time, reused across sets
// and rows. Small sets, the usual case, fit in the object itself; beyond that
// it grows geometrically up to `limit`. A set longer than the limit is not
// kept: its weights are formed again in the second pass. Slots are written
// before they are read, so they are left uninitialised: the first touch of a
// fresh page then happens inside an interruptible loop.
class WeightScratch {
 public:
  explicit WeightScratch(R_xlen_t limit) : limit_(limit) {}
  bool holds(R_xlen_t n) const { return n <= kInline || n <= limit_; }
  double* room_for(R_xlen_t n) {
    if (n <= kInline) return inline_;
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

// A set's items as the formulas read them: raw arrays for a set inside its
// columns, else reads that check each position.
template <bool Inside>
struct Items {
  const ItemSet& set;
  R_xlen_t count() const { return set.count; }
  const double* raw_dist() const { return set.dist.data + set.start; }
  double dist(R_xlen_t i) const { return at(set.dist, i); }
  double val1(R_xlen_t i) const { return at(set.val1, i); }
  double val2(R_xlen_t i) const { return at(set.val2, i); }
  double at(Column<double> c, R_xlen_t i) const {
    return Inside ? c.data[set.start + i] : read_checked(c, set.start + i);
  }
};

// Runs a formula's loops in chunks, polling for interrupts between them.
struct PolledChunks {
  InterruptPoll& poll;
  template <typename Body>
  void operator()(R_xlen_t n, Body&& body) const {
    for_each_chunk(n, InterruptPoll::kInterval, poll, body);
  }
};

// A set's terms. A set inside its columns reads the raw arrays, and keeps
// its weights when they fit the scratch; otherwise they are formed again in
// each pass from checked reads, so a failing read warns in both passes and
// memory stays flat.
SetTerms set_terms(const ItemSet& set, double power, double epsilon, bool flat,
                   WeightScratch& scratch, InterruptPoll& poll) {
  const PolledChunks chunks{poll};
  if (lies_inside(set)) {
    const Items<true> items{set};
    if (flat) {
      double* powers = scratch.room_for(std::min(set.count, R_xlen_t(InterruptPoll::kInterval)));
      return estimate::flat_terms(items, power, epsilon, powers, chunks);
    }
    double* kept = scratch.holds(set.count) ? scratch.room_for(set.count) : nullptr;
    return estimate::weighted_means(items, power, epsilon, kept, chunks);
  }
  const Items<false> items{set};
  return flat ? estimate::flat_terms(items, power, epsilon, nullptr, chunks)
              : estimate::weighted_means(items, power, epsilon, nullptr, chunks);
}

// (E1, E2) for one query.
Estimates blended_estimate(const ItemSet& primary, const ItemSet& secondary,
                           const EstimateSettings& s, WeightScratch& scratch, InterruptPoll& poll) {
  return estimate::blended_estimate(
      primary.count, secondary.count, s, NA_REAL,
      [&] { return set_terms(primary, s.power_a, s.epsilon, false, scratch, poll); },
      [&] { return set_terms(secondary, s.power_b, s.epsilon, s.flat_secondary, scratch, poll); });
}

// A batch's rows over its flat vectors; each row sets the starts and counts.
struct BatchRows {
  ItemSet primary, secondary;
  const int* starts_a;
  Column<int> counts_a, counts_b, starts_b;
  R_xlen_t n_rows;
};

// Rows begin .. end - 1, E1 and E2 into their cells of the n_rows x 2 `out`.
void estimate_rows(const BatchRows& rows, const EstimateSettings& settings, R_xlen_t begin,
                   R_xlen_t end, double* out, WeightScratch& scratch, InterruptPoll& poll) {
  ItemSet primary = rows.primary, secondary = rows.secondary;
  for (R_xlen_t k = begin; k < end; ++k) {
    poll.step();
    // All four are read, in this order, before anything is tested.
    primary.count = read_checked(rows.counts_a, k);
    secondary.count = read_checked(rows.counts_b, k);
    primary.start = rows.starts_a[k];
    secondary.start = read_checked(rows.starts_b, k);
    const Estimates e = blended_estimate(primary, secondary, settings, scratch, poll);
    out[k] = e.e1;
    out[rows.n_rows + k] = e.e2;
  }
}

// Whether no row can read outside its vectors, and so none can warn: then
// rows may run on any thread. A secondary slice counts wherever the set may
// be used, since whether its blend weight lets it be read is known only once
// the row is computed.
bool reads_stay_inside(const BatchRows& rows, bool primary_only) {
  const R_xlen_t n = rows.n_rows;
  if (rows.counts_a.size < n || rows.counts_b.size < n || rows.starts_b.size < n) return false;
  ItemSet primary = rows.primary, secondary = rows.secondary;
  for (R_xlen_t k = 0; k < n; ++k) {
    primary.count = rows.counts_a.data[k];
    if (primary.count == 0) continue;
    primary.start = rows.starts_a[k];
    secondary.count = rows.counts_b.data[k];
    secondary.start = rows.starts_b.data[k];
    if (!lies_inside(primary)) return false;
    if (!primary_only && secondary.count >= 1 && !lies_inside(secondary)) return false;
  }
  return true;
}

// Rows a thread takes at a time.
constexpr R_xlen_t kRowsPerChunk = 1024;

// One set of a batch read through rows: packed distances and one-based rows
// of the observations, whose values are read at those rows. The values may
// hold several pairs of columns (one per group of observations at the same
// places): value pair g of row r is at (r - 1) + g * n_obs.
struct RowSet {
  Column<double> dist;
  Column<int> row;
  const double *val1, *val2;
  R_xlen_t n_obs;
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
  R_xlen_t size() const { return static_cast<R_xlen_t>(dist_.size()); }
  const double* dist() const { return dist_.data(); }
  const R_xlen_t* row() const { return row_.data(); }

 private:
  std::vector<double> dist_;
  std::vector<R_xlen_t> row_;
};

// The gathered items with value pair g, as the formulas read them.
struct PairItems {
  const GatheredRows& rows;
  const double *column1, *column2;
  PairItems(const GatheredRows& r, const RowSet& set, R_xlen_t g)
      : rows(r), column1(set.val1 + g * set.n_obs), column2(set.val2 + g * set.n_obs) {}
  R_xlen_t count() const { return rows.size(); }
  const double* raw_dist() const { return rows.dist(); }
  double dist(R_xlen_t i) const { return rows.dist()[i]; }
  double val1(R_xlen_t i) const { return value_at(column1, i); }
  double val2(R_xlen_t i) const { return value_at(column2, i); }
  double value_at(const double* column, R_xlen_t i) const {
    const R_xlen_t row = rows.row()[i];
    return row < 0 ? NA_REAL : column[row];
  }
};

// The terms of every value pair of a gathered set: its weights, and their
// sum, are formed once and shared by the pairs, with the bits that each
// pair alone would get.
void pair_terms(const GatheredRows& rows, const RowSet& set, R_xlen_t pairs, double power,
                double epsilon, bool flat, WeightScratch& scratch, InterruptPoll& poll,
                std::vector<SetTerms>& terms) {
  const PolledChunks chunks{poll};
  double* kept = scratch.holds(rows.size()) ? scratch.room_for(rows.size()) : nullptr;
  const double total =
      estimate::weight_total(PairItems(rows, set, 0), power, epsilon, kept, chunks);
  for (R_xlen_t g = 0; g < pairs; ++g) {
    const PairItems items(rows, set, g);
    terms[g] = flat ? estimate::flat_terms_from(items, total, chunks)
                    : estimate::weighted_means_from(items, power, epsilon, kept, total, chunks);
  }
}

// Every slice of packed items must lie inside its distances and rows.
void check_slices(const RowSet& set, const Rcpp::IntegerVector& start,
                  const Rcpp::IntegerVector& count, R_xlen_t n_rows, const char* name) {
  if (start.size() != n_rows || count.size() != n_rows) {
    throw std::invalid_argument(std::string("the starts and counts of the ") + name +
                                " set must have one element per query");
  }
  const R_xlen_t items = std::min(set.dist.size, set.row.size);
  for (R_xlen_t k = 0; k < n_rows; ++k) {
    if (count[k] > 0 && (start[k] < 0 || R_xlen_t(start[k]) + count[k] > items)) {
      throw std::invalid_argument(std::string("a slice of the ") + name +
                                  " set lies outside its distances and rows");
    }
  }
}

// A set's value columns: a vector is one pair, a matrix one pair per column.
RowSet row_set(const Rcpp::NumericVector& dist, const Rcpp::IntegerVector& row,
               const Rcpp::NumericVector& val1, const Rcpp::NumericVector& val2, R_xlen_t pairs,
               const char* name) {
  const R_xlen_t n_obs = Rf_isMatrix(val1) ? Rf_nrows(val1) : val1.size();
  if (val1.size() != n_obs * pairs || val2.size() != val1.size() ||
      (Rf_isMatrix(val2) && Rf_nrows(val2) != n_obs)) {
    throw std::invalid_argument(std::string("the ") + name +
                                " values must be two vectors, or two matrices of as many columns "
                                "as the primary values, of one size");
  }
  return {gavrel::column(dist), gavrel::column(row), val1.begin(), val2.begin(), n_obs};
}

}  // namespace

Rcpp::NumericVector project_one_cpp(const Rcpp::NumericVector& dist_a,
                                    const Rcpp::NumericVector& val1_a,
                                    const Rcpp::NumericVector& val2_a,
                                    const Rcpp::NumericVector& dist_b,
                                    const Rcpp::NumericVector& val1_b,
                                    const Rcpp::NumericVector& val2_b,
                                    const EstimateSettings& settings) {
  Rcpp::NumericVector result(4);
  const ItemSet primary = {gavrel::column(dist_a), gavrel::column(val1_a), gavrel::column(val2_a),
                           0, dist_a.size()};
  const ItemSet secondary = {gavrel::column(dist_b), gavrel::column(val1_b), gavrel::column(val2_b),
                             0, dist_b.size()};
  WeightScratch scratch(std::max(dist_a.size(), dist_b.size()));
  InterruptPoll poll;
  const Estimates e = blended_estimate(primary, secondary, settings, scratch, poll);
  double* out = result.begin();
  out[0] = e.e1;
  out[1] = e.e2;
  out[2] = static_cast<double>(primary.count);
  out[3] = static_cast<double>(secondary.count);
  return result;
}

Rcpp::NumericMatrix project_batch_cpp(const PackedBatch& batch, const EstimateSettings& settings,
                                      int threads) {
  const R_xlen_t n_rows = batch.start_a.size();
  // The row count becomes the integer "dim" attribute.
  if (n_rows > INT_MAX) throw std::length_error("a batch holds at most 2147483647 queries");
  // every cell is written below
  Rcpp::NumericMatrix result(Rcpp::no_init(static_cast<int>(n_rows), 2));
  const BatchRows rows = {{gavrel::column(batch.dist_a), gavrel::column(batch.val1_a),
                           gavrel::column(batch.val2_a), 0, 0},
                          {gavrel::column(batch.dist_b), gavrel::column(batch.val1_b),
                           gavrel::column(batch.val2_b), 0, 0},
                          batch.start_a.begin(),
                          gavrel::column(batch.count_a),
                          gavrel::column(batch.count_b),
                          gavrel::column(batch.start_b),
                          n_rows};
  const R_xlen_t kept_weights =
      std::min(std::max(batch.dist_a.size(), batch.dist_b.size()), kBatchKeptWeights);
  double* out = result.begin();
  // A batch that may warn runs on R's thread, so its warnings keep their
  // order and count.
  if (threads <= 1 || !reads_stay_inside(rows, settings.primary_only)) {
    WeightScratch scratch(kept_weights);
    InterruptPoll poll;
    estimate_rows(rows, settings, 0, n_rows, out, scratch, poll);
    return result;
  }
  gavrel::parallel_for(n_rows, kRowsPerChunk, threads,
                       [&](R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
                         WeightScratch scratch(kept_weights);
                         estimate_rows(rows, settings, begin, end, out, scratch, poll);
                       });
  return result;
}

Rcpp::List project_row_batch_cpp(const RowBatch& batch, const EstimateSettings& settings,
                                 int threads) {
  const R_xlen_t n_rows = batch.start_a.size();
  if (n_rows > INT_MAX) throw std::length_error("a batch holds at most 2147483647 queries");
  const R_xlen_t pairs = Rf_isMatrix(batch.val1_a) ? Rf_ncols(batch.val1_a) : 1;
  const RowSet primary =
      row_set(batch.dist_a, batch.row_a, batch.val1_a, batch.val2_a, pairs, "primary");
  check_slices(primary, batch.start_a, batch.count_a, n_rows, "primary");
  RowSet secondary = {};
  if (!settings.primary_only) {
    secondary = row_set(batch.dist_b, batch.row_b, batch.val1_b, batch.val2_b, pairs, "secondary");
    check_slices(secondary, batch.start_b, batch.count_b, n_rows, "secondary");
  }
  const int *starts_a = batch.start_a.begin(), *counts_a = batch.count_a.begin();
  const int *starts_b = batch.start_b.begin(), *counts_b = batch.count_b.begin();
  if (2 * pairs > INT_MAX) throw std::length_error("too many value columns");
  // E1 and E2 of pair g in columns 2g and 2g + 1, each its own vector, so
  // that R takes them as they are; every element is written below
  Rcpp::List result(2 * pairs);
  std::vector<double*> out(2 * pairs);
  for (R_xlen_t c = 0; c < 2 * pairs; ++c) {
    Rcpp::NumericVector column(Rcpp::no_init(n_rows));
    out[c] = column.begin();
    result[c] = column;
  }
  gavrel::parallel_for(
      n_rows, kRowsPerChunk, threads, [&](R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
        WeightScratch scratch(kBatchKeptWeights);
        GatheredRows rows_a, rows_b;
        std::vector<SetTerms> p(pairs), t(pairs, SetTerms{0.0, 0.0});
        for (R_xlen_t k = begin; k < end; ++k) {
          poll.step();
          const R_xlen_t n_a = counts_a[k], n_b = settings.primary_only ? 0 : counts_b[k];
          if (n_a == 0) {
            for (R_xlen_t c = 0; c < 2 * pairs; ++c) out[c][k] = NA_REAL;
            continue;
          }
          rows_a.gather(primary, starts_a[k], n_a);
          pair_terms(rows_a, primary, pairs, settings.power_a, settings.epsilon, false, scratch,
                     poll, p);
          const estimate::Blend b = estimate::blend_of(n_a, n_b, settings);
          if (b.reads_secondary) {
            rows_b.gather(secondary, starts_b[k], n_b);
            pair_terms(rows_b, secondary, pairs, settings.power_b, settings.epsilon,
                       settings.flat_secondary, scratch, poll, t);
          } else {
            std::fill(t.begin(), t.end(), SetTerms{0.0, 0.0});
          }
          for (R_xlen_t g = 0; g < pairs; ++g) {
            const Estimates e = estimate::blended(p[g], t[g], b);
            out[2 * g][k] = e.e1;
            out[2 * g + 1][k] = e.e2;
          }
        }
      });
  return result;
}
