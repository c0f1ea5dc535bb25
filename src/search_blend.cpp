// Blended estimates made while searching: each query's estimate as soon as
// its neighbours are found, with no neighbour lists kept.
#include <Rcpp.h>

#include <vector>

#include "core/exact_arith.h"
#include "interrupt_poll.h"
#include "row_estimates.h"
#include "search/index.h"
#include "per_query.h"
#include "search/query_order.h"
#include "workers.h"

using namespace gavrel::search;

namespace {

// A set's neighbours as the estimate reads them: distances and zero-based rows.
void take_candidates(const Workspace& ws, int count, gavrel::GatheredRows& rows) {
  rows.resize(count);
  // The count is the rule's, not the search's, so candidates past it are left out. Indexes stay
  // zero-based here, whereas results handed to R as neighbour lists add 1.
  for (int j = 0; j < count; ++j) rows.set(j, ws.candidates[j].dist, ws.candidates[j].index);
}

// What a thread reuses from query to query of a searched blend.
struct BlendWork {
  // One workspace per set, because both sets' candidates must still be there when the estimate
  // reads them, and because the hints a search leaves for the next query belong to one index.
  Workspace a, b;
  gavrel::RowEstimator rows;
};

}  // namespace

// Each query is searched and estimated in one step on one thread. Work follows the places of the
// queries' order, but results are written at the query's own number i, so the columns come out in
// the caller's order and no two queries share an element.
Rcpp::List blend_searched_cpp(const SearchedBlend& blend, const Rcpp::NumericVector& at_lon,
                              const Rcpp::NumericVector& at_lat, const QueryGrid& grid,
                              const SearchSettings& search, const CountsRule& rule,
                              const EstimateSettings& settings, bool nearest, int threads) {
  const NeighbourIndex& index_a = index_of(blend.index_a);
  // Null for the primary set alone. k_b is then 0, and the test of k_b below keeps the null
  // pointer from being dereferenced.
  const NeighbourIndex* index_b = settings.primary_only ? nullptr : &index_of(blend.index_b);
  check_queries(at_lon, at_lat);
  const R_xlen_t n_queries = at_lon.size();
  const R_xlen_t pairs = gavrel::value_pairs(blend.val1_a);
  // Empty, since the row sets supply only values here: distances and rows come from each search
  // through take_candidates().
  const Rcpp::NumericVector no_dist(0);
  const Rcpp::IntegerVector no_rows(0);
  const gavrel::RowSet primary =
      gavrel::row_set(no_dist, no_rows, blend.val1_a, blend.val2_a, pairs, "primary");
  // A candidate's index is used directly as a row of the values, so the two sizes must agree.
  if (primary.n_obs != index_a.size()) {
    throw std::invalid_argument("the primary values need one row per observation");
  }
  gavrel::RowSet secondary = {};
  if (index_b != nullptr) {
    secondary = gavrel::row_set(no_dist, no_rows, blend.val1_b, blend.val2_b, pairs, "secondary");
    if (secondary.n_obs != index_b->size()) {
      throw std::invalid_argument("the secondary values need one row per observation");
    }
  }
  const int k_a = neighbours_wanted(search.k_a, index_a);
  const int k_b = index_b != nullptr ? neighbours_wanted(search.k_b, *index_b) : 0;
  const double diameter = gavrel::exact::add(search.radius, search.radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();
  const OrderedQueries queries(lon, lat, n_queries, threads, grid);

  // Left uninitialised, so every query must write both counts, even where nothing is found.
  Rcpp::IntegerVector count_a(Rcpp::no_init(n_queries)), count_b(Rcpp::no_init(n_queries));
  int *used_a = count_a.begin(), *used_b = count_b.begin();
  // each set's nearest distance, for an error model that reads it
  Rcpp::NumericVector nearest_a(nearest ? n_queries : 0), nearest_b(nearest ? n_queries : 0);
  double *near_a = nearest_a.begin(), *near_b = nearest_b.begin();
  const double none = NA_REAL;
  std::vector<double*> out;
  // Fills out with the columns' pointers, which the threads write through; the 1 matches the
  // single entry of blends.
  Rcpp::List estimates = gavrel::estimate_columns(n_queries, pairs, 1, out);
  const std::vector<EstimateSettings> blends = {settings};
  for_each_query(
      queries, k_a + k_b + 1, "Estimating at the query points", threads,
      [&] {
        return BlendWork{Workspace(), Workspace(), {primary, secondary, pairs, blends}};
      },
      [&](BlendWork& w, R_xlen_t, R_xlen_t place, R_xlen_t i, gavrel::InterruptPoll& poll) {
        const int found_a = k_a > 0 ? nearest_of(index_a, queries, lon, lat, place, i, k_a,
                                                 search.max_dist_a, diameter, w.a)
                                    : 0;
        const int n_a = rule.primary(found_a);
        // no secondary search where the rule would drop what it finds
        const int found_b = n_a > 0 && k_b > 0 ? nearest_of(*index_b, queries, lon, lat, place, i,
                                                            k_b, search.max_dist_b, diameter, w.b)
                                               : 0;
        const int n_b = rule.secondary(n_a, found_b);
        used_a[i] = n_a;
        used_b[i] = n_b;
        // These follow the counts found, not the counts used. If the search finds 2 primary
        // neighbours and the rule returns 0, used_a is 0 but near_a still holds the first
        // distance; near_b is NA, as no secondary search ran.
        if (nearest) {
          near_a[i] = found_a > 0 ? w.a.candidates[0].dist : none;
          near_b[i] = found_b > 0 ? w.b.candidates[0].dist : none;
        }
        // Must come before the next query's searches, which reuse the workspaces that these
        // callbacks read.
        w.rows.estimate(
            i, n_a, n_b, [&](gavrel::GatheredRows& rows) { take_candidates(w.a, n_a, rows); },
            [&](gavrel::GatheredRows& rows) { take_candidates(w.b, n_b, rows); }, out.data(), poll);
      });
  if (!nearest) {
    return Rcpp::List::create(Rcpp::Named("estimates") = estimates,
                              Rcpp::Named("count_a") = count_a, Rcpp::Named("count_b") = count_b);
  }
  return Rcpp::List::create(Rcpp::Named("estimates") = estimates, Rcpp::Named("count_a") = count_a,
                            Rcpp::Named("count_b") = count_b, Rcpp::Named("nearest_a") = nearest_a,
                            Rcpp::Named("nearest_b") = nearest_b);
}
