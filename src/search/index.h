// The neighbour index: the tree, and the strategy that picks each query's
// search radius from the queries searched just before it. Its k nearest
// are ranked by haversine distance and then by index.
#ifndef GAVREL_SEARCH_INDEX_H
#define GAVREL_SEARCH_INDEX_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "../core/haversine.h"
#include "found_list.h"
#include "grid_terms.h"
#include "tree.h"
#include "unit_vector.h"

namespace gavrel {
namespace search {

// The observations within `reach` of `centre`, gathered from the tree
// once for a run of queries close together: a query whose whole ball lies
// within the reach scans them alone, unless they are so many that the
// tree, which skips most of them, does better.
struct Neighbourhood {
  UnitVector centre;
  double reach = -1;  // none gathered yet
  bool crowded = false;
  std::vector<double> x, y, z;
  std::vector<int> position;

  bool covers(const UnitVector& q, double radius) const {
    return reach >= 0 && !(widened(std::sqrt(squared_chord(q, centre)) + widened(radius)) > reach);
  }
};

// A neighbourhood reaches this multiple of the radius it is gathered for,
// and is gathered only where the queries step so little that a run of
// about kStepsPerNeighbourhood of them stays within its margin. Evenly
// spread observations put about 3 k in it; it is crowded beyond
// kCrowdedOverK times k, where the radius reaches into a dense cluster.
constexpr double kReachOverRadius = 1.5;
constexpr double kStepsPerNeighbourhood = 8;
constexpr int kCrowdedOverK = 8;
// The weight of each new step in the running mean of the steps.
constexpr double kStepWeight = 0.125;

// What one thread reuses from query to query. Queries come in locality
// order, so the last one's k-th nearest chord predicts the next one's;
// the chunk a thread takes next may lie anywhere, so the predictions start
// afresh with each chunk.
struct Workspace {
  Neighbourhood around;
  FoundList found, sorted;
  std::vector<Candidate> candidates;
  UnitVector last_query;
  double last_kth = -1;       // none yet
  double mean_step = -1;      // a running mean of the chords between queries; none yet
  int start_node = 0;         // where the last search started in the tree
  GridTerms grid;             // the distance terms that queries on a grid share
  std::ptrdiff_t chunk = -1;  // the chunk of the queries searched last
  double chord_slack = 0;     // the candidate bound's, for far longitudes

  void start_chunk(std::ptrdiff_t next) {
    if (next == chunk) return;
    chunk = next;
    around.reach = -1;
    last_kth = -1;
    mean_step = -1;
    start_node = 0;
  }
};

// A search starts from this multiple of the last query's k-th chord.
constexpr double kRadiusOverLastKth = 1.2;

class NeighbourIndex {
 public:
  NeighbourIndex(const double* lon, const double* lat, std::ptrdiff_t n,
                 gavrel::InterruptPoll& poll)
      : tree_(lon, lat, n, poll), largest_longitude_(search::largest_longitude(lon, n)) {}

  // How deep a list must be, after a search of depth k that left `ws`, to
  // hold at least every candidate that search weighed (all near-ties of its
  // k-th among them) and twice k: a deeper search then passes the ties
  // that cut the shallower list short in one step, not in many doublings.
  std::ptrdiff_t deeper_than(int k, const Workspace& ws) const {
    const std::ptrdiff_t candidates = static_cast<std::ptrdiff_t>(ws.candidates.size()) + 1;
    return std::min(size(), std::max(2 * static_cast<std::ptrdiff_t>(k), candidates));
  }

  // The `taken` nearest that a search left in ws.candidates and every
  // candidate after them tied in distance with the last: the search weighed
  // all near-ties of its k-th, so these too are the first of the whole
  // ranking, and a reader of the list meets a run of ties whole.
  static int taken_with_ties(const Workspace& ws, int taken) {
    const std::vector<Candidate>& c = ws.candidates;
    int n = taken;
    while (n > 0 && n < static_cast<int>(c.size()) && exact::equal(c[n].dist, c[n - 1].dist)) ++n;
    return n;
  }

  // The observations' largest absolute longitude.
  double largest_longitude() const { return largest_longitude_; }

  std::ptrdiff_t size() const {
    return static_cast<std::ptrdiff_t>(tree_.observations().row.size());
  }

