// The k nearest observations of each query point on the sphere.
//
// Great-circle distance grows with the straight-line distance between the
// points' 3-D unit vectors, so an R-tree over those vectors finds the
// nearest candidates. The tree's rounding is not the haversine's, though:
// the final ranking is decided by the haversine distance itself and then by
// index, over every candidate that rounding could place on either side of
// the k-th, so the sets and their order are those of ranking all
// observations by haversine().
#include <Rcpp.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "haversine.h"
#include "parallel_for.h"
#include "progress_bar.h"
#include "workers.h"

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
namespace hav = gavrel::haversine;

using UnitVector = bg::model::point<double, 3, bg::cs::cartesian>;
using Entry = std::pair<UnitVector, int>;
// Small nodes answer nearest queries fastest here.
using Tree = bgi::rtree<Entry, bgi::rstar<8>>;

UnitVector unit_vector(double lon, double lat) {
  const double phi = hav::radians(lat), lambda = hav::radians(lon);
  const double c = std::cos(phi);
  return UnitVector(c * std::cos(lambda), c * std::sin(lambda), std::sin(phi));
}

double squared_chord(const UnitVector& a, const UnitVector& b) {
  const double dx = bg::get<0>(a) - bg::get<0>(b);
  const double dy = bg::get<1>(a) - bg::get<1>(b);
  const double dz = bg::get<2>(a) - bg::get<2>(b);
  return dx * dx + dy * dy + dz * dz;
}

// The chord, on the unit sphere, within which a candidate could still rank
// at or before the one whose chord is `chord`: the unit vectors carry errors
// of a few 1e-16 and the haversine a few parts in 1e16, both far inside the
// margin, which lets in only true near-ties.
double candidate_bound(double chord) { return chord * (1 + 1e-12) + 1e-14; }

struct Candidate {
  double dist;
  int index;
  bool operator<(const Candidate& other) const {
    return dist < other.dist || (dist == other.dist && index < other.index);
  }
};

// What one thread reuses from query to query.
struct Workspace {
  std::vector<Entry> found;
  std::vector<double> chords;
  std::vector<Candidate> candidates;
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
// order walk the tree's nodes while they are still in cache. The order changes no result.
std::uint32_t locality_cell(double lon, double lat) {
  const UnitVector v = unit_vector(lon, lat);
  const auto cell = [](double x) {
    const double last = (1 << kCellBits) - 1;
    return static_cast<std::uint32_t>(std::min(std::max((x + 1) * 0.5, 0.0), 1.0) * last);
  };
  return spread_bits(cell(bg::get<0>(v))) << 2 | spread_bits(cell(bg::get<1>(v))) << 1 |
         spread_bits(cell(bg::get<2>(v)));
}

class NeighbourIndex {
 public:
  NeighbourIndex(const double* lon, const double* lat, R_xlen_t n)
      : lon_(lon, lon + n), lat_(lat, lat + n), cos_lat_(n) {
    std::vector<Entry> entries;
    entries.reserve(n);
    for (R_xlen_t i = 0; i < n; ++i) {
      cos_lat_[i] = hav::latitude_cosine(lat[i]);
      entries.emplace_back(unit_vector(lon[i], lat[i]), static_cast<int>(i));
    }
    // built in one go: a packed tree answers faster than one grown by inserts
    tree_ = Tree(entries.begin(), entries.end());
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
    for (const Entry& e : ws.found) {
      const int j = e.second;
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
  // nearest: more than k are fetched until the farthest fetched lies beyond
  // the k-th's candidate bound, or all are fetched.
  void find_candidates(const UnitVector& q, R_xlen_t k, Workspace& ws) const {
    const R_xlen_t n = size();
    R_xlen_t fetch = std::min(k + 1, n);
    for (;;) {
      ws.found.clear();
      tree_.query(bgi::nearest(q, static_cast<unsigned>(fetch)), std::back_inserter(ws.found));
      if (static_cast<R_xlen_t>(ws.found.size()) <= k) return;
      ws.chords.clear();
      for (const Entry& e : ws.found) ws.chords.push_back(squared_chord(q, e.first));
      const double farthest = *std::max_element(ws.chords.begin(), ws.chords.end());
      std::nth_element(ws.chords.begin(), ws.chords.begin() + (k - 1), ws.chords.end());
      const double bound = candidate_bound(std::sqrt(ws.chords[k - 1]));
      const double squared_bound = bound * bound;
      if (farthest > squared_bound || fetch == n) {
        ws.found.erase(std::remove_if(ws.found.begin(), ws.found.end(),
                                      [&](const Entry& e) {
                                        return squared_chord(q, e.first) > squared_bound;
                                      }),
                       ws.found.end());
        return;
      }
      fetch = std::min(2 * fetch, n);
    }
  }

  std::vector<double> lon_, lat_, cos_lat_;
  Tree tree_;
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
  return Rcpp::XPtr<NeighbourIndex>(new NeighbourIndex(lon.begin(), lat.begin(), lon.size()), true);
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
