// Blended estimates of many groups of observations (hours, say) from one
// search per query over the union of the groups' stations: each group takes
// its own nearest stations off the union's ranked list, and each
// neighbour's weight is formed once for every group that has the station.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/estimate_formulas.h"
#include "core/exact_arith.h"
#include "interrupt_poll.h"
#include "row_estimates.h"
#include "search/group_lists.h"
#include "search/index.h"
#include "per_query.h"
#include "search/query_order.h"
#include "workers.h"

using namespace gavrel::search;
using gavrel::estimate::SetTerms;

namespace {

// One set of every group, read by every thread: the index over the union
// of its stations, which groups have each station, and what its estimate
// takes.
struct GroupedSet {
  const NeighbourIndex* index = nullptr;  // null for a set not used
  Members members = {};
  std::vector<int> held, wanted;  // each group's stations, and how many it takes
  const double *val1 = nullptr, *val2 = nullptr;
  int k = 0, depth = 0;
  double max_dist = 0, power = 0;
  bool flat = false;
  // whether every group's rows rise with the union's stations
  // (groups_in_union_order()), so that the union's ties come in each
  // group's own order
  bool in_union_order = true;
};

// A first search this deep finds most groups' stations within it: k over
// the share of the union a group has on average, and a margin.
int first_depth(int k, R_xlen_t size, double present, R_xlen_t n_groups) {
  if (size == 0 || k == 0 || present == 0) return 0;
  const double share = present / (static_cast<double>(size) * static_cast<double>(n_groups));
  const double depth = std::ceil(1.25 * k / share) + 2;
  return static_cast<int>(std::min(depth, static_cast<double>(size)));
}

// A set's members over the union of its index, checked once: each
// station's entries, groups within the call's and rising, so that a group
// has a station at most once, rows within the entries, and the values of
// each entry.
GroupedSet grouped_set(const NeighbourIndex& index, const GroupMembers& m, R_xlen_t n_groups,
                       const char* name) {
  const auto fail = [name](const char* what) {
    throw std::invalid_argument(std::string("the ") + name + " members " + what);
  };
  if (m.start.size() != index.size() + 1 || m.group.size() != m.row.size() ||
      m.row.size() > INT_MAX) {
    fail("must have a start per station of the index and one more, and a group per row");
  }
  if (m.val1.size() != m.row.size() || m.val2.size() != m.row.size()) {
    fail("must have two values per entry");
  }
  const int n_entries = static_cast<int>(m.row.size());
  GroupedSet set;
  set.index = &index;
  set.val1 = m.val1.begin();
  set.val2 = m.val2.begin();
  set.held.assign(n_groups, 0);
  const int *start = m.start.begin(), *group = m.group.begin(), *row = m.row.begin();
  if (start[0] != 0 || start[index.size()] != n_entries)
    fail("must start at 0 and end at the rows");
  for (R_xlen_t u = 0; u < index.size(); ++u) {
    if (start[u + 1] < start[u]) fail("must not start a station before the one before it");
    for (int e = start[u]; e < start[u + 1]; ++e) {
      if (group[e] < 0 || group[e] >= n_groups || (e > start[u] && group[e] <= group[e - 1])) {
        fail("must name each group of a station once, within the groups, in rising order");
      }
      if (row[e] < 1 || row[e] > n_entries) fail("must have rows within the entries");
      ++set.held[group[e]];
    }
  }
  set.members = {start, group, row};
  const std::vector<char> in_order =
      groups_in_union_order(start, group, row, index.size(), n_groups);
  set.in_union_order = std::all_of(in_order.begin(), in_order.end(), [](char c) { return c != 0; });
  return set;
}

// Where one query lies, as the index's search takes it.
struct QueryAt {
  const OrderedQueries& queries;
  const double *lon, *lat;
  double diameter;
  R_xlen_t place, i;
};

// Every group's count of picks at a query, the sum of their weights and
// their terms, summed as the union's list is read.
struct GroupSums {
  std::vector<int> count, summed;
  std::vector<double> total;
  std::vector<SetTerms> terms;
};

// One set's ranked union list at a query, for one thread: searched when a
// group first needs it, deepened (doubled, up to the whole union) where a
// group's stations may lie beyond it, and each entry's weight formed once,
// when a group first takes it. A deeper list begins with the shallower
// one, ranked by (distance, index) alike, so picks and weights stay valid.
class UnionList {
 public:
  UnionList(const GroupedSet& set, double epsilon) : set_(set), epsilon_(epsilon) {}

