// The k nearest observations of each query point on the sphere.
//
// Great-circle distance grows with the straight-line distance (the chord)
// between the points' 3-D unit vectors, so a k-d tree over those vectors
// finds the nearest candidates. The chords' rounding is not the haversine's,
// though: the final ranking is decided by the haversine distance itself and
// then by index, over every candidate that rounding could place on either
// side of the k-th, so the sets and their order are those of ranking all
// observations by haversine().
#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/haversine.h"
#include "interrupt_poll.h"
#include "parallel_for.h"
#include "progress_bar.h"
#include "row_estimates.h"
#include "workers.h"

namespace {

namespace hav = gavrel::haversine;

using UnitVector = std::array<double, 3>;

// The unit vector of a point, from the cosine of its latitude that its
// haversine distances take too.
UnitVector unit_vector(double lon, double lat, double cos_lat) {
  const double lambda = hav::radians(lon);
  return {cos_lat * std::cos(lambda), cos_lat * std::sin(lambda), std::sin(hav::radians(lat))};
}

double squared_chord(const UnitVector& a, const UnitVector& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The chord, on the unit sphere, within which a candidate could still rank
// at or before the one whose chord is `chord`: the unit vectors carry errors
// of a few 1e-16 and the haversine a few parts in 1e16, both far inside the
// margin, which lets in only true near-ties.
double candidate_bound(double chord) { return chord * (1 + 1e-12) + 1e-14; }

double squared_candidate_bound(double squared_chord) {
  const double bound = candidate_bound(std::sqrt(squared_chord));
  return bound * bound;
}

struct Candidate {
  double dist;
  int index;
  bool operator<(const Candidate& other) const {
    return dist < other.dist || (dist == other.dist && index < other.index);
  }
};

// A chord radius widened to cover the rounding of every chord compared with
// it, far inside the margin.
double widened(double chord) { return chord * (1 + 1e-9) + 1e-12; }

// An observation within a search's radius.
struct Found {
  double squared_chord;
  int position;
};

// The observations a search has found so far. Its storage only grows, and
// a leaf's scan writes into it before knowing which points it keeps, so
// room is made without setting every element first.
class FoundList {
 public:
  Found* begin() { return room_.data(); }
  Found* end() { return room_.data() + size_; }
  std::size_t size() const { return size_; }
  Found& operator[](std::size_t i) { return room_[i]; }
  void clear() { size_ = 0; }
  void truncate(std::size_t size) { size_ = size; }
  void push_back(const Found& f) {
    *make_room(1) = f;
    ++size_;
  }
  // Room for `more` after the last found, to be kept by set_end().
  Found* make_room(std::size_t more) {
    if (size_ + more > room_.size()) room_.resize(2 * (size_ + more));
    return room_.data() + size_;
  }
  void set_end(const Found* end) { size_ = static_cast<std::size_t>(end - room_.data()); }

 private:
  std::vector<Found> room_;
  std::size_t size_ = 0;
};

struct ByChord {
  bool operator()(const Found& a, const Found& b) const {
    return a.squared_chord < b.squared_chord;
  }
};

// Sorts a short range that is nearly in order already: each element moves
// past few others, so there are few moves and few mispredicted branches.
template <typename T, typename Less>
void insertion_sort(T* first, T* last, Less less) {
  for (T* next = first + 1; next < last; ++next) {
    const T x = *next;
    T* at = next;
    for (; at > first && less(x, at[-1]); --at) *at = at[-1];
    *at = x;
  }
}

// Buckets of squared chord a search's finds are first spread over. Points
// spread evenly over a disc have squared distances spread evenly, so
// buckets of equal width in the squared chord hold about as many each.
constexpr int kChordBuckets = 64;

// Sorts `found`, all within `squared_radius`, by chord into `sorted`: a
// counting pass over the buckets, then an insertion sort that only orders
// points within a bucket.
void sort_by_chord(FoundList& found, double squared_radius, FoundList& sorted) {
  const std::size_t n = found.size();
  const double scale = kChordBuckets / squared_radius;
  // clamped before the conversion, which a NaN or a chord beyond the radius
  // would otherwise take outside the buckets
  const auto bucket = [scale](const Found& f) {
    return static_cast<int>(std::min(double(kChordBuckets - 1), f.squared_chord * scale));
  };
  int start[kChordBuckets + 1] = {0};
  for (const Found& f : found) ++start[bucket(f) + 1];
  for (int b = 1; b < kChordBuckets; ++b) start[b] += start[b - 1];
  sorted.clear();
  Found* out = sorted.make_room(n);
  for (const Found& f : found) out[start[bucket(f)]++] = f;
  sorted.set_end(out + n);
  insertion_sort(sorted.begin(), sorted.end(), ByChord());
}

// Appends (squared chord, position_of(j)) to `found` for each of the `count`
// unit vectors (x[j], y[j], z[j]) within the radius of q: every point is
// written, and kept by moving on past it, so that there is no branch.
template <typename PositionOf>
inline void scan_points(const double* x, const double* y, const double* z, int count,
                        const UnitVector& q, double squared_radius, FoundList& found,
                        PositionOf&& position_of) {
  Found* out = found.make_room(count);
  for (int j = 0; j < count; ++j) {
    const double dx = q[0] - x[j], dy = q[1] - y[j], dz = q[2] - z[j];
    const double d = dx * dx + dy * dy + dz * dz;
    *out = {d, position_of(j)};
    out += !(d > squared_radius);
  }
  found.set_end(out);
}

// The observations, as a search reads them, side by side at each position.
struct Observations {
  std::vector<double> x, y, z;  // unit vector
  std::vector<double> lon, lat, cos_lat;
  std::vector<int> row;  // zero-based row in the caller's table
};

// A k-d tree over the observations' unit vectors. The observations are
// stored in tree order, each node's contiguous, and every node keeps its
// bounding box, so that a search skips any node whose box lies beyond its
// radius.
class UnitVectorTree {
 public:
  UnitVectorTree(const double* lon, const double* lat, R_xlen_t n, gavrel::InterruptPoll& poll) {
    std::vector<double> cos_lat(n);
    std::vector<Point> points(n);
    for (R_xlen_t i = 0; i < n; ++i) {
      cos_lat[i] = hav::latitude_cosine(lat[i]);
      points[i] = {unit_vector(lon[i], lat[i], cos_lat[i]), static_cast<int>(i)};
    }
    poll.step(n);
    if (n > 0) {
      nodes_.reserve(2 * (n / kLeafSize + 1));
      cells_.reserve(nodes_.capacity());
      parents_.reserve(nodes_.capacity());
      build(points, 0, static_cast<int>(n), box_of(points, 0, static_cast<int>(n)), -1, poll);
    }
    obs_.x.resize(n);
    obs_.y.resize(n);
    obs_.z.resize(n);
    obs_.lon.resize(n);
    obs_.lat.resize(n);
    obs_.cos_lat.resize(n);
    obs_.row.resize(n);
    for (R_xlen_t p = 0; p < n; ++p) {
      const int i = points[p].row;
      obs_.x[p] = points[p].v[0];
      obs_.y[p] = points[p].v[1];
      obs_.z[p] = points[p].v[2];
      obs_.lon[p] = lon[i];
      obs_.lat[p] = lat[i];
      obs_.cos_lat[p] = cos_lat[i];
      obs_.row[p] = i;
    }
  }

  const Observations& observations() const { return obs_; }

  // The deepest node whose cell holds the whole ball of chord `radius`
  // around q, so that every observation within the ball is in its subtree.
  // The walk starts from `from`, the node found for a query nearby.
  int deepest_holding(const UnitVector& q, double radius, int from) const {
    if (nodes_.empty()) return 0;
    int id = from;
    while (id > 0 && !cell_holds(id, q, radius)) id = parents_[id];
    for (;;) {
      const Node& node = nodes_[id];
      if (node.left < 0) return id;
      if (cell_holds(node.left, q, radius)) {
        id = node.left;
      } else if (cell_holds(node.right, q, radius)) {
        id = node.right;
      } else {
        return id;
      }
    }
  }

  // Appends to `found` (squared chord, position) for every observation of
  // node `start`'s subtree whose squared chord to q is at most
  // `squared_radius`, calling after_leaf() after each leaf: it may shrink the
  // radius and drop what lies beyond.
  template <typename AfterLeaf>
  void within(const UnitVector& q, double& squared_radius, FoundList& found, int start,
              AfterLeaf&& after_leaf) const {
    if (nodes_.empty()) return;
    // nodes still to visit, with their boxes' squared distances to q: the
    // far child of each node on the path, so no more than the tree's depth
    int pending[kMaxDepth];
    double pending_distance[kMaxDepth];
    int n_pending = 0;
    int id = start;
    double distance = squared_distance_to_box(nodes_[start], q);
    for (;;) {
      if (!(distance > squared_radius)) {
        const Node& node = nodes_[id];
        if (node.left >= 0) {
          // the child on q's side first, so that the radius shrinks early;
          // which one that is, and whether the other is kept for later, are
          // picked by arithmetic, for they follow no pattern a branch could
          const int right_first = q[node.axis] > nodes_[node.left].high[node.axis];
          const int swap = (node.left ^ node.right) & -right_first;
          const int near = node.left ^ swap, far = node.right ^ swap;
          const double far_distance = squared_distance_to_box(nodes_[far], q);
          pending[n_pending] = far;
          pending_distance[n_pending] = far_distance;
          n_pending += !(far_distance > squared_radius);
          id = near;
          distance = squared_distance_to_box(nodes_[near], q);
          continue;
        }
        scan_leaf(node, q, squared_radius, found);
        after_leaf();
      }
      if (n_pending == 0) return;
      --n_pending;
      id = pending[n_pending];
      distance = pending_distance[n_pending];
    }
  }

 private:
  struct Point {
    UnitVector v;
    int row;
  };

  struct Node {
    UnitVector low, high;
    int begin, end;
    int left, right;  // children, or -1 for a leaf
    int axis;
  };

  static constexpr int kLeafSize = 32;
  // deeper than a tree of 2^31 points in leaves of kLeafSize can be, each
  // split leaving at least a third of a node's points on either side
  static constexpr int kMaxDepth = 64;

  struct Box {
    UnitVector low, high;
  };

  static Box box_of(const std::vector<Point>& points, int begin, int end) {
    Box box{points[begin].v, points[begin].v};
    for (int i = begin + 1; i < end; ++i) {
      for (int a = 0; a < 3; ++a) {
        box.low[a] = std::min(box.low[a], points[i].v[a]);
        box.high[a] = std::max(box.high[a], points[i].v[a]);
      }
    }
    return box;
  }

  // Splits points begin .. end - 1 at their median along the axis of the
  // largest extent of `bounds`, a box that holds them, in place, down to
  // leaves of kLeafSize points. Each node's own box is its leaf's points' box
  // or the union of its children's, so that none is computed twice.
  int build(std::vector<Point>& points, int begin, int end, const Box& bounds, int parent,
            gavrel::InterruptPoll& poll) {
    poll.step(end - begin);
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{});
    cells_.push_back(bounds);
    parents_.push_back(parent);
    Node node;
    node.begin = begin;
    node.end = end;
    node.left = node.right = -1;
    node.axis = 0;
    if (end - begin <= kLeafSize) {
      const Box box = box_of(points, begin, end);
      node.low = box.low;
      node.high = box.high;
      nodes_[id] = node;
      return id;
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
      if (bounds.high[a] - bounds.low[a] > bounds.high[axis] - bounds.low[axis]) axis = a;
    }
    const Split at = split(points, begin, end, axis);
    const int middle = at.middle;
    Box left_bounds = bounds, right_bounds = bounds;
    left_bounds.high[axis] = right_bounds.low[axis] = at.value;
    node.left = build(points, begin, middle, left_bounds, id, poll);
    node.right = build(points, middle, end, right_bounds, id, poll);
    node.axis = axis;
    const Node &left = nodes_[node.left], &right = nodes_[node.right];
    for (int a = 0; a < 3; ++a) {
      node.low[a] = std::min(left.low[a], right.low[a]);
      node.high[a] = std::max(left.high[a], right.high[a]);
    }
    nodes_[id] = node;
    return id;
  }

  // Whether the ball lies strictly inside the node's cell: the points that
  // the splits above it sent to other nodes lie on or beyond its faces.
  bool cell_holds(int id, const UnitVector& q, double radius) const {
    const Box& cell = cells_[id];
    bool holds = true;
    for (int a = 0; a < 3; ++a) {
      holds &= (q[a] - radius > cell.low[a]) & (q[a] + radius < cell.high[a]);
    }
    return holds;
  }

  // Where a node's points are split: those before `middle` lie at or below
  // `value` along the axis, those from it on at or above.
  struct Split {
    int middle;
    double value;
  };

  // Splits points begin .. end - 1 along `axis`, in place: in one pass
  // around the median of a sample, or, where that leaves either side with
  // less than a third of them, at their exact median.
  static Split split(std::vector<Point>& points, int begin, int end, int axis) {
    const int count = end - begin;
    constexpr int kSample = 15;
    std::array<double, kSample> sample;
    for (int s = 0; s < kSample; ++s) {
      sample[s] = points[begin + static_cast<int>(std::int64_t(s) * count / kSample)].v[axis];
    }
    std::nth_element(sample.begin(), sample.begin() + kSample / 2, sample.end());
    const double pivot = sample[kSample / 2];
    Point* const first = points.data() + begin;
    const Point* const parted = std::partition(
        first, first + count, [axis, pivot](const Point& p) { return p.v[axis] < pivot; });
    const int below = static_cast<int>(parted - first);
    if (below >= count / 3 && count - below >= count / 3) return {begin + below, pivot};
    const int middle = begin + count / 2;
    std::nth_element(first, points.data() + middle, first + count,
                     [axis](const Point& i, const Point& j) { return i.v[axis] < j.v[axis]; });
    return {middle, points[middle].v[axis]};
  }

  // How far q lies outside the box along axis a, or 0 within it.
  static double gap_to_box(const Node& node, const UnitVector& q, int a) {
    // at most one of the two is positive: q lies below the box, above it, or within
    const double signed_gap = std::max(node.low[a] - q[a], q[a] - node.high[a]);
    // max(signed_gap, 0) exactly, in arithmetic rather than the branch that
    // compilers make of it, which boxes near q mispredict
    return (signed_gap + std::fabs(signed_gap)) * 0.5;
  }

  // Written out axis by axis: a loop over them costs as much again.
  static double squared_distance_to_box(const Node& node, const UnitVector& q) {
    const double gx = gap_to_box(node, q, 0), gy = gap_to_box(node, q, 1),
                 gz = gap_to_box(node, q, 2);
    return gx * gx + gy * gy + gz * gz;
  }

  void scan_leaf(const Node& node, const UnitVector& q, double squared_radius,
                 FoundList& found) const {
    scan_points(obs_.x.data() + node.begin, obs_.y.data() + node.begin, obs_.z.data() + node.begin,
                node.end - node.begin, q, squared_radius, found,
                [&node](int j) { return node.begin + j; });
  }

  Observations obs_;
  std::vector<Node> nodes_;
  // for each node, the region its splits give it, and its parent (-1 for the root)
  std::vector<Box> cells_;
  std::vector<int> parents_;
};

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
// order, so the last one's k-th nearest chord predicts the next one's.
struct Workspace {
  Neighbourhood around;
  FoundList found, sorted;
  std::vector<Candidate> candidates;
  UnitVector last_query;
  double last_kth = -1;   // none yet
  double mean_step = -1;  // a running mean of the chords between queries; none yet
  int start_node = 0;     // where the last search started in the tree
};

// A search starts from this multiple of the last query's k-th chord.
constexpr double kRadiusOverLastKth = 1.2;

class NeighbourIndex {
 public:
  NeighbourIndex(const double* lon, const double* lat, R_xlen_t n, gavrel::InterruptPoll& poll)
      : tree_(lon, lat, n, poll) {}

