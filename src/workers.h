// The workers behind the .Call entry points.
#ifndef GAVREL_WORKERS_H
#define GAVREL_WORKERS_H

#include <Rcpp.h>

#include <vector>

#include "core/estimate_formulas.h"
#include "counts_rule.h"
#include "search/query_grid.h"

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

using gavrel::CountsRule;
using gavrel::EstimateSettings;

Rcpp::NumericVector project_one_cpp(const Rcpp::NumericVector& dist_a,
                                    const Rcpp::NumericVector& val1_a,
                                    const Rcpp::NumericVector& val2_a,
                                    const Rcpp::NumericVector& dist_b,
                                    const Rcpp::NumericVector& val1_b,
                                    const Rcpp::NumericVector& val2_b,
                                    const EstimateSettings& settings);

// One set of a batch as R hands it over: its neighbours' distances, their
// rows of the values where the batch reads values through rows, each
// query's start and count, and the values.
struct BatchSet {
  Rcpp::NumericVector dist, val1, val2;
  Rcpp::IntegerVector row, start, count;
};

// A set's two value vectors.
struct ValuePair {
  Rcpp::NumericVector val1, val2;
};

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
// rows of the observations' value vectors (NA for a row outside them),
// each query using the neighbours that the counts rule leaves it: the
// estimates equal project_batch_cpp() on the values gathered by row and
// the counts used. Returns the estimate columns, E1 and E2 for each pair of
// values under each blend, and each query's counts used. The blends are
// settings that differ in blend_slope and blend_intercept alone; each row's
// set terms are formed once for all.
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
                                 const CountsRule& rule, int threads);

// A spatial index of observation points, and the k nearest of them to each
// query point, ranked by haversine distance and then by index.
SEXP neighbour_index_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat);

Rcpp::List nearest_neighbours_cpp(SEXP index, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat,
                                  const gavrel::search::QueryGrid& grid, double k, double max_dist,
                                  double radius, int threads);

// Blended estimates at the query points, each made as soon as its
// neighbours in the primary index (and the secondary one, unless the
// settings use the primary alone) are found, with no neighbour lists kept:
// the same bits as finding the neighbours and then estimating from them
// through their rows, under the same counts rule. Returns the estimate
// columns (E1 and E2 of each pair of value columns) and each query's counts
// of neighbours used.
struct SearchedBlend {
  SEXP index_a, index_b;
  const Rcpp::NumericVector &val1_a, &val2_a, &val1_b, &val2_b;
};

// How many neighbours each set's search keeps, within which distance, on a
// sphere of `radius`.
struct SearchSettings {
  double k_a, k_b, max_dist_a, max_dist_b, radius;
};

// `grid` gives the coordinates that the queries share, if any. With
// `nearest`, the result also holds each query's distance to the nearest
// observation of each set that its search found (NA for none).
Rcpp::List blend_searched_cpp(const SearchedBlend& blend, const Rcpp::NumericVector& at_lon,
                              const Rcpp::NumericVector& at_lat,
                              const gavrel::search::QueryGrid& grid, const SearchSettings& search,
                              const CountsRule& rule, const EstimateSettings& settings,
                              bool nearest, int threads);

// Blended estimates of many groups of observations at the query points,
// each the bits of blend_searched_cpp() on that group's observations alone,
// from one search per query and set over the union of the groups'
// stations. Each index is over a union, and each set's members say which
// groups have each of its stations: entries start[u] .. start[u + 1] - 1
// (zero-based) are station u's, each a zero-based group, rising within a
// station, the one-based row of that group there (rows in the group's own
// order, which orders its ties), and its two values. Returns the estimate
// columns E1 and E2 and the counts of neighbours used, each one long
// column of every group's queries, one group after the other.
// The union of the stations of groups whose rows come one group after the
// other, sizes[g] rows each: the stations' coordinates, in the order they
// are first met, and their members with the rows' values as
// blend_groups_cpp() takes them. A station is a place by the bits of its
// coordinates (0 apart from -0); a group's further rows at one place are
// stations of their own.
Rcpp::List station_union_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                             const Rcpp::NumericVector& val1, const Rcpp::NumericVector& val2,
                             const Rcpp::IntegerVector& rows, const Rcpp::IntegerVector& sizes);

// The groups of station_union_cpp()'s arguments as one set whose values
// hold a pair per group, where each group has the stations of the first in
// its order (the same count of rows, each with the bits of the first
// group's coordinates at that row): the stations' coordinates and the
// values as matrices of a row per group and a column per station. NULL for
// other groups.
SEXP complete_union_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                        const Rcpp::NumericVector& val1, const Rcpp::NumericVector& val2,
                        const Rcpp::IntegerVector& rows, const Rcpp::IntegerVector& sizes);

// The one-based position of each of x among keys, which rise, by equal
// numbers as match() finds it, NA for none.
Rcpp::IntegerVector group_positions_cpp(const Rcpp::NumericVector& x,
                                        const Rcpp::NumericVector& keys);

// The one-based rows of each group, one per element of the vector `keys`,
// in row order, from each row's one-based group (NA for none).
Rcpp::List group_rows_cpp(const Rcpp::IntegerVector& positions, SEXP keys);

