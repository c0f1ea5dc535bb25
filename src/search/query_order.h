// The order in which queries are searched, one that keeps neighbours on
// the sphere together, and the chunks of it that threads take.
#ifndef GAVREL_SEARCH_QUERY_ORDER_H
#define GAVREL_SEARCH_QUERY_ORDER_H

#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "../interrupt_poll.h"
#include "../parallel_for.h"
#include "query_grid.h"
#include "unit_vector.h"

namespace gavrel {
namespace search {

// A query's number fits below its cell in a 64-bit key.
constexpr std::uint64_t kMaxQueries = 0xffffffffu;

// The queries' unit vectors and latitude cosines, and an order of the
// queries that keeps neighbours on the sphere together: on a dense grid,
// square tiles of its rows and columns; otherwise a radix sort by locality
// cell, so that each run of places covers a small patch of the sphere. On a
// grid, each query also has its row and column among the distinct ones of
// its chunk of places, numbered from 0, and each chunk their counts.
struct OrderedQueries {
  R_xlen_t size;
  std::unique_ptr<UnitVector[]> v;
  std::unique_ptr<double[]> cos_lat;
  std::unique_ptr<R_xlen_t[]> order;
  QueryGrid grid;
  std::unique_ptr<int[]> row_in_chunk, col_in_chunk;
  std::vector<int> chunk_rows, chunk_cols;

  OrderedQueries(const double* lon, const double* lat, R_xlen_t n, int threads,
                 const QueryGrid& grid = QueryGrid());

 private:
  void unit_vectors_of_grid(int threads);
  void order_by_cell(int threads);
  void order_by_tile();
  void number_rows_and_columns(int threads);
};
// The places of the queries' order are cut into chunks of this many, which
// threads take one at a time. A search and the writing of its results take
// the very same chunks, by their numbers: both go through
// for_each_query_chunk().
constexpr R_xlen_t kQueriesPerChunk = 256;

inline R_xlen_t query_chunk_count(R_xlen_t n) {
  return (n + kQueriesPerChunk - 1) / kQueriesPerChunk;
}

// Calls body(state, chunk number, first place, end place, poll) for every
// chunk of places 0 .. n - 1, with each thread's own state from make_state().
template <typename MakeState, typename Body, typename Progress = gavrel::NoProgress>
void for_each_query_chunk_with(R_xlen_t n, int threads, MakeState&& make_state, Body&& body,
                               Progress&& progress = Progress()) {
  gavrel::parallel_for_with(
      n, kQueriesPerChunk, threads, make_state,
      [&](decltype(make_state())& state, R_xlen_t begin, R_xlen_t end,
          gavrel::InterruptPoll& poll) { body(state, begin / kQueriesPerChunk, begin, end, poll); },
      progress);
}

// Calls body(chunk number, first place, end place, poll) for every chunk of
// places 0 .. n - 1.
template <typename Body, typename Progress = gavrel::NoProgress>
void for_each_query_chunk(R_xlen_t n, int threads, Body&& body, Progress&& progress = Progress()) {
  gavrel::parallel_for(
      n, kQueriesPerChunk, threads,
      [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        body(begin / kQueriesPerChunk, begin, end, poll);
      },
      progress);
}

}  // namespace search
}  // namespace gavrel

#endif
