// Each group's nearest stations at query places shared by many groups,
// from one search per place over the union of the groups' stations, with
// the members of the query's own fold of its group left out: a
// cross-validation or a buddy check of every group at once. Each query's
// list is ranked as a search of its group's members outside that fold
// would rank it, the fold's members passed over as the union's list is
// read. Leave-one-out is the case of a fold per row.
#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/exact_arith.h"
#include "interrupt_poll.h"
#include "search/group_lists.h"
#include "search/index.h"
#include "per_query.h"
#include "search/query_order.h"
#include "workers.h"

using namespace gavrel::search;

namespace {

// Rows over places, checked once: entries start[u] .. start[u + 1] - 1 are
// place u's, each a group of the call, rising within a place so that a
// group is there at most once, and a fold from 0 to `n_folds`; `members`
// have a row of at least 1 too.
void check_rows(const GroupRows& rows, R_xlen_t n_places, R_xlen_t n_groups, R_xlen_t n_folds,
                bool members, const char* name) {
  const auto fail = [name](const char* what) {
    throw std::invalid_argument(std::string("the ") + name + " " + what);
  };
  if (rows.start.size() != n_places + 1 || rows.group.size() != rows.fold.size() ||
      (members && rows.row.size() != rows.group.size()) || rows.group.size() > INT_MAX) {
    fail("must have a start per place and one more, and a group and a fold per row");
  }
  const int *start = rows.start.begin(), *group = rows.group.begin(), *fold = rows.fold.begin();
  if (start[0] != 0 || start[n_places] != rows.group.size()) {
    fail("must start at 0 and end at the rows");
  }
  for (R_xlen_t u = 0; u < n_places; ++u) {
    if (start[u + 1] < start[u]) fail("must not start a place before the one before it");
    for (int e = start[u]; e < start[u + 1]; ++e) {
      if (group[e] < 0 || group[e] >= n_groups || (e > start[u] && group[e] <= group[e - 1])) {
        fail("must name each group of a place once, within the groups, in rising order");
      }
      if (fold[e] < 0 || fold[e] > n_folds) fail("must have folds from 0 to the queries' count");
      if (members && rows.row[e] < 1) fail("must have rows of at least 1");
    }
  }
}

// How many members each fold holds, checked once: a fold is of one group,
// and a query leaves out a fold of its own group.
std::vector<int> fold_sizes(const GroupRows& members, const GroupRows& queries, R_xlen_t n_folds) {
  std::vector<int> size(n_folds + 1, 0), group_of(n_folds + 1, -1);
  for (R_xlen_t e = 0; e < members.fold.size(); ++e) {
    const int f = members.fold[e], g = members.group[e];
    if (f == 0) continue;
    if (group_of[f] >= 0 && group_of[f] != g) {
      throw std::invalid_argument("the members must have folds of one group each");
    }
    group_of[f] = g;
    ++size[f];
  }
  for (R_xlen_t e = 0; e < queries.fold.size(); ++e) {
    const int f = queries.fold[e];
    if (group_of[f] >= 0 && group_of[f] != queries.group[e]) {
      throw std::invalid_argument("the queries must leave out folds of their own group");
    }
  }
  return size;
}

// What a thread reuses from place to place: the first search keeps one
// depth, so that its radius hints hold from place to place. Each group
// wants up to k of the members it may take at this place (`held`, those
// outside the fold it leaves out, `out`).
// The deepest search made at a place, kept with its place: its depth, how
// many it found, and its list's length with its ties.
struct PlaceSearch {
  bool used = false;
  double lon = 0, lat = 0;
  int searched = 0, taken = 0, with_ties = 0;
  Workspace ws;
  bool at(double query_lon, double query_lat) const {
    return used && std::memcmp(&lon, &query_lon, sizeof lon) == 0 &&
           std::memcmp(&lat, &query_lat, sizeof lat) == 0;
  }
};

// Queries at one place (a table's readings of many times) share their
// search, the deepest one that any of them needed: a deeper list begins
// with the shallower, ranked alike, so each query reads it as it would
// have read both. They come one after the other, or, for places in one
// cell of the order, in turns, so a thread keeps the last few places'.
constexpr int kPlacesKept = 4;

struct LeftOutWork {
  std::array<PlaceSearch, kPlacesKept> places;
  int next = 0;  // the place kept longest, replaced by the next one searched
  Workspace deeper;
  GroupPicks picks;
  std::vector<int> wanted, held, out;
  PlaceSearch* kept_at(double lon, double lat) {
    for (PlaceSearch& p : places) {
      if (p.at(lon, lat)) return &p;
    }
    return nullptr;
  }
};

// Each chunk's lists, one query entry after another.
struct ChunkLists {
  std::vector<int> row;
  std::vector<double> dist;
};

}  // namespace