  R_xlen_t size() const { return static_cast<R_xlen_t>(tree_.observations().row.size()); }

  // Leaves in ws.candidates the zero-based indices and distances of the k
  // nearest observations within max_dist of the point (lon, lat), whose unit
  // vector is q and latitude cosine cos_lat, nearest first, ties by index;
  // returns how many.
  int nearest(const UnitVector& q, double lon, double lat, double cos_lat, int k, double max_dist,
              double diameter, Workspace& ws) const {
    find_candidates(q, k, ws);
    const Observations& obs = tree_.observations();
    ws.candidates.clear();
    for (const Found& f : ws.found) {
      const int p = f.position;
      ws.candidates.push_back(
          {hav::pair_distance(lon, lat, cos_lat, obs.lon[p], obs.lat[p], obs.cos_lat[p], diameter),
           obs.row[p]});
    }
    insertion_sort(ws.candidates.data(), ws.candidates.data() + ws.candidates.size(),
                   std::less<Candidate>());
    int taken = 0;
    while (taken < k && taken < static_cast<int>(ws.candidates.size()) &&
           ws.candidates[taken].dist <= max_dist) {
      ++taken;
    }
    return taken;
  }

 private:
  // Leaves in ws.found every observation that could rank among the k
  // nearest: those within the candidate bound of the k-th nearest chord,
  // sorted by chord. Each search is a range query of a radius that should
  // hold k observations, widened until one does.
  void find_candidates(const UnitVector& q, int k, Workspace& ws) const {
    const std::size_t n = tree_.observations().row.size();
    if (static_cast<std::size_t>(k) >= n) {
      ws.found.clear();
      for (std::size_t p = 0; p < n; ++p) ws.found.push_back({0.0, static_cast<int>(p)});
      return;
    }
    // the first query: from the radius that holds k observations spread evenly
    if (ws.last_kth < 0) {
      doubled_until_found(q, k, std::sqrt(4.0 * k / n), ws);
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
    if (likely < sure && within_radius(q, k, widened(likely), ws)) return;
    doubled_until_found(q, k, sure, ws);
  }

  // Searches from `radius`, doubling it until it holds k observations.
  void doubled_until_found(const UnitVector& q, int k, double radius, Workspace& ws) const {
    while (!within_radius(q, k, widened(radius), ws)) radius = 2 * std::max(radius, 1e-9);
  }

  // Collects the observations within `radius` of q. Whenever twice as many
  // as k lie within it, the radius shrinks to the k-th of them, the rest
  // being dropped. If k are found, leaves the candidates in ws.found and
  // returns true.
  bool within_radius(const UnitVector& q, int k, double radius, Workspace& ws) const {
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
        const double shrunk = widened(std::sqrt(kth_chord(k, ws)));
        squared_radius = shrunk * shrunk;
        keep_within(squared_radius, ws);
        shrink_at = std::max(shrink_at, 2 * ws.found.size());
      });
    }
    if (static_cast<int>(ws.found.size()) < k) return false;
    // sorted by chord, the candidates' distances come nearly sorted too
    sort_by_chord(ws.found, squared_radius, ws.sorted);
    std::swap(ws.found, ws.sorted);
    const double squared_kth = ws.found[k - 1].squared_chord;
    const double bound = squared_candidate_bound(squared_kth);
    // a near-tie of the k-th could lie just beyond the radius searched
    if (bound > squared_radius) return false;
    std::size_t kept = k;
    while (kept < ws.found.size() && !(ws.found[kept].squared_chord > bound)) ++kept;
    ws.found.truncate(kept);
    ws.last_query = q;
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
};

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

