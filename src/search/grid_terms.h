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

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "../core/exact_arith.h"
#include "../core/haversine.h"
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
class GridTerms {
 public:
  // The distance between query i, at `place` of the order, and the
  // observation at position p.
  double distance(const OrderedQueries& queries, R_xlen_t place, R_xlen_t i, const double* lon,
                  const double* lat, const Observations& obs, int p, double diameter) {
    const R_xlen_t chunk = place / kQueriesPerChunk;
    if (chunk != chunk_) start(queries, chunk, obs.row.size());
    const Seen seen = seen_[p];
    double* record =
        seen.chunk == chunk_ ? terms_.data() + R_xlen_t(seen.record) * stride_ : new_record(p);
    if (record == nullptr) {
      return hav::pair_distance(lon[i], lat[i], queries.cos_lat[i], obs.lon[p], obs.lat[p],
                                obs.cos_lat[p], diameter);
    }
    double* row = record + 2 * queries.row_in_chunk[i];
    if (row[0] < 0) form_row(row, lat[i], queries.cos_lat[i], obs.lat[p], obs.cos_lat[p]);
    double& s = record[2 * rows_ + queries.col_in_chunk[i]];
    if (s > 1.0) s = exact::sin(hav::half_angle(exact::sub(obs.lon[p], lon[i])));
    return hav::from_root_term(exact::sqrt(hav::term_of_parts(row[1], s, row[0])), diameter);
  }

 private:
  static constexpr R_xlen_t kRecordDoubles = R_xlen_t(1) << 20;
  // a latitude term is a square and a sine lies within [-1, 1]: these mark
  // them unformed
  static constexpr double kUnformedTerm = -1.0;
  static constexpr double kUnformedSine = 2.0;

  // The chunk in which an observation last got a record, and which one.
  struct Seen {
    std::int32_t chunk, record;
  };

  void start(const OrderedQueries& queries, R_xlen_t chunk, std::size_t n_obs) {
    chunk_ = static_cast<std::int32_t>(chunk);
    rows_ = queries.chunk_rows[chunk];
    stride_ = 2 * R_xlen_t(rows_) + queries.chunk_cols[chunk];
    records_ = 0;
    if (seen_.size() < n_obs) seen_.assign(n_obs, Seen{-1, 0});
  }

  // A fresh record for the observation at position p, all unformed, or null
  // when the chunk's records have no room left.
  double* new_record(int p) {
    if ((records_ + 1) * stride_ > kRecordDoubles) return nullptr;
    seen_[p] = Seen{chunk_, static_cast<std::int32_t>(records_)};
    ++records_;
    if (terms_.size() < static_cast<std::size_t>(records_ * stride_)) {
      terms_.resize(2 * records_ * stride_);
    }
    double* fresh = terms_.data() + (records_ - 1) * stride_;
    for (int r = 0; r < rows_; ++r) fresh[2 * r] = kUnformedTerm;
    for (R_xlen_t c = 2 * R_xlen_t(rows_); c < stride_; ++c) fresh[c] = kUnformedSine;
    return fresh;
  }

  // A row's latitude term and cosine product, from the query's latitude and
  // cosine and the observation's.
  static void form_row(double* row, double lat, double cos_lat, double obs_lat,
                       double obs_cos_lat) {
    row[0] = hav::latitude_term(exact::sin(hav::half_angle(exact::sub(obs_lat, lat))));
    row[1] = exact::mul(cos_lat, obs_cos_lat);
  }

  std::int32_t chunk_ = -1;
  int rows_ = 0;
  R_xlen_t stride_ = 0, records_ = 0;
  std::vector<Seen> seen_;
  std::vector<double> terms_;
};

}  // namespace search
}  // namespace gavrel

#endif