Rcpp::List group_neighbours_cpp(SEXP index_sexp, const GroupRows& members, R_xlen_t n_groups,
                                const Rcpp::NumericVector& at_lon,
                                const Rcpp::NumericVector& at_lat, const GroupRows& queries,
                                const GroupSearch& search, int threads) {
  const NeighbourIndex& index = index_of(index_sexp);
  check_queries(at_lon, at_lat);
  // folds are numbered from 1, at most one per query entry
  const R_xlen_t n_entries = queries.group.size();
  check_rows(members, index.size(), n_groups, n_entries, true, "members");
  check_rows(queries, at_lon.size(), n_groups, n_entries, false, "queries");
  if (gavrel::exact::is_nan(search.k) || search.k < 0) {
    throw std::invalid_argument("the number of neighbours must be at least 0");
  }
  const int k = static_cast<int>(std::min(search.k, static_cast<double>(INT_MAX)));
  // the groups named, so that each thread's room follows the rows, whatever
  // the call's count of groups
  Members m = {members.start.begin(), members.group.begin(), members.row.begin(),
               members.fold.begin()};
  const std::vector<char> in_order =
      groups_in_union_order(m.start, m.group, m.row, index.size(), n_groups);
  m.in_order = in_order.data();
  int named = 0;
  for (const GroupRows* rows : {&members, &queries}) {
    for (const int g : rows->group) named = std::max(named, g + 1);
  }
  std::vector<int> held(named, 0);
  for (R_xlen_t e = 0; e < members.row.size(); ++e) ++held[m.group[e]];
  const std::vector<int> in_fold = fold_sizes(members, queries, n_entries);
  const int *q_start = queries.start.begin(), *q_group = queries.group.begin(),
            *q_fold = queries.fold.begin();
  // the share of its group's members that a query may take, for the depth
  double all = 0, left_out = 0;
  for (R_xlen_t e = 0; e < n_entries; ++e) {
    all += held[q_group[e]];
    left_out += in_fold[q_fold[e]];
  }
  const double kept = all > left_out ? (all - left_out) / all : 1.0;

  // a first search this deep finds most groups' stations within it
  const R_xlen_t size = index.size();
  const double share = size == 0 || n_groups == 0
                           ? 1.0
                           : static_cast<double>(members.row.size()) /
                                 (static_cast<double>(size) * static_cast<double>(n_groups));
  const int depth = static_cast<int>(
      std::min(std::ceil(1.25 * (static_cast<double>(k) + 1) / std::max(share * kept, 1e-9)) + 2,
               static_cast<double>(size)));

  const R_xlen_t n_places = at_lon.size();
  const double diameter = gavrel::exact::add(search.radius, search.radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();
  const OrderedQueries order(lon, lat, n_places, threads);
  std::vector<ChunkLists> chunks(query_chunk_count(order.size));
  std::vector<int> counts(n_entries);
  std::vector<R_xlen_t> first(n_entries);
  const R_xlen_t entries_per_place = n_entries / std::max<R_xlen_t>(n_places, 1) + 1;
  const R_xlen_t steps = entries_per_place * (R_xlen_t(k) + 1) + depth + 1;
  for_each_query(
      order, steps, "Finding neighbours", threads,
      [&] {
        LeftOutWork w;
        w.wanted.assign(n_groups, 0);
        w.held.assign(n_groups, 0);
        w.out.assign(n_groups, -1);
        return w;
      },
      [&](LeftOutWork& w, R_xlen_t chunk, R_xlen_t place, R_xlen_t i, gavrel::InterruptPoll& poll) {
        for (int e = q_start[i]; e < q_start[i + 1]; ++e) {
          const int g = q_group[e], f = q_fold[e];
          // fold 0 leaves out nothing, and no member's fold is -1
          w.out[g] = f > 0 ? f : -1;
          w.held[g] = held[g] - in_fold[f];
          w.wanted[g] = std::min(k, w.held[g]);
        }
        Members leaving = m;
        leaving.out = w.out.data();
        w.picks.open(w.wanted, w.held);
        if (w.picks.any_open()) {
          // the same place's list is the same bits: searched once
          PlaceSearch* kept = w.kept_at(lon[i], lat[i]);
          if (kept == nullptr) {
            kept = &w.places[w.next];
            w.next = (w.next + 1) % kPlacesKept;
            kept->searched = depth;
            kept->taken = nearest_of(index, order, lon, lat, place, i, depth, search.max_dist,
                                     diameter, kept->ws);
            kept->with_ties = NeighbourIndex::taken_with_ties(kept->ws, kept->taken);
            kept->used = true;
            kept->lon = lon[i];
            kept->lat = lat[i];
            // a search that weighed a long run of ties counts as the work it was
            poll.step(static_cast<R_xlen_t>(kept->ws.candidates.size()));
          }
          int from = 0;
          while (!w.picks.read(kept->ws.candidates.data(), from, kept->with_ties,
                               kept->taken < kept->searched || kept->searched >= size, leaving)) {
            // a deeper list begins with this one, ranked alike: kept in its place
            from = kept->with_ties;
            const int deeper = static_cast<int>(index.deeper_than(kept->searched, kept->ws));
            const int taken = nearest_of(index, order, lon, lat, place, i, deeper, search.max_dist,
                                         diameter, w.deeper);
            std::swap(kept->ws, w.deeper);
            kept->searched = deeper;
            kept->taken = taken;
            kept->with_ties = NeighbourIndex::taken_with_ties(kept->ws, taken);
            poll.step(static_cast<R_xlen_t>(kept->ws.candidates.size()));
          }
        }
        ChunkLists& out = chunks[chunk];
        for (int e = q_start[i]; e < q_start[i + 1]; ++e) {
          const int g = q_group[e];
          first[e] = static_cast<R_xlen_t>(out.row.size());
          int found = 0;
          if (w.wanted[g] > 0) {
            for (const Picked& p : w.picks.of(g)) {
              out.row.push_back(p.row);
              out.dist.push_back(p.dist);
            }
            found = static_cast<int>(w.picks.of(g).size());
          }
          counts[e] = found;
          w.wanted[g] = 0;
        }
      });

  // each entry's list, in entry order
  std::vector<R_xlen_t> offset(counts.size());
  R_xlen_t total = 0;
  for (std::size_t e = 0; e < counts.size(); ++e) {
    offset[e] = total;
    total += counts[e];
  }
  if (total > INT_MAX) {
    throw std::length_error("more than 2147483647 neighbours in all: query fewer groups at a time");
  }
  Rcpp::IntegerVector count(counts.begin(), counts.end());
  Rcpp::IntegerVector row(Rcpp::no_init(total));
  Rcpp::NumericVector dist(Rcpp::no_init(total));
  int* row_out = row.begin();
  double* dist_out = dist.begin();
  for_each_query_chunk(
      order.size, threads,
      [&](R_xlen_t chunk, R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        poll.step(end - begin);
        const ChunkLists& c = chunks[chunk];
        for (R_xlen_t place = begin; place < end; ++place) {
          const R_xlen_t i = order.order[place];
          for (int e = q_start[i]; e < q_start[i + 1]; ++e) {
            std::copy(c.row.begin() + first[e], c.row.begin() + first[e] + counts[e],
                      row_out + offset[e]);
            std::copy(c.dist.begin() + first[e], c.dist.begin() + first[e] + counts[e],
                      dist_out + offset[e]);
          }
        }
      });
  return Rcpp::List::create(Rcpp::Named("count") = count, Rcpp::Named("row") = row,
                            Rcpp::Named("dist") = dist);
}