  // Every group's counts and terms at a new query, each group wanting
  // wanted[g].
  void sums(const QueryAt& at, const std::vector<int>& wanted, GroupSums& s,
            std::vector<double>& kept, gavrel::InterruptPoll& poll);

  // The weights of list entries 0 .. j, each formed as the one-group
  // estimate forms it, once per query.
  const double* weights_through(int j) {
    for (; formed_ <= j; ++formed_) {
      weights_[formed_] =
          gavrel::estimate::inverse_distance_weight(list_[formed_].dist, set_.power, epsilon_);
    }
    return weights_.data();
  }

 private:
  // Every group's picks at a new query, each group wanting wanted[g].
  GroupPicks& pick(const QueryAt& at, const std::vector<int>& wanted) {
    formed_ = 0;
    picks_.open(wanted, set_.held);
    if (!picks_.any_open()) return picks_;
    search(at, set_.depth, first_);
    int from = 0;
    while (!picks_.read(list_, from, n_, complete_, set_.members)) {
      from = n_;
      search(at, static_cast<int>(set_.index->deeper_than(depth_, *last_)), deeper_);
    }
    return picks_;
  }

  // Every group's sums at a new query, each group wanting wanted[g], read
  // off the list without keeping picks: a group's picks are its first
  // wanted[g] members in the list's order, as its own search ranks them
  // wherever no two of the entries read tie in distance, or where ties
  // come in each group's own row order. Its weights are summed as the list
  // is read, and its shares in a second pass over the same entries, each
  // group's in its own order, as group_terms() sums them. False, with
  // nothing summed, where ties could rank otherwise: GroupPicks then sorts
  // them out.
  bool sums_as_read(const QueryAt& at, const std::vector<int>& wanted, GroupSums& s,
                    gavrel::InterruptPoll& poll) {
    const std::size_t n_groups = wanted.size();
    s.count.assign(n_groups, 0);
    s.summed.assign(n_groups, 0);
    s.total.assign(n_groups, 0.0);
    s.terms.assign(n_groups, SetTerms{0.0, 0.0});
    std::ptrdiff_t open = 0;
    for (const int w : wanted) open += w > 0;
    if (open == 0) return true;
    formed_ = 0;
    search(at, set_.depth, first_);
    const Members& m = set_.members;
    int* count = s.count.data();
    double* total = s.total.data();
    const int* want = wanted.data();
    int last = -1;
    for (int j = 0;;) {
      for (; j < n_ && open > 0; ++j) {
        const int u = list_[j].index;
        poll.step(m.start[u + 1] - m.start[u]);
        const double weight = weights_through(j)[j];
        for (int e = m.start[u]; e < m.start[u + 1]; ++e) {
          const int g = m.group[e];
          if (count[g] == want[g]) continue;
          total[g] = gavrel::exact::add(total[g], weight);
          if (++count[g] == want[g]) --open;
          last = j;
        }
      }
      if (open == 0 || complete_) break;
      // the deeper list begins with the entries read
      search(at, static_cast<int>(set_.index->deeper_than(depth_, *last_)), deeper_);
    }
    if (!set_.in_union_order) {
      // an entry tied with the one after it, up to the first not read
      for (int j = 0; j < std::min(last + 1, n_ - 1); ++j) {
        if (gavrel::exact::equal(list_[j].dist, list_[j + 1].dist)) return false;
      }
    }
    int* summed = s.summed.data();
    SetTerms* terms = s.terms.data();
    for (int j = 0; j <= last; ++j) {
      const int u = list_[j].index;
      poll.step(m.start[u + 1] - m.start[u]);
      const double weight = weights_[j];
      for (int e = m.start[u]; e < m.start[u + 1]; ++e) {
        const int g = m.group[e];
        if (summed[g] == count[g]) continue;
        ++summed[g];
        terms[g] = set_.flat ? gavrel::estimate::with_values(terms[g], set_.val1[e], set_.val2[e])
                             : gavrel::estimate::with_share(terms[g], set_.val1[e], set_.val2[e],
                                                            gavrel::exact::div(weight, total[g]));
      }
    }
    if (set_.flat) {
      for (std::size_t g = 0; g < n_groups; ++g) {
        terms[g] = gavrel::estimate::scaled_sums(total[g], terms[g].of_val1, terms[g].of_val2);
      }
    }
    return true;
  }

