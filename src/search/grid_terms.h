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
// Records are found through a small hash table of the chunk's
// observations, so that a thread's memory follows the chunk it works on,
// whatever the number of observations.
class GridTerms {
 public:
  // The distance between query i, at `place` of the order, and the
  // observation at position p.
  double distance(const OrderedQueries& queries, R_xlen_t place, R_xlen_t i, const double* lon,
                  const double* lat, const Observations& obs, int p, double diameter) {
    const R_xlen_t chunk = place / kQueriesPerChunk;
    if (chunk != chunk_) start(queries, chunk);
    double* record = record_of(p);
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
  static constexpr int kFirstSlotBits = 10;

  // A slot of the hash table: the observation at `position` has record
  // `record` in chunk `chunk`; a slot of another chunk is empty.
  struct Slot {
    std::int32_t chunk, position, record;
  };

  void start(const OrderedQueries& queries, R_xlen_t chunk) {
    chunk_ = static_cast<std::int32_t>(chunk);
    rows_ = queries.chunk_rows[chunk];
    stride_ = 2 * R_xlen_t(rows_) + queries.chunk_cols[chunk];
    records_ = 0;
    if (slots_.empty()) make_slots(kFirstSlotBits);
  }

  void make_slots(int bits) {
    slot_bits_ = bits;
    slots_.assign(std::size_t(1) << bits, Slot{-1, 0, 0});
  }

  // Fibonacci hashing: positions close together, as a chunk's are, spread
  // over the table.
  std::size_t home(int p) const {
    return (std::uint32_t(p) * UINT32_C(2654435769)) >> (32 - slot_bits_);
  }

  Slot* slot_of(int p) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t h = home(p);; h = (h + 1) & mask) {
      Slot& slot = slots_[h];
      if (slot.chunk != chunk_ || slot.position == p) return &slot;
    }
  }

  // The record of the observation at position p, made afresh (all
  // unformed) when it has none in this chunk, or null when the chunk's
  // records have no room left.
  double* record_of(int p) {
    Slot* slot = slot_of(p);
    if (slot->chunk == chunk_) return terms_.data() + R_xlen_t(slot->record) * stride_;
    if ((records_ + 1) * stride_ > kRecordDoubles) return nullptr;
    // at most half full, so that probes stay short
    if (2 * std::size_t(records_ + 1) > slots_.size()) {
      grow_slots();
      slot = slot_of(p);
    }
    *slot = Slot{chunk_, p, static_cast<std::int32_t>(records_)};
    ++records_;
    if (terms_.size() < static_cast<std::size_t>(records_ * stride_)) {
      terms_.resize(2 * records_ * stride_);
    }
    double* fresh = terms_.data() + (records_ - 1) * stride_;
    for (int r = 0; r < rows_; ++r) fresh[2 * r] = kUnformedTerm;
    for (R_xlen_t c = 2 * R_xlen_t(rows_); c < stride_; ++c) fresh[c] = kUnformedSine;
    return fresh;
  }

  // Twice the slots, with this chunk's entries moved over.
  void grow_slots() {
    std::vector<Slot> old;
    old.swap(slots_);
    make_slots(slot_bits_ + 1);
    for (const Slot& entry : old) {
      if (entry.chunk == chunk_) *slot_of(entry.position) = entry;
    }
  }

  // A row's latitude term and cosine product, from the query's latitude and
  // cosine and the observation's.
  static void form_row(double* row, double lat, double cos_lat, double obs_lat,
                       double obs_cos_lat) {
    row[0] = hav::latitude_term(exact::sin(hav::half_angle(exact::sub(obs_lat, lat))));
    row[1] = exact::mul(cos_lat, obs_cos_lat);
  }

  std::int32_t chunk_ = -1;
  int rows_ = 0, slot_bits_ = 0;
  R_xlen_t stride_ = 0, records_ = 0;
  std::vector<Slot> slots_;
  std::vector<double> terms_;
};

}  // namespace search
}  // namespace gavrel

#endif