// A query's number fits below its cell in a 64-bit key.
constexpr std::uint64_t kMaxQueries = 0xffffffffu;

// The queries' unit vectors and latitude cosines, and an order of the
// queries that keeps neighbours on the sphere together: a radix sort by
// locality cell, so that each run of places covers a small patch of the
// sphere.
struct OrderedQueries {
  R_xlen_t size;
  std::unique_ptr<UnitVector[]> v;
  std::unique_ptr<double[]> cos_lat;
  std::unique_ptr<R_xlen_t[]> order;

  OrderedQueries(const double* lon, const double* lat, R_xlen_t n, int threads) : size(n) {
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
};

// The places of the queries' order are cut into chunks of this many, which
// threads take one at a time. A search and the writing of its results take
// the very same chunks, by their numbers: both go through
// for_each_query_chunk().
constexpr R_xlen_t kQueriesPerChunk = 256;

R_xlen_t query_chunk_count(R_xlen_t n) { return (n + kQueriesPerChunk - 1) / kQueriesPerChunk; }

// Calls body(chunk number, first place, end place, poll) for every chunk of
// places 0 .. n - 1.
template <typename Body, typename Progress = gavrel::NoProgress>
void for_each_query_chunk(R_xlen_t n, int threads, Body&& body, Progress&& progress = Progress()) {
  gavrel::parallel_for(
      n, kQueriesPerChunk, threads,
      [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        body(begin / kQueriesPerChunk, begin, end, poll);
      },
      progress);
}

}  // namespace

