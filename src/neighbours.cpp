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
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "haversine.h"
#include "interrupt_poll.h"
#include "parallel_for.h"
#include "progress_bar.h"
#include "workers.h"

namespace {

namespace hav = gavrel::haversine;

using UnitVector = std::array<double, 3>;

UnitVector unit_vector(double lon, double lat) {
  const double phi = hav::radians(lat), lambda = hav::radians(lon);
  const double c = std::cos(phi);
  return {c * std::cos(lambda), c * std::sin(lambda), std::sin(phi)};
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

// How many recent queries bound the next one's search.
constexpr int kRecentQueries = 8;

// What one thread reuses from query to query. Queries come in locality
// order, so it also keeps the last few queries that had a k-th nearest
// observation, with that chord: they bound the next query's search.
struct Workspace {
  std::vector<std::pair<double, int>> found;  // squared chord, tree position
  std::vector<double> nearest;                // a max-heap of the k smallest squared chords
  std::vector<Candidate> candidates;
  // the last few queries with a k-th nearest, and its chord
  UnitVector recent[kRecentQueries];
  double recent_kth[kRecentQueries];
  int n_recent = 0, next_recent = 0;
};

// The neighbours found by one chunk of queries, one query after another.
struct ChunkResult {
  std::vector<int> index;
  std::vector<double> dist;
};

// Bits of each axis' cell number: 32 x 32 x 32 cells over the cube.
constexpr int kCellBits = 5;

// Spreads the bits of a cell number three places apart.
std::uint32_t spread_bits(std::uint32_t x) {
  std::uint32_t spread = 0;
  for (int b = 0; b < kCellBits; ++b) spread |= ((x >> b) & 1u) << (3 * b);
  return spread;
}

// The cell of the point's unit vector in the grid over the cube, numbered along a Morton curve:
// points close on the sphere mostly share a cell or get close numbers, so queries taken in cell
// order walk the tree's nodes while they are still in cache, and each lies close to the one
// before. The order changes no result.
std::uint32_t locality_cell(double lon, double lat) {
  const UnitVector v = unit_vector(lon, lat);
  const auto cell = [](double x) {
    const double last = (1 << kCellBits) - 1;
    return static_cast<std::uint32_t>(std::min(std::max((x + 1) * 0.5, 0.0), 1.0) * last);
  };
  return spread_bits(cell(v[0])) << 2 | spread_bits(cell(v[1])) << 1 | spread_bits(cell(v[2]));
}

// A k-d tree over the observations' unit vectors. Its points are stored in
// tree order, each node's contiguous, and every node keeps its bounding box,
// so that a search skips any node whose box lies beyond its radius.
class UnitVectorTree {
 public:
  struct Point {
    UnitVector v;
    int row;  // zero-based row of the observation
  };

  UnitVectorTree(std::vector<Point> points, gavrel::InterruptPoll& poll)
      : point_(std::move(points)) {
    const int n = static_cast<int>(point_.size());
    if (n > 0) {
      nodes_.reserve(2 * (n / kLeafSize + 1));
      build(0, n, poll);
    }
  }

  // The zero-based row of the point at tree position p.
  int row(int p) const { return point_[p].row; }

  // Calls offer(squared chord, position) for every point whose squared chord
  // to q is at most `squared_radius`, which offer() may shrink as it goes.
  template <typename Offer>
  void within(const UnitVector& q, double& squared_radius, Offer&& offer) const {
    if (!nodes_.empty()) visit(0, q, squared_radius, offer);
  }

 private:
  static constexpr int kLeafSize = 16;

  struct Node {
    UnitVector low, high;
    int begin, end;
    int left, right;  // children, or -1 for a leaf
    int axis;
  };

  // Splits points begin .. end - 1 at their median along the axis of their
  // box's largest extent, in place, down to leaves of kLeafSize points.
  int build(int begin, int end, gavrel::InterruptPoll& poll) {
    poll.step(end - begin);
    Node node;
    node.begin = begin;
    node.end = end;
    node.low = node.high = point_[begin].v;
    for (int i = begin + 1; i < end; ++i) {
      const UnitVector& v = point_[i].v;
      for (int a = 0; a < 3; ++a) {
        node.low[a] = std::min(node.low[a], v[a]);
        node.high[a] = std::max(node.high[a], v[a]);
      }
    }
    node.left = node.right = -1;
    node.axis = 0;
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(node);
    if (end - begin <= kLeafSize) return id;
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
      if (node.high[a] - node.low[a] > node.high[axis] - node.low[axis]) axis = a;
    }
    const int middle = begin + (end - begin) / 2;
    std::nth_element(point_.begin() + begin, point_.begin() + middle, point_.begin() + end,
                     [axis](const Point& i, const Point& j) { return i.v[axis] < j.v[axis]; });
    const int left = build(begin, middle, poll);
    const int right = build(middle, end, poll);
    nodes_[id].left = left;
    nodes_[id].right = right;
    nodes_[id].axis = axis;
    return id;
  }

  static double squared_distance_to_box(const Node& node, const UnitVector& q) {
    double d = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double below = node.low[a] - q[a], above = q[a] - node.high[a];
      const double gap = below > 0 ? below : above > 0 ? above : 0.0;
      d += gap * gap;
    }
    return d;
  }