  void search(const QueryAt& at, int depth, Workspace& ws) {
    depth_ = depth;
    const int taken = nearest_of(*set_.index, at.queries, at.lon, at.lat, at.place, at.i, depth,
                                 set_.max_dist, at.diameter, ws);
    n_ = NeighbourIndex::taken_with_ties(ws, taken);
    list_ = ws.candidates.data();
    last_ = &ws;
    complete_ = taken < depth || depth >= set_.index->size();
    if (static_cast<int>(weights_.size()) < n_) weights_.resize(n_);
  }

  const GroupedSet& set_;
  double epsilon_;
  // the first search keeps one depth, so its radius hints hold from query to query
  Workspace first_, deeper_;
  GroupPicks picks_;
  const Candidate* list_ = nullptr;
  const Workspace* last_ = nullptr;  // the search that made list_
  int n_ = 0, depth_ = 0, formed_ = 0;
  bool complete_ = false;
  std::vector<double> weights_;
};

// A group's picked stations of one set, as the formulas read them.
struct PickedItems {
  const std::vector<Picked>& picked;
  const double *val1_, *val2_;
  R_xlen_t count() const { return static_cast<R_xlen_t>(picked.size()); }
  double dist(R_xlen_t i) const { return picked[i].dist; }
  double val1(R_xlen_t i) const { return val1_[picked[i].member]; }
  double val2(R_xlen_t i) const { return val2_[picked[i].member]; }
};

// A group's terms of one set from its picks, with each weight the one its
// list entry was formed with, summed in the order of the group's own list.
SetTerms group_terms(const GroupedSet& set, UnionList& list, const std::vector<Picked>& picked,
                     double epsilon, std::vector<double>& kept, gavrel::InterruptPoll& poll) {
  kept.resize(picked.size());
  int last = -1;
  for (const Picked& p : picked) last = std::max(last, p.entry);
  // the weights are formed first, so that the sum runs in a loop of its own
  const double* weight = list.weights_through(last);
  double total = 0.0;
  for (std::size_t j = 0; j < picked.size(); ++j) {
    kept[j] = weight[picked[j].entry];
    total = gavrel::exact::add(total, kept[j]);
  }
  const PickedItems items{picked, set.val1, set.val2};
  const gavrel::PolledChunks chunks{poll};
  return set.flat ? gavrel::estimate::flat_terms_from(items, total, chunks)
                  : gavrel::estimate::weighted_means_from(items, set.power, epsilon, kept.data(),
                                                          total, chunks);
}

// Summed as the union's list is read, or where ties could rank otherwise,
// from the picks.
void UnionList::sums(const QueryAt& at, const std::vector<int>& wanted, GroupSums& s,
                     std::vector<double>& kept, gavrel::InterruptPoll& poll) {
  if (sums_as_read(at, wanted, s, poll)) return;
  const GroupPicks& picks = pick(at, wanted);
  for (std::size_t g = 0; g < wanted.size(); ++g) {
    const std::vector<Picked>& picked = picks.of(static_cast<int>(g));
    s.count[g] = static_cast<int>(picked.size());
    if (!picked.empty()) s.terms[g] = group_terms(set_, *this, picked, epsilon_, kept, poll);
  }
}

// What a thread reuses from query to query.
struct GroupWork {
  UnionList a, b;
  GroupSums sums_a, sums_b;
  std::vector<int> n_a, wanted_b;
  std::vector<double> kept;
  gavrel::estimate::Blend blend = {};  // the blend of the last counts formed
  int blend_n_a = -1, blend_n_b = -1;