namespace gavrel {

// A result too long for R's integers to index: the R side turns it into
// its argument error, whichever path found it.
struct TooManyNeighbours : std::length_error {
  TooManyNeighbours()
      : std::length_error("more than 2147483647 neighbours in all: query fewer points at a time") {}
};

}  // namespace gavrel

namespace {

void check_total_neighbours(double total) {
  if (total > INT_MAX) throw gavrel::TooManyNeighbours();
}

// Visits every query, a chunk of places at a time, in locality order, with
// `steps` interrupt-poll steps each: a chunk makes its own state with
// make_state() and calls visit(state, chunk number, place, query, poll).
template <typename MakeState, typename Visit>
void for_each_query(const OrderedQueries& queries, R_xlen_t steps, const char* label, int threads,
                    MakeState&& make_state, Visit&& visit) {
  gavrel::ProgressBar bar(queries.size, label);
  for_each_query_chunk(
      queries.size, threads,
      [&](R_xlen_t chunk, R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        auto state = make_state();
        for (R_xlen_t place = begin; place < end; ++place) {
          poll.step(steps);
          visit(state, chunk, place, queries.order[place], poll);
        }
      },
      [&](R_xlen_t done) { bar.show(done); });
  bar.finish();
}

// The k nearest of query i, within max_dist, left in ws.candidates; returns how many.
int nearest_of(const NeighbourIndex& index, const OrderedQueries& queries, const double* lon,
               const double* lat, R_xlen_t i, int k, double max_dist, double diameter,
               Workspace& ws) {
  return index.nearest(queries.v[i], lon[i], lat[i], queries.cos_lat[i], k, max_dist, diameter, ws);
}

// Searches every query and hands its neighbours to keep(chunk number,
// place, query, candidates, count).
template <typename Keep>
void search_queries(const NeighbourIndex& index, const OrderedQueries& queries, const double* lon,
                    const double* lat, int k, double max_dist, double diameter, int threads,
                    Keep&& keep) {
  for_each_query(
      queries, k + 1, "Finding neighbours", threads, [] { return Workspace(); },
      [&](Workspace& ws, R_xlen_t chunk, R_xlen_t place, R_xlen_t i, gavrel::InterruptPoll&) {
        const int taken = nearest_of(index, queries, lon, lat, i, k, max_dist, diameter, ws);
        keep(chunk, place, i, ws.candidates.data(), taken);
      });
}

// The tag of the package's own index pointers: any other external pointer,
// whatever it points to, is refused.
SEXP index_tag() {
  static const SEXP tag = Rf_install("gavrel_neighbour_index");
  return tag;
}

const NeighbourIndex& index_of(SEXP index) {
  if (TYPEOF(index) != EXTPTRSXP || R_ExternalPtrTag(index) != index_tag()) {
    throw std::invalid_argument("the neighbour index must be one that this package built");
  }
  // a saved index comes back from disk with a null address
  const NeighbourIndex* tree = static_cast<NeighbourIndex*>(R_ExternalPtrAddr(index));
  if (tree == nullptr) throw std::invalid_argument("the neighbour index is no longer valid");
  return *tree;
}

// Whether every point has a finite longitude and a latitude within [-90, 90]
// (NaN and NA fail every comparison): one pass without an early exit, which
// costs next to nothing beside a search.
bool usual_coordinates(const double* lon, const double* lat, R_xlen_t n) {
  bool usual = true;
  for (R_xlen_t i = 0; i < n; ++i) {
    usual &= (std::fabs(lon[i]) <= std::numeric_limits<double>::max()) & (lat[i] >= -90.0) &
             (lat[i] <= 90.0);
  }
  return usual;
}

// The search takes no point on trust: a NaN would send it outside its arrays.
void check_points(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat,
                  const std::string& plural, const std::string& singular) {
  if (lon.size() != lat.size()) {
    throw std::invalid_argument("the " + plural + " need as many latitudes as longitudes");
  }
  if (!usual_coordinates(lon.begin(), lat.begin(), lon.size())) {
    throw std::invalid_argument("the " + singular +
                                " coordinates must be finite, with latitudes within [-90, 90]");
  }
}

void check_queries(const Rcpp::NumericVector& at_lon, const Rcpp::NumericVector& at_lat) {
  check_points(at_lon, at_lat, "queries", "query");
}

// How many of the k asked for a search can find.
int neighbours_wanted(double k, const NeighbourIndex& index) {
  if (!(k >= 0)) throw std::invalid_argument("the number of neighbours must be at least 0");
  return static_cast<int>(std::min(k, static_cast<double>(index.size())));
}

// A set's neighbours as the estimate reads them: distances and zero-based rows.
void take_candidates(const Workspace& ws, int count, gavrel::GatheredRows& rows) {
  rows.resize(count);
  for (int j = 0; j < count; ++j) rows.set(j, ws.candidates[j].dist, ws.candidates[j].index);
}

// The result of spans of k_used neighbours per query, each filled as far as
// its count: a search comes back short only where distances are NaN (a
// radius that is, or overflows), and then the spans are packed one after
// another, as a finite max_dist's result is, so that no element is left
// unwritten.
Rcpp::List short_spans_closed(const Rcpp::IntegerVector& count, Rcpp::IntegerVector found,
                              Rcpp::NumericVector dist, int k_used) {
  const R_xlen_t n_queries = count.size();
  const int* const counts = count.begin();
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n_queries; ++i) total += counts[i];
  if (total < n_queries * k_used) {
    Rcpp::IntegerVector packed_found(Rcpp::no_init(total));
    Rcpp::NumericVector packed_dist(Rcpp::no_init(total));
    R_xlen_t at = 0;
    for (R_xlen_t i = 0; i < n_queries; ++i) {
      const R_xlen_t span = i * k_used;
      std::copy(found.begin() + span, found.begin() + span + counts[i], packed_found.begin() + at);
      std::copy(dist.begin() + span, dist.begin() + span + counts[i], packed_dist.begin() + at);
      at += counts[i];
    }
    found = packed_found;
    dist = packed_dist;
  }
  return Rcpp::List::create(Rcpp::Named("count") = count, Rcpp::Named("index") = found,
                            Rcpp::Named("dist") = dist);
}

