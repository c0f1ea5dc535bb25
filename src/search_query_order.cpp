// The queries' locality order: tiles of a grid's rows and columns, or a
// radix sort by a Morton cell of each query's unit vector; and on a grid,
// each chunk's own numbers of its rows and columns.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "interrupt_poll.h"
#include "parallel_for.h"
#include "query_chunks.h"
#include "search/query_order.h"

namespace gavrel {
namespace search {

namespace {

// Bits of each axis' cell number in the locality order.
constexpr int kCellBits = 10;

// Spreads the 10 bits of a cell number three places apart, by shifting
// halves, quarters and so on into place at once.
std::uint32_t spread_bits(std::uint32_t x) {
  static_assert(kCellBits == 10, "the masks below spread 10 bits");
  x &= 0x3ffu;
  x = (x | (x << 16)) & 0x030000ffu;
  x = (x | (x << 8)) & 0x0300f00fu;
  x = (x | (x << 4)) & 0x030c30c3u;
  x = (x | (x << 2)) & 0x09249249u;
  return x;
}

// The cell of a unit vector in a grid over the cube, numbered along a Morton curve: points close
// on the sphere mostly share a cell or get close numbers, so queries taken in cell order lie close
// to the ones before. The order changes no result.
std::uint32_t locality_cell(const UnitVector& v) {
  const auto cell = [](double x) {
    const double last = (1 << kCellBits) - 1;
    return static_cast<std::uint32_t>(std::min(std::max((x + 1) * 0.5, 0.0), 1.0) * last);
  };
  return spread_bits(cell(v[0])) << 2 | spread_bits(cell(v[1])) << 1 | spread_bits(cell(v[2]));
}

// Tiles of a grid are this many rows and columns square: a chunk of places
// is then one tile, whose rows and columns its queries share.
constexpr R_xlen_t kTileSide = 16;
static_assert(kTileSide * kTileSide == kQueriesPerChunk, "a tile fills a chunk");

R_xlen_t tiles_across(R_xlen_t cells) { return (cells + kTileSide - 1) / kTileSide; }

}  // namespace

OrderedQueries::OrderedQueries(const double* lon, const double* lat, R_xlen_t n, int threads,
                               const QueryGrid& grid)
    : size(n), grid(grid) {
  if (static_cast<std::uint64_t>(n) > kMaxQueries) {
    throw std::length_error("at most 4294967295 queries at a time");
  }
  largest_longitude = grid.empty() ? search::largest_longitude(lon, n)
                                   : search::largest_longitude(grid.lon_values, grid.n_lon);
  // Every element is written below, so none is set first: the pages are
  // first touched in loops that an interrupt can stop.
  v.reset(new UnitVector[n]);
  cos_lat.reset(new double[n]);
  order.reset(new R_xlen_t[n]);
  if (grid.empty()) {
    gavrel::parallel_for(n, R_xlen_t(1) << 13, threads,
                         [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                           poll.step(end - begin);
                           for (R_xlen_t i = begin; i < end; ++i) {
                             cos_lat[i] = hav::latitude_cosine(lat[i]);
                             v[i] = unit_vector(lon[i], lat[i], cos_lat[i]);
                           }
                         });
    order_by_cell(threads);
    return;
  }
  unit_vectors_of_grid(threads);
  // a sparse grid has more tiles than queries: its tiles would cost more to
  // count than the cells
  if (tiles_across(grid.n_lon) * tiles_across(grid.n_lat) <= n) {
    order_by_tile();
  } else {
    order_by_cell(threads);
  }
  number_rows_and_columns(threads);
}

// A grid's queries take the cosines and sines of its rows and columns,
// each formed once: their values are the queries' own coordinates, so the
// unit vectors and cosines are those of each query taken alone (a zero's
// sign aside, which no chord or cosine shows).
void OrderedQueries::unit_vectors_of_grid(int threads) {
  std::vector<LongitudeParts> column(grid.n_lon);
  std::vector<double> row_cos(grid.n_lat), row_sin(grid.n_lat);
  for (R_xlen_t c = 0; c < grid.n_lon; ++c) column[c] = longitude_parts(grid.lon_values[c]);
  for (R_xlen_t r = 0; r < grid.n_lat; ++r) {
    row_cos[r] = hav::latitude_cosine(grid.lat_values[r]);
    row_sin[r] = latitude_sine(grid.lat_values[r]);
  }
  gavrel::parallel_for(size, R_xlen_t(1) << 13, threads,
                       [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                         poll.step(end - begin);
                         for (R_xlen_t i = begin; i < end; ++i) {
                           const int r = grid.lat_id[i] - 1;
                           cos_lat[i] = row_cos[r];
                           v[i] = unit_vector(column[grid.lon_id[i] - 1], row_cos[r], row_sin[r]);
                         }
                       });
}

void OrderedQueries::order_by_cell(int threads) {
  const R_xlen_t n = size;
  // each query's cell above its number, sorted as one key
  std::unique_ptr<std::uint64_t[]> key(new std::uint64_t[n]), sorted(new std::uint64_t[n]);
  gavrel::parallel_for(n, R_xlen_t(1) << 13, threads,
                       [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                         poll.step(end - begin);
                         for (R_xlen_t i = begin; i < end; ++i) {
                           key[i] = std::uint64_t(locality_cell(v[i])) << 32 | std::uint64_t(i);
                           // the first touch of the passes' other buffer,
                           // whose page faults are costly on one thread
                           sorted[i] = key[i];
                         }
                       });
  // the passes run on R's thread, which they leave to an interrupt
  gavrel::InterruptPoll pass_poll;
  const R_xlen_t chunk = gavrel::InterruptPoll::kInterval;
  std::vector<R_xlen_t> start(std::size_t(1) << kCellBits);
  for (int shift = 32; shift < 32 + 3 * kCellBits; shift += kCellBits) {
    const auto digit = [shift](std::uint64_t key) {
      return static_cast<std::size_t>(key >> shift) & ((std::size_t(1) << kCellBits) - 1);
    };
    std::fill(start.begin(), start.end(), 0);
    gavrel::for_each_chunk(n, chunk, pass_poll, [&](R_xlen_t begin, R_xlen_t end) {
      for (R_xlen_t i = begin; i < end; ++i) ++start[digit(key[i])];
    });
    R_xlen_t place = 0;
    for (R_xlen_t& s : start) {
      const R_xlen_t count = s;
      s = place;
      place += count;
    }
    gavrel::for_each_chunk(n, chunk, pass_poll, [&](R_xlen_t begin, R_xlen_t end) {
      for (R_xlen_t i = begin; i < end; ++i) sorted[start[digit(key[i])]++] = key[i];
    });
    key.swap(sorted);
  }
  gavrel::parallel_for(n, R_xlen_t(1) << 13, threads,
                       [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                         poll.step(end - begin);
                         for (R_xlen_t p = begin; p < end; ++p) {
                           order[p] = static_cast<R_xlen_t>(key[p] & 0xffffffffu);
                         }
                       });
}

// One counting pass over the tiles, which keeps the queries' own order
// within a tile: a grid's cells are already close to the ones before them
// there, so no finer order is needed.
void OrderedQueries::order_by_tile() {
  const R_xlen_t n = size;
  const R_xlen_t across = tiles_across(grid.n_lon);
  std::unique_ptr<R_xlen_t[]> tile(new R_xlen_t[n]);
  std::vector<R_xlen_t> start(tiles_across(grid.n_lat) * across + 1, 0);
  gavrel::InterruptPoll poll;
  gavrel::for_each_chunk(
      n, gavrel::InterruptPoll::kInterval, poll, [&](R_xlen_t begin, R_xlen_t end) {
        for (R_xlen_t i = begin; i < end; ++i) {
          tile[i] = (grid.lat_id[i] - 1) / kTileSide * across + (grid.lon_id[i] - 1) / kTileSide;
          ++start[tile[i] + 1];
        }
      });
  for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];
  gavrel::for_each_chunk(n, gavrel::InterruptPoll::kInterval, poll,
                         [&](R_xlen_t begin, R_xlen_t end) {
                           for (R_xlen_t i = begin; i < end; ++i) order[start[tile[i]]++] = i;
                         });
}

// The rows and columns of each chunk, numbered as they first appear in it.
void OrderedQueries::number_rows_and_columns(int threads) {
  const R_xlen_t n = size;
  row_in_chunk.reset(new int[n]);
  col_in_chunk.reset(new int[n]);
  chunk_rows.assign(query_chunk_count(n), 0);
  chunk_cols.assign(query_chunk_count(n), 0);
  // a thread's numbers of the grid's rows and columns in the chunk it
  // numbers now, and the chunk each was last numbered in
  struct Numbering {
    std::vector<R_xlen_t> row_seen, col_seen;
    std::vector<int> row_number, col_number;
  };
  const auto number = [](int id, R_xlen_t chunk, std::vector<R_xlen_t>& seen,
                         std::vector<int>& numbers, int& count) {
    if (seen[id] != chunk) {
      seen[id] = chunk;
      numbers[id] = count++;
    }
    return numbers[id];
  };
  for_each_query_chunk_with(
      n, threads,
      [&] {
        return Numbering{std::vector<R_xlen_t>(grid.n_lat, -1),
                         std::vector<R_xlen_t>(grid.n_lon, -1), std::vector<int>(grid.n_lat),
                         std::vector<int>(grid.n_lon)};
      },
      [&](Numbering& s, R_xlen_t chunk, R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        poll.step(end - begin);
        int rows = 0, cols = 0;
        for (R_xlen_t p = begin; p < end; ++p) {
          const R_xlen_t i = order[p];
          row_in_chunk[i] = number(grid.lat_id[i] - 1, chunk, s.row_seen, s.row_number, rows);
          col_in_chunk[i] = number(grid.lon_id[i] - 1, chunk, s.col_seen, s.col_number, cols);
        }
        chunk_rows[chunk] = rows;
        chunk_cols[chunk] = cols;
      });
}

}  // namespace search
}  // namespace gavrel