  // Leaves in ws.candidates the zero-based indices and distances of the k
  // nearest observations within max_dist of the point whose unit vector is
  // q, nearest first, ties by index; returns how many. No observation
  // within max_dist lies beyond the chord `max_chord` (chord_within()), so
  // the search stops there, whatever k: it costs about what it returns.
  // Its distances to the observations that a list of found ones holds are
  // written, in the list's order, by distances_to(observations, found,
  // candidates).
  template <typename DistancesTo>
  int nearest(const UnitVector& q, int k, double max_dist, double max_chord, Workspace& ws,
              DistancesTo&& distances_to) const {
    find_candidates(q, k, max_chord, ws);
    const Observations& obs = tree_.observations();
    ws.candidates.resize(ws.found.size());
    Candidate* c = ws.candidates.data();
    for (const Found& f : ws.found) (c++)->index = obs.row[f.position];
    distances_to(obs, ws.found, ws.candidates.data());
    sort_nearly_ordered(ws.candidates.data(), ws.candidates.data() + ws.candidates.size(),
                        ByDistance());
    const int most = std::min(k, static_cast<int>(ws.candidates.size()));
    int taken = 0;
    while (taken < most && ws.candidates[taken].dist <= max_dist) ++taken;
    return taken;
  }

 private:
  // Leaves in ws.found every observation that could rank among the k
  // nearest within the chord max_chord: those within the candidate bound of
  // the k-th nearest chord, or all within max_chord where fewer lie there,
  // sorted by chord. Each search is a range query of a radius that should
  // hold k observations, widened until one does or until it reaches
  // max_chord.
  void find_candidates(const UnitVector& q, int k, double max_chord, Workspace& ws) const {
    const std::size_t n = tree_.observations().row.size();
    const bool bounded = max_chord < kNoChordBound;
    if (static_cast<std::size_t>(k) >= n && bounded) {
      within_radius(q, k, max_chord, max_chord, ws);
      return;
    }
    if (static_cast<std::size_t>(k) >= n) {
      // every observation, sorted by chord so that their distances come
      // nearly sorted too
      const Observations& obs = tree_.observations();
      ws.found.clear();
      scan_points(obs.x.data(), obs.y.data(), obs.z.data(), static_cast<int>(n), q,
                  kBeyondEverySquaredChord, ws.found, [](int p) { return p; });
      sort_by_chord(ws.found, kBeyondEverySquaredChord, ws.sorted);
      std::swap(ws.found, ws.sorted);
      return;
    }
    // the first query: from the radius that holds k observations spread evenly
    if (ws.last_kth < 0) {
      doubled_until_found(q, k, std::sqrt(4.0 * k / n), max_chord, ws);
      return;
    }
    // The last query's k-th chord plus the chord between the two holds k
    // observations (a triangle inequality), so doubling it only guards
    // against the impossible; a radius near the last k-th chord alone mostly
    // does too, and holds fewer beyond the k-th.
    const double step = std::sqrt(squared_chord(q, ws.last_query));
    ws.mean_step = ws.mean_step < 0 ? step : ws.mean_step + kStepWeight * (step - ws.mean_step);
    const double sure = ws.last_kth + step;
    const double likely = ws.last_kth * kRadiusOverLastKth;
    if (likely < sure && within_radius(q, k, widened(likely), max_chord, ws)) return;
    doubled_until_found(q, k, sure, max_chord, ws);
  }

  // Searches from `radius`, doubling it until it holds k observations or
  // reaches max_chord.
  void doubled_until_found(const UnitVector& q, int k, double radius, double max_chord,
                           Workspace& ws) const {
    while (!within_radius(q, k, widened(radius), max_chord, ws)) {
      radius = 2 * std::max(radius, 1e-9);
    }
  }

