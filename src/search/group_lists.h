// Every group's nearest stations read off one ranked list of the union of
// the groups' stations, ranked as a search of the group's own stations
// would rank them: by distance, then by the group's own row order.
#ifndef GAVREL_SEARCH_GROUP_LISTS_H
#define GAVREL_SEARCH_GROUP_LISTS_H

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "../core/exact_arith.h"
#include "found_list.h"
#include "index.h"

namespace gavrel {
namespace search {

// Which groups have each union station: entries start[u] .. start[u + 1] - 1
// are station u's, each a zero-based group and that group's one-based row
// there. Rows follow each group's own table, so they order its ties as its
// own search does. Kept per station, so that its size follows the readings
// rather than groups times stations; the values are kept by entry too, so
// that the groups at one station read their values side by side.
struct Members {
  const int *start, *group, *row;
  // with folds, each entry's fold and the fold each group leaves out at
  // this query: its members there are passed over, as if absent
  const int *fold = nullptr, *out = nullptr;
  // per group, whether its rows rise with the union's stations (null for
  // none known): the union's list, ties by index, then holds its ties in
  // its own row order, so that it is settled at its wanted-th station
  const char* in_order = nullptr;
};

// Which of `n_groups` groups have rows that rise with the union's stations
// (Members::in_order): one table's rows as a union of its own rows, say,
// whose runs of ties at one place need then not be read whole.
inline std::vector<char> groups_in_union_order(const int* start, const int* group, const int* row,
                                               std::ptrdiff_t n_stations, std::ptrdiff_t n_groups) {
  std::vector<char> in_order(n_groups, 1);
  std::vector<int> last(n_groups, 0);
  for (std::ptrdiff_t u = 0; u < n_stations; ++u) {
    for (int e = start[u]; e < start[u + 1]; ++e) {
      if (row[e] <= last[group[e]]) in_order[group[e]] = 0;
      last[group[e]] = row[e];
    }
  }
  return in_order;
}

// A station a group takes: its distance, its row, its place in the union's
// list, where its weight is formed, and its member entry, where its values
// are.
struct Picked {
  double dist;
  int row, entry, member;
  bool operator<(const Picked& other) const {
    return dist < other.dist || (dist == other.dist && row < other.row);
  }
};

// The picks of every group at one query, read off the union's list in one
// pass: a station's entries are visited once for all the groups that have
// it, however many groups there are. Group g wants its first wanted[g]
// stations; it is open while stations of it may still rank among them.
class GroupPicks {
 public:
  // Opens every group that wants a station; `held` is how many each has
  // (outside the fold it leaves out).
  void open(const std::vector<int>& wanted, const std::vector<int>& held) {
    const std::size_t n = wanted.size();
    picked_.resize(n);
    open_.assign(n, 0);
    tied_.assign(n, 0);
    count_.assign(n, 0);
    bound_.assign(n, std::numeric_limits<double>::infinity());
    last_.assign(n, -std::numeric_limits<double>::infinity());
    open_count_ = 0;
    for (std::size_t g = 0; g < n; ++g) {
      picked_[g].clear();
      if (wanted[g] > 0) {
        open_[g] = 1;
        ++open_count_;
      }
    }
    wanted_ = wanted.data();
    held_ = held.data();
  }

  bool any_open() const { return open_count_ > 0; }

  // Reads entries from .. n - 1 of `list` (the union's stations by distance
  // and index), which holds every station tied in distance with its last
  // (NeighbourIndex::taken_with_ties()). Past its wanted, a group takes
  // only ties with the last of them, and a group in the union's order none;
  // a group is settled once a list entry
  // lies beyond those, once the list ends on them (no tie of them lies
  // further on), once it has all its stations, or at the end of a
  // `complete` list. Returns whether every group is settled; if not, the
  // open ones go on from entry n of a deeper list, which begins with this
  // one.
  bool read(const Candidate* list, int from, int n, bool complete, const Members& m) {
    for (int j = from; j < n && open_count_ > 0; ++j) {
      const double dist = list[j].dist;
      const int u = list[j].index;
      for (int e = m.start[u]; e < m.start[u + 1]; ++e) {
        const int g = m.group[e];
        if (!open_[g]) continue;
        if (m.fold != nullptr && m.fold[e] == m.out[g]) continue;
        if (dist > bound_[g]) {
          close(g);
          continue;
        }
        if (!(dist > last_[g])) tied_[g] = 1;
        last_[g] = dist;
        // field by field: a pick built whole on the stack and copied in
        // stalls on reading back stores of other widths
        std::vector<Picked>& picked = picked_[g];
        picked.emplace_back();
        Picked& pick = picked.back();
        pick.dist = dist;
        pick.row = m.row[e];
        pick.entry = j;
        pick.member = e;
        const int count = ++count_[g];
        if (count == wanted_[g]) bound_[g] = dist;
        const bool in_order = m.in_order != nullptr && m.in_order[g];
        if (count == held_[g] || (in_order && count == wanted_[g])) close(g);
      }
    }
    if (open_count_ == 0) return settled();
    // a group still open at the end of the list is settled where an entry
    // of the list lies beyond its wanted, or where the list holds the whole
    // union
    for (std::size_t g = 0; g < open_.size(); ++g) {
      if (open_[g] &&
          (complete ||
           (n > 0 && (list[n - 1].dist > bound_[g] ||
                      (count_[g] >= wanted_[g] && exact::equal(list[n - 1].dist, bound_[g])))))) {
        close(static_cast<int>(g));
      }
    }
    return open_count_ == 0 && settled();
  }

  // Group g's first min(wanted, held) stations, by distance and row, once
  // every group is settled.
  const std::vector<Picked>& of(int g) const { return picked_[g]; }

 private:
  // Each group's picks by distance and row, its wanted first: they come by
  // distance already, so only a group with ties in distance is sorted.
  bool settled() {
    for (std::size_t g = 0; g < picked_.size(); ++g) {
      std::vector<Picked>& picked = picked_[g];
      if (tied_[g]) {
        sort_nearly_ordered(picked.data(), picked.data() + picked.size(), ByDistance());
      }
      picked.resize(std::min(picked.size(), static_cast<std::size_t>(wanted_[g])));
    }
    return true;
  }

  void close(int g) {
    open_[g] = 0;
    --open_count_;
  }

  std::vector<std::vector<Picked>> picked_;
  std::vector<char> open_, tied_;
  // each group's picks so far, the distance of its wanted-th (infinite
  // before) and of its last (minus infinity before): read for every entry,
  // so kept side by side rather than in the picks
  std::vector<int> count_;
  std::vector<double> bound_, last_;
  int open_count_ = 0;
  const int *wanted_ = nullptr, *held_ = nullptr;
};

}  // namespace search
}  // namespace gavrel

#endif