  template <typename Offer>
  void visit(int id, const UnitVector& q, double& squared_radius, Offer& offer) const {
    const Node& node = nodes_[id];
    if (squared_distance_to_box(node, q) > squared_radius) return;
    if (node.left < 0) {
      for (int p = node.begin; p < node.end; ++p) {
        const double d = squared_chord(q, point_[p].v);
        if (!(d > squared_radius)) offer(d, p);
      }
      return;
    }
    // the child on q's side first, so that the radius shrinks early
    const Node& left = nodes_[node.left];
    const bool left_first = q[node.axis] <= left.high[node.axis];
    visit(left_first ? node.left : node.right, q, squared_radius, offer);
    visit(left_first ? node.right : node.left, q, squared_radius, offer);
  }

  std::vector<Point> point_;
  std::vector<Node> nodes_;
};

std::vector<UnitVectorTree::Point> tree_points(const double* lon, const double* lat, R_xlen_t n) {
  std::vector<UnitVectorTree::Point> points(n);
  for (R_xlen_t i = 0; i < n; ++i) points[i] = {unit_vector(lon[i], lat[i]), static_cast<int>(i)};
  return points;
}

class NeighbourIndex {
 public:
  NeighbourIndex(const double* lon, const double* lat, R_xlen_t n, gavrel::InterruptPoll& poll)
      : lon_(lon, lon + n), lat_(lat, lat + n), cos_lat_(n), tree_(tree_points(lon, lat, n), poll) {
    for (R_xlen_t i = 0; i < n; ++i) cos_lat_[i] = hav::latitude_cosine(lat[i]);
  }

  R_xlen_t size() const { return static_cast<R_xlen_t>(lon_.size()); }

  // Appends the zero-based indices and distances of the k nearest
  // observations within max_dist of the point, nearest first, ties by index;
  // returns how many.
  int nearest(double lon, double lat, R_xlen_t k, double max_dist, double diameter, Workspace& ws,
              ChunkResult& out) const {
    const R_xlen_t n = size();
    if (n == 0 || k == 0) return 0;
    find_candidates(unit_vector(lon, lat), k, ws);
    const double cos_lat = hav::latitude_cosine(lat);
    ws.candidates.clear();
    for (const auto& f : ws.found) {
      const int j = tree_.row(f.second);
      ws.candidates.push_back(
          {hav::pair_distance(lon, lat, cos_lat, lon_[j], lat_[j], cos_lat_[j], diameter), j});
    }
    std::sort(ws.candidates.begin(), ws.candidates.end());
    int taken = 0;
    for (const Candidate& c : ws.candidates) {
      if (taken == k || !(c.dist <= max_dist)) break;
      out.index.push_back(c.index);
      out.dist.push_back(c.dist);
      ++taken;
    }
    return taken;
  }

