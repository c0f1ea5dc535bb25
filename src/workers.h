// The workers behind the .Call entry points.
#ifndef GAVREL_WORKERS_H
#define GAVREL_WORKERS_H

#include <Rcpp.h>

#include <vector>

#include "core/estimate_formulas.h"

// The vectors are the entry points' handles, lent for the call: taking them
// by reference spares a second protection of every argument. A worker that
// takes `threads` runs on R's thread alone when it is 1.

Rcpp::NumericVector haversine_cpp(const Rcpp::NumericVector& lon1, const Rcpp::NumericVector& lat1,
                                  const Rcpp::NumericVector& lon2, const Rcpp::NumericVector& lat2,
                                  double radius);

Rcpp::NumericVector haversine_parallel_cpp(const Rcpp::NumericVector& lon1,
                                           const Rcpp::NumericVector& lat1,
                                           const Rcpp::NumericVector& lon2,
                                           const Rcpp::NumericVector& lat2, double radius,
                                           int threads);

Rcpp::NumericMatrix haversine_matrix_cpp(const Rcpp::NumericVector& lon1,
                                         const Rcpp::NumericVector& lat1,
                                         const Rcpp::NumericVector& lon2,
                                         const Rcpp::NumericVector& lat2, double radius,
                                         int threads);

Rcpp::NumericVector haversine_seq_cpp(const Rcpp::NumericVector& lon,
                                      const Rcpp::NumericVector& lat, double radius, bool pad,
                                      int threads);

using gavrel::EstimateSettings;

Rcpp::NumericVector project_one_cpp(const Rcpp::NumericVector& dist_a,
                                    const Rcpp::NumericVector& val1_a,
                                    const Rcpp::NumericVector& val2_a,
                                    const Rcpp::NumericVector& dist_b,
                                    const Rcpp::NumericVector& val1_b,
                                    const Rcpp::NumericVector& val2_b,
                                    const EstimateSettings& settings);

// The flat vectors of a batch, in the order of its arguments.
struct PackedBatch {
  const Rcpp::NumericVector &dist_a, &val1_a, &val2_a;
  const Rcpp::IntegerVector &start_a, &count_a;
  const Rcpp::NumericVector &dist_b, &val1_b, &val2_b;
  const Rcpp::IntegerVector &start_b, &count_b;
};

Rcpp::NumericMatrix project_batch_cpp(const PackedBatch& batch, const EstimateSettings& settings,
                                      int threads);

// A batch of packed neighbours whose values are read at their one-based
// rows of the observations' value vectors (NA for a row outside them):
// the estimates equal project_batch_cpp() on the values gathered by row,
// returned as a list of columns, E1 and E2 for each pair of values under
// each blend. The blends are settings that differ in blend_slope and
// blend_intercept alone; each row's set terms are formed once for all.
struct RowBatch {
  const Rcpp::NumericVector& dist_a;
  const Rcpp::IntegerVector& row_a;
  const Rcpp::NumericVector &val1_a, &val2_a;
  const Rcpp::IntegerVector &start_a, &count_a;
  const Rcpp::NumericVector& dist_b;
  const Rcpp::IntegerVector& row_b;
  const Rcpp::NumericVector &val1_b, &val2_b;
  const Rcpp::IntegerVector &start_b, &count_b;
};

Rcpp::List project_row_batch_cpp(const RowBatch& batch, const std::vector<EstimateSettings>& blends,
                                 int threads);

// A spatial index of observation points, and the k nearest of them to each
// query point, ranked by haversine distance and then by index.
SEXP neighbour_index_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat);

Rcpp::List nearest_neighbours_cpp(SEXP index, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat, double k, double max_dist,
                                  double radius, int threads);

// Blended estimates at the query points, each made as soon as its
// neighbours in the primary index (and the secondary one, unless the
// settings use the primary alone) are found, with no neighbour lists kept:
// the same bits as finding the neighbours and then estimating from them
// through their rows. A query short of min_a neighbours uses neither set,
// one short of min_b no secondary set. Returns the estimate columns (E1 and
// E2 of each pair of value columns) and each query's counts of neighbours
// used.
struct SearchedBlend {
  SEXP index_a, index_b;
  double k_a, k_b, max_dist_a, max_dist_b, min_a, min_b;
  const Rcpp::NumericVector &val1_a, &val2_a, &val1_b, &val2_b;
};

Rcpp::List blend_searched_cpp(const SearchedBlend& blend, const Rcpp::NumericVector& at_lon,
                              const Rcpp::NumericVector& at_lat, const EstimateSettings& settings,
                              double radius, int threads);

#endif