// What a thread reuses from query to query of a searched blend.
struct BlendWork {
  Workspace a, b;
  gavrel::RowEstimator rows;
};

}  // namespace

SEXP neighbour_index_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat) {
  check_points(lon, lat, "observations", "observation");
  if (lon.size() > INT_MAX) throw std::length_error("at most 2147483647 observations");
  gavrel::InterruptPoll poll;
  return Rcpp::XPtr<NeighbourIndex>(new NeighbourIndex(lon.begin(), lat.begin(), lon.size(), poll),
                                    true, index_tag());
}

Rcpp::List nearest_neighbours_cpp(SEXP index, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat, double k, double max_dist,
                                  double radius, int threads) {
  const NeighbourIndex& tree = index_of(index);
  check_queries(at_lon, at_lat);
  const R_xlen_t n_queries = at_lon.size();
  const int k_used = neighbours_wanted(k, tree);
  const double diameter = gavrel::exact::add(radius, radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();

  // without a limit every query should have k_used neighbours: a result too
  // long is refused before the search
  const bool unlimited = max_dist == std::numeric_limits<double>::infinity();
  if (unlimited) check_total_neighbours(static_cast<double>(n_queries) * k_used);

  // with no observations every count is 0
  const OrderedQueries queries(lon, lat, k_used > 0 ? n_queries : 0, threads);

  if (unlimited) {
    // each query writes its own span of the result, and its count
    Rcpp::IntegerVector count(n_queries);
    Rcpp::IntegerVector found(Rcpp::no_init(n_queries * k_used));
    Rcpp::NumericVector dist(Rcpp::no_init(n_queries * k_used));
    int* const count_out = count.begin();
    int* found_out = found.begin();
    double* dist_out = dist.begin();
    search_queries(tree, queries, lon, lat, k_used, max_dist, diameter, threads,
                   [&](R_xlen_t, R_xlen_t, R_xlen_t i, const Candidate* c, int taken) {
                     // a span's own pointers, which the writes cannot change
                     int* const span_found = found_out + i * k_used;
                     double* const span_dist = dist_out + i * k_used;
                     for (int j = 0; j < taken; ++j) {
                       span_found[j] = c[j].index + 1;  // one-based rows, as R has them
                       span_dist[j] = c[j].dist;
                     }
                     count_out[i] = taken;
                   });
    return short_spans_closed(count, found, dist, k_used);
  }

  // Each chunk of places keeps its neighbours, one query after another: the
  // query at place p of the order keeps them from position first[p].
  struct ChunkResult {
    std::vector<int> index;
    std::vector<double> dist;
  };
  std::vector<ChunkResult> chunks(query_chunk_count(queries.size));
  std::vector<int> counts(n_queries);
  std::vector<R_xlen_t> first(n_queries);
  search_queries(tree, queries, lon, lat, k_used, max_dist, diameter, threads,
                 [&](R_xlen_t chunk, R_xlen_t place, R_xlen_t i, const Candidate* c, int taken) {
                   ChunkResult& out = chunks[chunk];
                   first[place] = static_cast<R_xlen_t>(out.index.size());
                   counts[i] = taken;
                   for (int j = 0; j < taken; ++j) {
                     out.index.push_back(c[j].index);
                     out.dist.push_back(c[j].dist);
                   }
                 });
  // Where each query's neighbours go in the result, in query order.
  std::vector<R_xlen_t> offset(n_queries);
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n_queries; ++i) {
    offset[i] = total;
    total += counts[i];
  }
  check_total_neighbours(static_cast<double>(total));
  Rcpp::IntegerVector count(counts.begin(), counts.end());
  Rcpp::IntegerVector found(Rcpp::no_init(total));
  Rcpp::NumericVector dist(Rcpp::no_init(total));
  int* found_out = found.begin();
  double* dist_out = dist.begin();
  for_each_query_chunk(
      queries.size, threads,
      [&](R_xlen_t chunk, R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        poll.step(end - begin);
        const ChunkResult& c = chunks[chunk];
        for (R_xlen_t place = begin; place < end; ++place) {
          const R_xlen_t i = queries.order[place];
          R_xlen_t at = offset[i];
          for (R_xlen_t j = first[place], stop = j + counts[i]; j < stop; ++j) {
            found_out[at] = c.index[j] + 1;  // one-based rows, as R has them
            dist_out[at++] = c.dist[j];
          }
        }
      });
  return Rcpp::List::create(Rcpp::Named("count") = count, Rcpp::Named("index") = found,
                            Rcpp::Named("dist") = dist);
}