 private:
  // Leaves in ws.found every observation that could rank among the k
  // nearest: those within the candidate bound of the k-th nearest chord.
  // The search starts from a radius that must hold k observations: a recent
  // query's k-th chord plus the chord between the two, the least of them (a
  // triangle inequality). Every point that is offered is kept while it lies
  // within the bound of the k-th chord found so far; those beyond the final
  // bound are dropped at the end.
  void find_candidates(const UnitVector& q, R_xlen_t k, Workspace& ws) const {
    double squared_radius = std::numeric_limits<double>::infinity();
    for (int r = 0; r < ws.n_recent; ++r) {
      // the margin covers the rounding of every chord here, far inside it
      const double radius =
          (ws.recent_kth[r] + std::sqrt(squared_chord(q, ws.recent[r]))) * (1 + 1e-9) + 1e-12;
      squared_radius = std::min(squared_radius, radius * radius);
    }
    const bool seeded = ws.n_recent > 0;
    collect(q, k, squared_radius, ws);
    if (seeded && static_cast<R_xlen_t>(ws.nearest.size()) < k) {
      squared_radius = std::numeric_limits<double>::infinity();
      collect(q, k, squared_radius, ws);
    }
    const bool has_kth = static_cast<R_xlen_t>(ws.nearest.size()) == k;
    if (has_kth) {
      ws.recent[ws.next_recent] = q;
      ws.recent_kth[ws.next_recent] = std::sqrt(ws.nearest.front());
      ws.next_recent = (ws.next_recent + 1) % kRecentQueries;
      ws.n_recent = std::min(ws.n_recent + 1, kRecentQueries);
    }
    const double final_bound = has_kth ? squared_candidate_bound(ws.nearest.front())
                                       : std::numeric_limits<double>::infinity();
    std::size_t kept = 0;
    for (const auto& f : ws.found) {
      if (!(f.first > final_bound)) ws.found[kept++] = f;
    }
    ws.found.resize(kept);
  }

  void collect(const UnitVector& q, R_xlen_t k, double& squared_radius, Workspace& ws) const {
    ws.found.clear();
    ws.nearest.clear();
    tree_.within(q, squared_radius, [&](double d, int p) {
      ws.found.emplace_back(d, p);
      if (static_cast<R_xlen_t>(ws.nearest.size()) < k) {
        ws.nearest.push_back(d);
        std::push_heap(ws.nearest.begin(), ws.nearest.end());
      } else if (d < ws.nearest.front()) {
        std::pop_heap(ws.nearest.begin(), ws.nearest.end());
        ws.nearest.back() = d;
        std::push_heap(ws.nearest.begin(), ws.nearest.end());
      } else {
        return;
      }
      if (static_cast<R_xlen_t>(ws.nearest.size()) == k) {
        squared_radius = std::min(squared_radius, squared_candidate_bound(ws.nearest.front()));
      }
    });
  }

  std::vector<double> lon_, lat_, cos_lat_;
  UnitVectorTree tree_;
};

// The queries in an order that keeps neighbours on the sphere together: a
// counting sort by locality cell, so that each run of places covers a small
// patch of the sphere.
std::vector<R_xlen_t> locality_order(const double* lon, const double* lat, R_xlen_t n,
                                     int threads) {
  std::vector<std::uint32_t> cell(n);
  gavrel::parallel_for(n, R_xlen_t(1) << 16, threads,
                       [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                         poll.step(end - begin);
                         for (R_xlen_t i = begin; i < end; ++i) {
                           cell[i] = locality_cell(lon[i], lat[i]);
                         }
                       });
  std::vector<R_xlen_t> start(std::size_t(1) << (3 * kCellBits), 0);
  for (R_xlen_t i = 0; i < n; ++i) ++start[cell[i]];
  R_xlen_t place = 0;
  for (R_xlen_t& s : start) {
    const R_xlen_t count = s;
    s = place;
    place += count;
  }
  std::vector<R_xlen_t> order(n);
  for (R_xlen_t i = 0; i < n; ++i) order[start[cell[i]]++] = i;
  return order;
}