// Least-squares fits of readings `y` on the rows of design `x`: fit f over
// the one-based rows of group fit_group[f] (group g's at
// group_rows[group_start[g] ..]), less those whose cell is fit_cell[f].
// Coefficients a column per fit, each fit's status (0 fitted, 1 fewer rows
// than terms, 2 collinear) and its first collinear term.
Rcpp::List trend_fits_cpp(const Rcpp::NumericMatrix& x, const Rcpp::NumericVector& y,
                          const Rcpp::IntegerVector& group_start,
                          const Rcpp::IntegerVector& group_rows, const Rcpp::IntegerVector& cell,
                          const Rcpp::IntegerVector& fit_group, const Rcpp::IntegerVector& fit_cell,
                          int threads);

struct GroupMembers {
  Rcpp::IntegerVector start, group, row;
  Rcpp::NumericVector val1, val2;
};

struct GroupedBlend {
  SEXP index_a, index_b;
  const GroupMembers &a, &b;  // b is empty for the primary set alone
  R_xlen_t n_groups;
};

Rcpp::List blend_groups_cpp(const GroupedBlend& blend, const Rcpp::NumericVector& at_lon,
                            const Rcpp::NumericVector& at_lat,
                            const gavrel::search::QueryGrid& grid, const SearchSettings& search,
                            const CountsRule& rule, const EstimateSettings& settings, int threads);

// Rows of groups at places: entries start[u] .. start[u + 1] - 1 are place
// u's, each a zero-based group, rising within a place, a one-based row (of
// members alone) and a fold: a query leaves out the members of its group
// in its fold (0 for none; leave-one-out gives each row a fold of its own).
struct GroupRows {
  Rcpp::IntegerVector start, group, row;
  Rcpp::IntegerVector fold;
};

// How many neighbours a grouped search keeps, within which distance, on a
// sphere of `radius`.
struct GroupSearch {
  double k, max_dist, radius;
};

// Each query entry's nearest members of its group in the index over their
// union's stations, those of its fold left out (a fold names members of
// one group): the k that a search of the group's members outside that fold
// keeps, ranked by distance and then by row, with the same distances.
// Returns each entry's count, and the rows and distances of their lists
// one entry after another.
Rcpp::List group_neighbours_cpp(SEXP index, const GroupRows& members, R_xlen_t n_groups,
                                const Rcpp::NumericVector& at_lon,
                                const Rcpp::NumericVector& at_lat, const GroupRows& queries,
                                const GroupSearch& search, int threads);
// Groups that share few stations, each searched over its own: an index and
// a value pair per group (none of the secondary set for the primary set
// alone), all searched in one pass over the queries.
struct ApartBlend {
  const Rcpp::List &index_a, &index_b;
  const std::vector<ValuePair>&a, &b;
};

Rcpp::List blend_apart_cpp(const ApartBlend& blend, const Rcpp::NumericVector& at_lon,
                           const Rcpp::NumericVector& at_lat, const gavrel::search::QueryGrid& grid,
                           const SearchSettings& search, const CountsRule& rule,
                           const EstimateSettings& settings, int threads);

// The secondary set's share L of the blend for each element of four vectors
// of one length, recycled by the caller, whose counts are whole numbers
// within an R integer's range.
Rcpp::NumericVector blend_share_cpp(const Rcpp::NumericVector& n_a, const Rcpp::NumericVector& n_b,
                                    const Rcpp::NumericVector& slope,
                                    const Rcpp::NumericVector& intercept);

// What the error models of prediction intervals read at each estimate: its
// neighbours' spread, its nearest distances, its counts (NA where it was
// not made) and its group of the models, from 1.
struct IntervalFeatures {
  Rcpp::NumericVector spread, dist_a, dist_b;
  Rcpp::IntegerVector n_a, n_b, group;
};

// An error model per group: the floors of its distance and spread terms,
// its intercept and slopes (a row per group), the range of its scale term
// over the observations, and its quantiles of the scaled residuals below
// and above the estimate.
struct ErrorModel {
  Rcpp::NumericVector floor_dist, floor_spread, intercept, slopes, lowest, highest, lower, upper;
};

// The terms of each estimate's error model, a row each, with the floors
// of its group.
Rcpp::NumericMatrix error_terms_cpp(const IntervalFeatures& f,
                                    const Rcpp::NumericVector& floor_dist,
                                    const Rcpp::NumericVector& floor_spread,
                                    const EstimateSettings& blend);

// Each estimate's prediction interval from its group's error model: the
// estimate less its scale times the lower quantile, and plus its scale
// times the upper one; NA where a part is missing.
Rcpp::List interval_bounds_cpp(const IntervalFeatures& f, const Rcpp::NumericVector& estimate,
                               const ErrorModel& m, const EstimateSettings& blend, int threads);

// The values of a raster's `n_layers` layers as one buffer in terra's order
// (every cell of a layer, then the next layer), from `columns` of estimates
// (doubles or integers) at its `present` cells, the columns' values one
// after the other holding each layer's present cells in turn; NA where a
// cell is not present. A column of doubles without attributes that holds
// every layer of cells all present is the buffer as it is.
SEXP layer_buffer_cpp(SEXP columns, const Rcpp::LogicalVector& present, int n_layers, int threads);

// The long columns of groups estimated in parts, each part a list of the
// same columns (doubles or integers) holding its groups' blocks of `block`
// queries one after the other: group g's block is block place[g] of part
// part_of[g] (both one-based), and the result holds every group's in turn.
Rcpp::List blocks_in_order_cpp(SEXP parts, const Rcpp::IntegerVector& part_of,
                               const Rcpp::IntegerVector& place, double block);

#endif
