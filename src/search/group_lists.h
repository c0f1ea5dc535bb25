// Each group's nearest stations read off one ranked list of the union of
// every group's stations, ranked as a search of the group's own stations
// would rank them: by distance, then by the group's own row order.
#ifndef GAVREL_SEARCH_GROUP_LISTS_H
#define GAVREL_SEARCH_GROUP_LISTS_H

#include <Rcpp.h>

#include <algorithm>
#include <vector>

#include "index.h"

namespace gavrel {
namespace search {

// Which union stations a group has: the one-based row of its values at
// union station u is row[u * stride], 0 where the group lacks it. Rows
// follow the group's own table, so they order its ties as its own search
// does.
struct GroupRows {
  const int* row;
  R_xlen_t stride;
  int operator[](int u) const { return row[u * stride]; }
};

// A station a group takes: its distance, its row, and its place in the
// union's list, where its weight is formed.
struct Picked {
  double dist;
  int row, entry;
  bool operator<(const Picked& other) const {
    return dist < other.dist || (dist == other.dist && row < other.row);
  }
};

// The group's first min(k, held) stations, of the `held` it has in all,
// from list[0 .. n) (the union's stations by distance and index) into
// `picked`, by distance and row. Returns false where stations of the group
// may lie beyond a list that is not `complete`: it runs out before they are
// found, or its last entry ties with the last station picked.
inline bool pick_from(const Candidate* list, int n, bool complete, GroupRows rows, int k, int held,
                      std::vector<Picked>& picked) {
  picked.clear();
  const std::size_t wanted = static_cast<std::size_t>(std::min(k, held));
  if (wanted == 0) return true;
  int j = 0;
  for (; j < n; ++j) {
    // past the wanted, only ties with the last of them can still rank among them
    if (picked.size() >= wanted && (picked.size() == static_cast<std::size_t>(held) ||
                                    list[j].dist > picked[wanted - 1].dist)) {
      break;
    }
    const int row = rows[list[j].index];
    if (row > 0) picked.push_back({list[j].dist, row, j});
  }
  if (j == n && !complete && picked.size() < static_cast<std::size_t>(held)) return false;
  sort_nearly_ordered(picked.data(), picked.data() + picked.size(), ByDistance());
  picked.resize(std::min(wanted, picked.size()));
  return true;
}

}  // namespace search
}  // namespace gavrel

#endif