// Queries a thread takes at a time.
constexpr R_xlen_t kQueriesPerChunk = 256;

}  // namespace

SEXP neighbour_index_cpp(const Rcpp::NumericVector& lon, const Rcpp::NumericVector& lat) {
  if (lon.size() != lat.size()) {
    throw std::invalid_argument("the observations need as many latitudes as longitudes");
  }
  if (lon.size() > INT_MAX) throw std::length_error("at most 2147483647 observations");
  for (R_xlen_t i = 0; i < lon.size(); ++i) {
    if (!std::isfinite(lon[i]) || !std::isfinite(lat[i])) {
      throw std::invalid_argument("the observations' coordinates must be finite");
    }
  }
  gavrel::InterruptPoll poll;
  return Rcpp::XPtr<NeighbourIndex>(new NeighbourIndex(lon.begin(), lat.begin(), lon.size(), poll),
                                    true);
}

Rcpp::List nearest_neighbours_cpp(SEXP index, const Rcpp::NumericVector& at_lon,
                                  const Rcpp::NumericVector& at_lat, double k, double max_dist,
                                  double radius, int threads) {
  const Rcpp::XPtr<NeighbourIndex> tree(index);
  if (tree.get() == nullptr) throw std::invalid_argument("the neighbour index is no longer valid");
  if (at_lon.size() != at_lat.size()) {
    throw std::invalid_argument("the queries need as many latitudes as longitudes");
  }
  const R_xlen_t n_queries = at_lon.size();
  const R_xlen_t k_used = static_cast<R_xlen_t>(std::min(k, static_cast<double>(tree->size())));
  const double diameter = gavrel::exact::add(radius, radius);
  const double *lon = at_lon.begin(), *lat = at_lat.begin();

  const std::vector<R_xlen_t> order = locality_order(lon, lat, n_queries, threads);

  // The query at place p of that order is order[p]; it keeps its neighbours
  // from position first[p] of its chunk's vectors.
  const R_xlen_t n_chunks = (n_queries + kQueriesPerChunk - 1) / kQueriesPerChunk;
  std::vector<ChunkResult> chunks(n_chunks);
  std::vector<int> counts(n_queries);
  std::vector<R_xlen_t> first(n_queries);
  gavrel::ProgressBar bar(n_queries, "Finding neighbours");
  gavrel::parallel_for(
      n_queries, kQueriesPerChunk, threads,
      [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
        Workspace ws;
        ChunkResult& out = chunks[begin / kQueriesPerChunk];
        for (R_xlen_t place = begin; place < end; ++place) {
          poll.step(k_used + 1);
          const R_xlen_t i = order[place];
          first[place] = static_cast<R_xlen_t>(out.index.size());
          counts[i] = tree->nearest(lon[i], lat[i], k_used, max_dist, diameter, ws, out);
        }
      },
      [&](R_xlen_t done) { bar.show(done); });
  bar.finish();
  // Where each query's neighbours go in the result, in query order.
  std::vector<R_xlen_t> offset(n_queries);
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n_queries; ++i) {
    offset[i] = total;
    total += counts[i];
  }
  if (total > INT_MAX) {
    throw std::length_error("more than 2147483647 neighbours in all: query fewer points at a time");
  }
  Rcpp::IntegerVector count(counts.begin(), counts.end());
  Rcpp::IntegerVector found(Rcpp::no_init(total));
  Rcpp::NumericVector dist(Rcpp::no_init(total));
  int* found_out = found.begin();
  double* dist_out = dist.begin();
  gavrel::parallel_for(n_queries, kQueriesPerChunk, threads,
                       [&](R_xlen_t begin, R_xlen_t end, gavrel::InterruptPoll& poll) {
                         poll.step(end - begin);
                         const ChunkResult& c = chunks[begin / kQueriesPerChunk];
                         for (R_xlen_t place = begin; place < end; ++place) {
                           const R_xlen_t i = order[place];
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