  // Collects the observations within `radius` of q, or within max_chord
  // where that is nearer. Whenever twice as many as k lie within it, the
  // radius shrinks to the k-th of them, the rest being dropped. If k are
  // found, or the radius reached max_chord (beyond which none is wanted),
  // leaves the candidates in ws.found and returns true.
  bool within_radius(const UnitVector& q, int k, double radius, double max_chord,
                     Workspace& ws) const {
    const bool reaches_bound = !(radius < max_chord);
    if (reaches_bound) radius = max_chord;
    ws.found.clear();
    double squared_radius = radius * radius;
    bool around_q = ws.around.covers(q, radius);
    if (!around_q && worth_a_neighbourhood(radius, ws)) {
      gather_neighbourhood(q, radius, k, ws);
      // centred on q itself, it holds every observation within the radius
      // by the very chords the scan computes, margins or not
      around_q = true;
    }
    if (around_q && !ws.around.crowded) {
      const Neighbourhood& around = ws.around;
      scan_points(around.x.data(), around.y.data(), around.z.data(),
                  static_cast<int>(around.position.size()), q, squared_radius, ws.found,
                  [&around](int j) { return around.position[j]; });
    } else {
      std::size_t shrink_at = 2 * static_cast<std::size_t>(k);
      ws.start_node = tree_.deepest_holding(q, radius, ws.start_node);
      tree_.within(q, squared_radius, ws.found, ws.start_node, [&] {
        if (ws.found.size() < shrink_at) return;
        const double shrunk = widened(std::sqrt(kth_chord(k, ws))) + ws.chord_slack;
        // never wider: the nodes passed over so far were passed over for
        // the radius they met
        squared_radius = std::min(squared_radius, shrunk * shrunk);
        keep_within(squared_radius, ws);
        shrink_at = std::max(shrink_at, 2 * ws.found.size());
      });
    }
    const bool fewer = static_cast<int>(ws.found.size()) < k;
    if (fewer && !reaches_bound) return false;
    // sorted by chord, the candidates' distances come nearly sorted too
    sort_by_chord(ws.found, squared_radius, ws.sorted);
    std::swap(ws.found, ws.sorted);
    ws.last_query = q;
    if (fewer) {
      // every observation within max_chord; the next query's search starts there
      ws.last_kth = max_chord;
      return true;
    }
    const double squared_kth = ws.found[k - 1].squared_chord;
    const double bound = squared_candidate_bound(squared_kth, ws.chord_slack);
    // a near-tie of the k-th could lie just beyond the radius searched,
    // unless that radius is max_chord, beyond which none is wanted
    if (bound > squared_radius && !reaches_bound) return false;
    std::size_t kept = k;
    while (kept < ws.found.size() && !(ws.found[kept].squared_chord > bound)) ++kept;
    ws.found.truncate(kept);
    ws.last_kth = std::sqrt(squared_kth);
    return true;
  }

  // Whether the queries step so little, against the radius, that a
  // neighbourhood would serve a run of them.
  static bool worth_a_neighbourhood(double radius, const Workspace& ws) {
    return ws.mean_step >= 0 &&
           kStepsPerNeighbourhood * ws.mean_step <= (kReachOverRadius - 1) * radius;
  }

  // Gathers ws.around for the ball of `radius` around q, and a margin.
  void gather_neighbourhood(const UnitVector& q, double radius, int k, Workspace& ws) const {
    Neighbourhood& around = ws.around;
    around.centre = q;
    around.reach = kReachOverRadius * radius;
    double squared_reach = around.reach * around.reach;
    ws.start_node = tree_.deepest_holding(q, around.reach, ws.start_node);
    ws.sorted.clear();
    tree_.within(q, squared_reach, ws.sorted, ws.start_node, [] {});
    const std::size_t n = ws.sorted.size();
    around.crowded = n > static_cast<std::size_t>(kCrowdedOverK) * k;
    if (around.crowded) return;
    const Observations& obs = tree_.observations();
    around.x.resize(n);
    around.y.resize(n);
    around.z.resize(n);
    around.position.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      const int p = ws.sorted[j].position;
      around.x[j] = obs.x[p];
      around.y[j] = obs.y[p];
      around.z[j] = obs.z[p];
      around.position[j] = p;
    }
  }

  // The k-th smallest squared chord in ws.found, which holds at least k.
  static double kth_chord(int k, Workspace& ws) {
    std::nth_element(ws.found.begin(), ws.found.begin() + (k - 1), ws.found.end(), ByChord());
    return ws.found[k - 1].squared_chord;
  }

  static void keep_within(double squared_bound, Workspace& ws) {
    std::size_t kept = 0;
    for (const Found& f : ws.found) {
      if (!(f.squared_chord > squared_bound)) ws.found[kept++] = f;
    }
    ws.found.truncate(kept);
  }

  UnitVectorTree tree_;
  double largest_longitude_;
};

}  // namespace search
}  // namespace gavrel

#endif