Rcpp::List blend_searched_cpp(const SearchedBlend& blend, const Rcpp::NumericVector& at_lon,
                              const Rcpp::NumericVector& at_lat, const EstimateSettings& settings,
                              double radius, int threads) {
  const NeighbourIndex& index_a = index_of(blend.index_a);
  const NeighbourIndex* index_b = settings.primary_only ? nullptr : &index_of(blend.index_b);
  check_queries(at_lon, at_lat);
  const R_xlen_t n_queries = at_lon.size();
  const R_xlen_t pairs = Rf_isMatrix(blend.val1_a) ? Rf_ncols(blend.val1_a) : 1;
  const Rcpp::NumericVector no_dist(0);
  const Rcpp::IntegerVector no_rows(0);
  const gavrel::RowSet primary =
      gavrel::row_set(no_dist, no_rows, blend.val1_a, blend.val2_a, pairs, "primary");
  if (primary.n_obs != index_a.size()) {
    throw std::invalid_argument("the primary values need one row per observation");
  }
  gavrel::RowSet secondary = {};
  if (index_b != nullptr) {
    secondary = gavrel::row_set(no_dist, no_rows, blend.val1_b, blend.val2_b, pairs, "secondary");
    if (secondary.n_obs != index_b->size()) {
      throw std::invalid_argument("the secondary values need one row per observation");
    }
  }
  const int k_a = neighbours_wanted(blend.k_a, index_a);
  const int k_b = index_b != nullptr ? neighbours_wanted(blend.k_b, *index_b) : 0;
  const double diameter = gavrel::exact::add(radius, radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();
  const OrderedQueries queries(lon, lat, n_queries, threads);

  Rcpp::IntegerVector count_a(Rcpp::no_init(n_queries)), count_b(Rcpp::no_init(n_queries));
  int *used_a = count_a.begin(), *used_b = count_b.begin();
  std::vector<double*> out;
  Rcpp::List estimates = gavrel::estimate_columns(n_queries, pairs, out);
  const std::vector<EstimateSettings> blends = {settings};
  for_each_query(
      queries, k_a + k_b + 1, "Estimating at the query points", threads,
      [&] {
        return BlendWork{Workspace(), Workspace(), {primary, secondary, pairs, blends}};
      },
      [&](BlendWork& w, R_xlen_t, R_xlen_t, R_xlen_t i, gavrel::InterruptPoll& poll) {
        int n_a = k_a > 0 ? nearest_of(index_a, queries, lon, lat, i, k_a, blend.max_dist_a,
                                       diameter, w.a)
                          : 0;
        if (n_a < blend.min_a) n_a = 0;
        // the secondary set counts only beside primary neighbours
        int n_b = n_a > 0 && k_b > 0 ? nearest_of(*index_b, queries, lon, lat, i, k_b,
                                                  blend.max_dist_b, diameter, w.b)
                                     : 0;
        if (n_b < blend.min_b) n_b = 0;
        used_a[i] = n_a;
        used_b[i] = n_b;
        w.rows.estimate(
            i, n_a, n_b, [&](gavrel::GatheredRows& rows) { take_candidates(w.a, n_a, rows); },
            [&](gavrel::GatheredRows& rows) { take_candidates(w.b, n_b, rows); }, out.data(), poll);
      });
  return Rcpp::List::create(Rcpp::Named("estimates") = estimates, Rcpp::Named("count_a") = count_a,
                            Rcpp::Named("count_b") = count_b);
}
