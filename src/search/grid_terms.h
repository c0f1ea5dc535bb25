// The terms of the haversine distance that the queries of a grid share.
// Queries in one row share their latitude, so the latitude term and the
// product of the two latitude cosines belong to the pair (row,
// observation); queries in one column share their longitude, so the
// longitude half-angle sine belongs to the pair (column, observation).
// Each is formed once per chunk of queries, when a query first needs it,
// from the very operands that the direct formula takes: a distance then
// costs two products, a sum, a square root, an arc sine and a product, and
// keeps its bits.
#ifndef GAVREL_SEARCH_GRID_TERMS_H
#define GAVREL_SEARCH_GRID_TERMS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../core/exact_arith.h"
#include "../core/haversine.h"
#include "found_list.h"
#include "query_order.h"
#include "tree.h"

namespace gavrel {
namespace search {

// What one thread keeps of one set's shared terms, for the chunk it works on.
// An observation met in the chunk gets a record: for each of the chunk's
// rows its latitude term and cosine product, then for each of its columns
// its longitude sine, each marked unformed until a query needs it. The
// records of a chunk take at most kRecordDoubles doubles; an observation
// met beyond that has its distances formed directly, to the same bits.
// An observation's record is read off by its position, through an index
// of the set's size that each chunk leaves as it is (the record it names
// counts only if it is this chunk's and names the observation back), so
// that a chunk starts afresh at no cost and a lookup is two reads.
class GridTerms {
 public:
  // What a query brings to its distances: where its row and column lie in
  // each record of its chunk, and its own coordinates.
  struct Query {
    int row, col;
    double lon, lat, cos_lat;
  };

  // Query i, at `place` of the order, whose distances to a set of `n_obs`
  // observations follow: the records start afresh with each chunk.
  Query query(const OrderedQueries& queries, std::ptrdiff_t place, std::ptrdiff_t i,
              const double* lon, const double* lat, std::size_t n_obs) {
    const std::ptrdiff_t chunk = place / kQueriesPerChunk;
    if (chunk != chunk_) start(queries, chunk, n_obs);
    return {2 * queries.row_in_chunk[i], 2 * rows_ + queries.col_in_chunk[i], lon[i], lat[i],
            queries.cos_lat[i]};
  }

  // The distances between query q and the observations that `found` holds,
  // written to the candidates `out`, one for each, in the same order.
  void distances(const Query& q, const Observations& obs, FoundList& found, Candidate* out,
                 double diameter) {
    for (const Found& f : found) {
      const int p = f.position;
      const std::uint32_t r = record_at_[p];
      double* record =
          r < records_ && position_of_[r] == p ? terms_.data() + r * stride_ : fresh_record(p);
      if (record == nullptr) {
        (out++)->dist = hav::pair_distance(q.lon, q.lat, q.cos_lat, obs.lon[p], obs.lat[p],
                                           obs.cos_lat[p], diameter);
        continue;
      }
      double* row = record + q.row;
      if (row[0] < 0) form_row(row, q.lat, q.cos_lat, obs.lat[p], obs.cos_lat[p]);
      double& s = record[q.col];
      if (s > 1.0) s = exact::sin(hav::half_angle(exact::sub(obs.lon[p], q.lon)));
      (out++)->dist =
          hav::from_root_term(exact::sqrt(hav::term_of_parts(row[1], s, row[0])), diameter);
    }
  }

 private:
  static constexpr std::ptrdiff_t kRecordDoubles = std::ptrdiff_t(1) << 20;
  // a latitude term is a square and a sine lies within [-1, 1]: these mark
  // them unformed
  static constexpr double kUnformedTerm = -1.0;
  static constexpr double kUnformedSine = 2.0;

  void start(const OrderedQueries& queries, std::ptrdiff_t chunk, std::size_t n_obs) {
    chunk_ = chunk;
    rows_ = queries.chunk_rows[chunk];
    stride_ = 2 * std::ptrdiff_t(rows_) + queries.chunk_cols[chunk];
    records_ = 0;
    if (record_at_.size() < n_obs) record_at_.resize(n_obs);
  }

  // A record for the observation at position p, which has none in this
  // chunk, all unformed; or null when the chunk's records have no room left.
  double* fresh_record(int p) {
    if (std::ptrdiff_t(records_ + 1) * stride_ > kRecordDoubles) return nullptr;
    record_at_[p] = records_;
    if (position_of_.size() <= records_) position_of_.resize(2 * (records_ + 1));
    if (terms_.size() < (records_ + 1) * std::size_t(stride_)) {
      terms_.resize(2 * (records_ + 1) * std::size_t(stride_));
    }
    position_of_[records_] = p;
    double* fresh = terms_.data() + records_ * stride_;
    ++records_;
    for (int row = 0; row < rows_; ++row) fresh[2 * row] = kUnformedTerm;
    for (std::ptrdiff_t c = 2 * std::ptrdiff_t(rows_); c < stride_; ++c) fresh[c] = kUnformedSine;
    return fresh;
  }

  // A row's latitude term and cosine product, from the query's latitude and
  // cosine and the observation's.
  static void form_row(double* row, double lat, double cos_lat, double obs_lat,
                       double obs_cos_lat) {
    row[0] = hav::latitude_term(exact::sin(hav::half_angle(exact::sub(obs_lat, lat))));
    row[1] = exact::mul(cos_lat, obs_cos_lat);
  }

  std::ptrdiff_t chunk_ = -1, stride_ = 0;
  int rows_ = 0;
  std::uint32_t records_ = 0;
  // each observation's record in the chunk that last made it one, and each
  // record's observation
  std::vector<std::uint32_t> record_at_;
  std::vector<int> position_of_;
  std::vector<double> terms_;
};

}  // namespace search
}  // namespace gavrel

#endif
