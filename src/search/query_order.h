// The order in which queries are searched, one that keeps neighbours on
// the sphere together, and the chunks of it that threads take.
#ifndef GAVREL_SEARCH_QUERY_ORDER_H
#define GAVREL_SEARCH_QUERY_ORDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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
  std::ptrdiff_t size;
  std::unique_ptr<UnitVector[]> v;
  std::unique_ptr<double[]> cos_lat;
  std::unique_ptr<std::ptrdiff_t[]> order;
  QueryGrid grid;
  std::unique_ptr<int[]> row_in_chunk, col_in_chunk;
  std::vector<int> chunk_rows, chunk_cols;
  double largest_longitude;  // of the queries, absolute

  OrderedQueries(const double* lon, const double* lat, std::ptrdiff_t n, int threads,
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
// for_each_query_chunk() (query_chunks.h).
constexpr std::ptrdiff_t kQueriesPerChunk = 256;

inline std::ptrdiff_t query_chunk_count(std::ptrdiff_t n) {
  return (n + kQueriesPerChunk - 1) / kQueriesPerChunk;
}

}  // namespace search
}  // namespace gavrel

#endif
