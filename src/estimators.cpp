// Blended inverse-distance estimates: one query, and a batch of queries whose
// items are packed into flat vectors. A one-query call is the batch row whose
// slices are the whole vectors, so both run the same kernels below.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "checked_read.h"
#include "core/estimate_formulas.h"
#include "interrupt_poll.h"
#include "parallel_for.h"
#include "row_estimates.h"
#include "workers.h"

namespace {

using gavrel::Column;
using gavrel::InterruptPoll;
using gavrel::kBatchKeptWeights;
using gavrel::PolledChunks;
using gavrel::read_checked;
using gavrel::row_set;
using gavrel::RowSet;
using gavrel::WeightScratch;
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
      double* powers =
          scratch.room_or_null(std::min(set.count, R_xlen_t(InterruptPoll::kInterval)));
      return estimate::flat_terms(items, power, epsilon, powers, chunks);
    }
    double* kept = scratch.room_or_null(set.count);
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

Rcpp::List project_row_batch_cpp(const RowBatch& batch, const std::vector<EstimateSettings>& blends,
                                 const CountsRule& rule, int threads) {
  const EstimateSettings& settings = blends.front();
  const R_xlen_t n_rows = batch.start_a.size();
  const R_xlen_t pairs = gavrel::value_pairs(batch.val1_a);
  const R_xlen_t n_blends = static_cast<R_xlen_t>(blends.size());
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
  Rcpp::IntegerVector count_a(Rcpp::no_init(n_rows)), count_b(Rcpp::no_init(n_rows));
  int *used_a = count_a.begin(), *used_b = count_b.begin();
  std::vector<double*> out;
  Rcpp::List estimates = gavrel::estimate_columns(n_rows, pairs, n_blends, out);
  gavrel::parallel_for(
      n_rows, kRowsPerChunk, threads, [&](R_xlen_t begin, R_xlen_t end, InterruptPoll& poll) {
        gavrel::RowEstimator rows(primary, secondary, pairs, blends);
        for (R_xlen_t k = begin; k < end; ++k) {
          poll.step(n_blends);
          const int n_a = rule.primary(counts_a[k]);
          const int n_b = settings.primary_only ? 0 : rule.secondary(n_a, counts_b[k]);
          used_a[k] = n_a;
          used_b[k] = n_b;
          rows.estimate(
              k, n_a, n_b, [&](gavrel::GatheredRows& r) { r.gather(primary, starts_a[k], n_a); },
              [&](gavrel::GatheredRows& r) { r.gather(secondary, starts_b[k], n_b); }, out.data(),
              poll);
        }
      });
  return Rcpp::List::create(Rcpp::Named("estimates") = estimates, Rcpp::Named("count_a") = count_a,
                            Rcpp::Named("count_b") = count_b);
}
