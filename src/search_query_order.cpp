// The queries' locality order: a radix sort by a Morton cell of each
// query's unit vector.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "interrupt_poll.h"
#include "parallel_for.h"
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

}  // namespace

OrderedQueries::OrderedQueries(const double* lon, const double* lat, R_xlen_t n, int threads)
    : size(n) {
  if (static_cast<std::uint64_t>(n) > kMaxQueries) {
    throw std::length_error("at most 4294967295 queries at a time");
  }
  // Every element is written below, so none is set first: the pages are
  // first touched in loops that an interrupt can stop.
  v.reset(new UnitVector[n]);
  cos_lat.reset(new double[n]);
  order.reset(new R_xlen_t[n]);
  // each query's cell above its number, sorted as one key
  std::unique_ptr<std::uint64_t[]> key(new std::uint64_t[n]), sorted(new std::uint64_t[n]);
  gavrel::parallel_for(n, R_xlen_t(1) << 13, threads,
                       [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                         poll.step(end - begin);
                         for (R_xlen_t i = begin; i < end; ++i) {
                           cos_lat[i] = hav::latitude_cosine(lat[i]);
                           v[i] = unit_vector(lon[i], lat[i], cos_lat[i]);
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

}  // namespace search
}  // namespace gavrel
