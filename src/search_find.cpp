// find_neighbours(): the k nearest observations of each query, written
// into R's packed form in query order.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/exact_arith.h"
#include "interrupt_poll.h"
#include "search/index.h"
#include "per_query.h"
#include "search/query_order.h"
#include "workers.h"

namespace gavrel {

// A result too long for R's integers to index: the R side turns it into
// its argument error, whichever path found it.
struct TooManyNeighbours : std::length_error {
  TooManyNeighbours()
      : std::length_error("more than 2147483647 neighbours in all: query fewer points at a time") {}
};

}  // namespace gavrel

using namespace gavrel::search;

namespace {

void check_total_neighbours(double total) {
  if (total > INT_MAX) throw gavrel::TooManyNeighbours();
}

// The result of spans of k_used neighbours per query, each filled as far as
// its count: a search comes back short only where distances are NaN (a
// radius that is, or overflows), and then the spans are packed one after
// another, as a finite max_dist's result is, so that no element is left
// unwritten.
Rcpp::List short_spans_closed(const Rcpp::IntegerVector& count, Rcpp::IntegerVector found,
                              Rcpp::NumericVector dist, int k_used) {
  const R_xlen_t n_queries = count.size();
  const int* const counts = count.begin();
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n_queries; ++i) total += counts[i];
  if (total < n_queries * k_used) {
    Rcpp::IntegerVector packed_found(Rcpp::no_init(total));
    Rcpp::NumericVector packed_dist(Rcpp::no_init(total));
    R_xlen_t at = 0;
    for (R_xlen_t i = 0; i < n_queries; ++i) {
      const R_xlen_t span = i * k_used;
      std::copy(found.begin() + span, found.begin() + span + counts[i], packed_found.begin() + at);
      std::copy(dist.begin() + span, dist.begin() + span + counts[i], packed_dist.begin() + at);
      at += counts[i];
    }
    found = packed_found;
    dist = packed_dist;
  }
  return Rcpp::List::create(Rcpp::Named("count") = count, Rcpp::Named("index") = found,
                            Rcpp::Named("dist") = dist);
}

}  // namespace

Rcpp::List nearest_neighbours_cpp(SEXP index, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat, const QueryGrid& grid,
                                  double k, double max_dist, double radius, int threads) {
  const NeighbourIndex& tree = index_of(index);
  check_queries(at_lon, at_lat);
  const R_xlen_t n_queries = at_lon.size();
  const int k_used = neighbours_wanted(k, tree);
  const double diameter = gavrel::exact::add(radius, radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();

  // without a limit every query should have k_used neighbours: a result too
  // long is refused before the search
  // +Inf told from the bits: -ffinite-math-only folds a comparison with it
  const bool unlimited =
      !gavrel::exact::is_finite(max_dist) && !gavrel::exact::is_nan(max_dist) && max_dist > 0;
  if (unlimited) check_total_neighbours(static_cast<double>(n_queries) * k_used);

  // with no observations every count is 0
  const OrderedQueries queries(lon, lat, k_used > 0 ? n_queries : 0, threads, grid);

  if (unlimited) {
    // each query writes its own span of the result, and its count
    Rcpp::IntegerVector count(n_queries);
    Rcpp::IntegerVector found(Rcpp::no_init(n_queries * k_used));
    Rcpp::NumericVector dist(Rcpp::no_init(n_queries * k_used));
    int* const count_out = count.begin();
    int* found_out = found.begin();
    double* dist_out = dist.begin();
    search_queries(tree, queries, lon, lat, k_used, max_dist, diameter, threads,
                   [&](R_xlen_t, R_xlen_t, R_xlen_t i, const Candidate* c, int taken) {
                     // a span's own pointers, which the writes cannot change
                     int* const span_found = found_out + i * k_used;
                     double* const span_dist = dist_out + i * k_used;
                     for (int j = 0; j < taken; ++j) {
                       span_found[j] = c[j].index + 1;  // one-based rows, as R has them
                       span_dist[j] = c[j].dist;
                     }
                     count_out[i] = taken;
                   });
    return short_spans_closed(count, found, dist, k_used);
  }

  // Each chunk of places keeps its neighbours, one query after another: the
  // query at place p of the order keeps them from position first[p].
  struct ChunkResult {
    std::vector<int> index;
    std::vector<double> dist;
  };
  std::vector<ChunkResult> chunks(query_chunk_count(queries.size));
  std::vector<int> counts(n_queries);
  std::vector<R_xlen_t> first(n_queries);
  search_queries(tree, queries, lon, lat, k_used, max_dist, diameter, threads,
                 [&](R_xlen_t chunk, R_xlen_t place, R_xlen_t i, const Candidate* c, int taken) {
                   ChunkResult& out = chunks[chunk];
                   first[place] = static_cast<R_xlen_t>(out.index.size());
                   counts[i] = taken;
                   for (int j = 0; j < taken; ++j) {
                     out.index.push_back(c[j].index);
                     out.dist.push_back(c[j].dist);
                   }
                 });
  // Where each query's neighbours go in the result, in query order.
  std::vector<R_xlen_t> offset(n_queries);
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n_queries; ++i) {
    offset[i] = total;
    total += counts[i];
  }
  check_total_neighbours(static_cast<double>(total));
  Rcpp::IntegerVector count(counts.begin(), counts.end());
  Rcpp::IntegerVector found(Rcpp::no_init(total));
  Rcpp::NumericVector dist(Rcpp::no_init(total));
  int* found_out = found.begin();
  double* dist_out = dist.begin();
  for_each_query_chunk(
      queries.size, threads,
      [&](R_xlen_t chunk, R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        poll.step(end - begin);
        const ChunkResult& c = chunks[chunk];
        for (R_xlen_t place = begin; place < end; ++place) {
          const R_xlen_t i = queries.order[place];
          R_xlen_t at = offset[i];
          for (R_xlen_t j = first[place], stop = j + counts[i]; j < stop; ++j) {
            found_out[at] = c.index[j] + 1;  // one-based rows, as R has them
            dist_out[at++] = c.dist[j];
          }
        }
      });
  return Rcpp::List::create(Rcpp::Named("count") = count, Rcpp::Named("index") = found,
                            Rcpp::Named("dist") = dist);
}