  // groups mostly have as many neighbours as the one before
  const gavrel::estimate::Blend& blend_for(int n_a, int n_b, const EstimateSettings& settings) {
    if (n_a != blend_n_a || n_b != blend_n_b) {
      blend = gavrel::estimate::blend_of(n_a, n_b, settings);
      blend_n_a = n_a;
      blend_n_b = n_b;
    }
    return blend;
  }
};

// The result's long columns: every group's estimates and counts at the
// queries, one group after the other, as the long table of a `by` job and
// the layers of its rasters hold them, so that R takes them as they are.
struct LongColumns {
  Rcpp::NumericVector e1, e2;
  Rcpp::IntegerVector n_a, n_b;

  LongColumns(R_xlen_t n_queries, R_xlen_t n_groups)
      : e1(Rcpp::no_init(n_queries * n_groups)),
        e2(Rcpp::no_init(n_queries * n_groups)),
        n_a(Rcpp::no_init(n_queries * n_groups)),
        n_b(Rcpp::no_init(n_queries * n_groups)) {}
};

}  // namespace

Rcpp::List blend_groups_cpp(const GroupedBlend& blend, const Rcpp::NumericVector& at_lon,
                            const Rcpp::NumericVector& at_lat, const QueryGrid& grid,
                            const SearchSettings& search, const CountsRule& rule,
                            const EstimateSettings& settings, int threads) {
  check_queries(at_lon, at_lat);
  const R_xlen_t n_groups = blend.n_groups;
  const NeighbourIndex& index_a = index_of(blend.index_a);
  GroupedSet a = grouped_set(index_a, blend.a, n_groups, "primary");
  a.k = neighbours_wanted(search.k_a, index_a);
  a.max_dist = search.max_dist_a;
  a.power = settings.power_a;
  GroupedSet b;
  b.held.assign(n_groups, 0);
  if (!settings.primary_only) {
    const NeighbourIndex& index_b = index_of(blend.index_b);
    b = grouped_set(index_b, blend.b, n_groups, "secondary");
    b.k = neighbours_wanted(search.k_b, index_b);
    b.max_dist = search.max_dist_b;
    b.power = settings.power_b;
    b.flat = settings.flat_secondary;
  }
  for (GroupedSet* set : {&a, &b}) {
    double present = 0;
    set->wanted.resize(n_groups);
    for (R_xlen_t g = 0; g < n_groups; ++g) {
      present += set->held[g];
      set->wanted[g] = std::min(set->k, set->held[g]);
    }
    set->depth = set->index ? first_depth(set->k, set->index->size(), present, n_groups) : 0;
  }

  const R_xlen_t n_queries = at_lon.size();
  const double diameter = gavrel::exact::add(search.radius, search.radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();
  const OrderedQueries queries(lon, lat, n_queries, threads, grid);
  LongColumns out(n_queries, n_groups);
  double *e1 = out.e1.begin(), *e2 = out.e2.begin();
  int *used_a = out.n_a.begin(), *used_b = out.n_b.begin();
  const R_xlen_t steps = n_groups * (R_xlen_t(a.k) + b.k) + a.depth + b.depth + 1;
  for_each_query(
      queries, steps, "Estimating at the query points", threads,
      [&] {
        return GroupWork{UnionList(a, settings.epsilon), UnionList(b, settings.epsilon), {}, {},
                         std::vector<int>(n_groups),     std::vector<int>(n_groups),     {}};
      },
      [&](GroupWork& w, R_xlen_t, R_xlen_t place, R_xlen_t i, gavrel::InterruptPoll& poll) {
        const QueryAt at{queries, lon, lat, diameter, place, i};
        w.a.sums(at, a.wanted, w.sums_a, w.kept, poll);
        for (R_xlen_t g = 0; g < n_groups; ++g) {
          w.n_a[g] = rule.primary(w.sums_a.count[g]);
          // no secondary pick where the rule would drop what it finds
          w.wanted_b[g] = w.n_a[g] > 0 ? b.wanted[g] : 0;
        }
        w.b.sums(at, w.wanted_b, w.sums_b, w.kept, poll);
        for (R_xlen_t g = 0; g < n_groups; ++g) {
          const int n_a = w.n_a[g];
          const int n_b = rule.secondary(n_a, w.sums_b.count[g]);
          const R_xlen_t at_g = g * n_queries + i;
          used_a[at_g] = n_a;
          used_b[at_g] = n_b;
          if (n_a == 0) {
            e1[at_g] = e2[at_g] = NA_REAL;
            continue;
          }
          const gavrel::estimate::Blend& mix = w.blend_for(n_a, n_b, settings);
          const SetTerms t = mix.reads_secondary ? w.sums_b.terms[g] : SetTerms{0.0, 0.0};
          const gavrel::estimate::Estimates e =
              gavrel::estimate::blended(w.sums_a.terms[g], t, mix);
          e1[at_g] = e.e1;
          e2[at_g] = e.e2;
        }
      });
  return Rcpp::List::create(Rcpp::Named("estimates") = Rcpp::List::create(out.e1, out.e2),
                            Rcpp::Named("count_a") = out.n_a, Rcpp::Named("count_b") = out.n_b);
}

namespace {

// A group searched over its own stations, as a call on it alone searches.
struct ApartGroup {
  const NeighbourIndex* a = nullptr;
  const NeighbourIndex* b = nullptr;  // null for the primary set alone
  gavrel::RowSet primary = {}, secondary = {};
  int k_a = 0, k_b = 0;
};

// A set's neighbours as the estimate reads them: distances and zero-based rows.
void take_found(const Workspace& ws, int count, gavrel::GatheredRows& rows) {
  rows.resize(count);
  for (int j = 0; j < count; ++j) rows.set(j, ws.candidates[j].dist, ws.candidates[j].index);
}

// What a thread reuses from chunk to chunk: each group's workspaces, whose
// hints and shared terms are of that group's own stations, and its
// estimator.
struct ApartWork {
  std::vector<Workspace> a, b;
  std::vector<gavrel::RowEstimator> rows;
};

}  // namespace

Rcpp::List blend_apart_cpp(const ApartBlend& blend, const Rcpp::NumericVector& at_lon,
                           const Rcpp::NumericVector& at_lat, const QueryGrid& grid,
                           const SearchSettings& search, const CountsRule& rule,
                           const EstimateSettings& settings, int threads) {
  check_queries(at_lon, at_lat);
  const R_xlen_t n_groups = blend.index_a.size();
  if (static_cast<R_xlen_t>(blend.a.size()) != n_groups ||
      (!settings.primary_only &&
       (blend.index_b.size() != n_groups || static_cast<R_xlen_t>(blend.b.size()) != n_groups))) {
    throw std::invalid_argument("every group needs an index and values of each set");
  }
  const Rcpp::NumericVector no_dist(0);
  const Rcpp::IntegerVector no_rows(0);
  std::vector<ApartGroup> groups(n_groups);
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    ApartGroup& group = groups[g];
    group.a = &index_of(blend.index_a[g]);
    group.primary =
        gavrel::row_set(no_dist, no_rows, blend.a[g].val1, blend.a[g].val2, 1, "primary");
    if (group.primary.n_obs != group.a->size()) {
      throw std::invalid_argument("the primary values need one row per observation");
    }
    group.k_a = neighbours_wanted(search.k_a, *group.a);
    if (!settings.primary_only) {
      group.b = &index_of(blend.index_b[g]);
      group.secondary =
          gavrel::row_set(no_dist, no_rows, blend.b[g].val1, blend.b[g].val2, 1, "secondary");
      if (group.secondary.n_obs != group.b->size()) {
        throw std::invalid_argument("the secondary values need one row per observation");
      }
      group.k_b = neighbours_wanted(search.k_b, *group.b);
    }
  }

  const R_xlen_t n_queries = at_lon.size();
  const double diameter = gavrel::exact::add(search.radius, search.radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();
  const OrderedQueries queries(lon, lat, n_queries, threads, grid);
  LongColumns out(n_queries, n_groups);
  double *e1 = out.e1.begin(), *e2 = out.e2.begin();
  int *used_a = out.n_a.begin(), *used_b = out.n_b.begin();
  const std::vector<EstimateSettings> blends = {settings};
  // one group at a time over a chunk of the queries, so that a thread works
  // on one group's stations while they are in its caches: each group's
  // places are padded to whole chunks, its chunks numbered as its own call
  // numbers them
  const R_xlen_t padded = query_chunk_count(n_queries) * kQueriesPerChunk;
  gavrel::ProgressBar bar(n_groups * padded, "Estimating at the query points");
  for_each_query_chunk_with(
      n_groups * padded, threads,
      [&] {
        ApartWork w{std::vector<Workspace>(n_groups), std::vector<Workspace>(n_groups), {}};
        w.rows.reserve(n_groups);
        for (const ApartGroup& group : groups) {
          w.rows.emplace_back(group.primary, group.secondary, 1, blends);
        }
        return w;
      },
      [&](ApartWork& w, R_xlen_t, R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        const R_xlen_t g = begin / padded;
        const ApartGroup& group = groups[g];
        Workspace &ws_a = w.a[g], &ws_b = w.b[g];
        double* const columns[2] = {e1 + g * n_queries, e2 + g * n_queries};
        const R_xlen_t first = begin - g * padded, last = std::min(end - g * padded, n_queries);
        for (R_xlen_t place = first; place < last; ++place) {
          poll.step(group.k_a + group.k_b + 1);
          const R_xlen_t i = queries.order[place];
          const int n_a =
              rule.primary(group.k_a > 0 ? nearest_of(*group.a, queries, lon, lat, place, i,
                                                      group.k_a, search.max_dist_a, diameter, ws_a)
                                         : 0);
          // no secondary search where the rule would drop what it finds
          const int n_b =
              rule.secondary(n_a, n_a > 0 && group.k_b > 0
                                      ? nearest_of(*group.b, queries, lon, lat, place, i, group.k_b,
                                                   search.max_dist_b, diameter, ws_b)
                                      : 0);
          used_a[g * n_queries + i] = n_a;
          used_b[g * n_queries + i] = n_b;
          w.rows[g].estimate(
              i, n_a, n_b, [&](gavrel::GatheredRows& rows) { take_found(ws_a, n_a, rows); },
              [&](gavrel::GatheredRows& rows) { take_found(ws_b, n_b, rows); }, columns, poll);
        }
      },
      [&](R_xlen_t done) { bar.show(done); });
  bar.finish();
  return Rcpp::List::create(Rcpp::Named("estimates") = Rcpp::List::create(out.e1, out.e2),
                            Rcpp::Named("count_a") = out.n_a, Rcpp::Named("count_b") = out.n_b);
}
