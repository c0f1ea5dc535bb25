// The building of the k-d tree: median splits down to small leaves.
#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "interrupt_poll.h"
#include "search/tree.h"

namespace gavrel {
namespace search {

// Turns longitudes and latitudes into unit vectors and sorts them into a k-d tree by recursive
// splitting in place. The constructor boxes all points, build() asks split() for a cut and
// recurses into the two halves, and box_of() measures the leaves, whose boxes are merged on the
// way back up. The observations are copied out only after building, in the order the splits left,
// so a node's begin and end index obs_ directly.
UnitVectorTree::UnitVectorTree(const double* lon, const double* lat, R_xlen_t n,
                               gavrel::InterruptPoll& poll) {
  std::vector<double> cos_lat(n);
  std::vector<Point> points(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    cos_lat[i] = hav::latitude_cosine(lat[i]);
    points[i] = {unit_vector(lon[i], lat[i], cos_lat[i]), static_cast<int>(i)};
  }
  poll.step(n);
  if (n > 0) {
    // Sized for full leaves. Uneven splits can leave smaller ones, so the vectors may still grow
    // during the build.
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
    // lon, lat and cos_lat are still in input order, so they are read through the point's original
    // row.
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

// The range must not be empty, as its first point starts the box.
UnitVectorTree::Box UnitVectorTree::box_of(const std::vector<Point>& points, int begin, int end) {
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
int UnitVectorTree::build(std::vector<Point>& points, int begin, int end, const Box& bounds,
                          int parent, gavrel::InterruptPoll& poll) {
  poll.step(end - begin);
  const int id = static_cast<int>(nodes_.size());
  nodes_.push_back(Node{});
  // The cell is the region the cuts leave to this node, which can be wider than the box of its
  // points.
  cells_.push_back(bounds);
  parents_.push_back(parent);
  // Filled in a local and stored by id at the end, since the recursive calls can reallocate
  // nodes_.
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
  // Both cells include the cutting plane, because points equal to the cut value can fall on either
  // side.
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

// Tries a cheap pivot first, the median of 15 evenly spaced points, and falls back to an exact
// median if the parts are lopsided.
UnitVectorTree::Split UnitVectorTree::split(std::vector<Point>& points, int begin, int end,
                                            int axis) {
  const int count = end - begin;
  constexpr int kSample = 15;
  std::array<double, kSample> sample;
  for (int s = 0; s < kSample; ++s) {
    // 64 bits keep s * count from overflowing. With count 150 the places are 0, 10, up to 140.
    sample[s] = points[begin + static_cast<int>(std::int64_t(s) * count / kSample)].v[axis];
  }
  std::nth_element(sample.begin(), sample.begin() + kSample / 2, sample.end());
  const double pivot = sample[kSample / 2];
  Point* const first = points.data() + begin;
  const Point* const parted = std::partition(
      first, first + count, [axis, pivot](const Point& p) { return p.v[axis] < pivot; });
  const int below = static_cast<int>(parted - first);
  // Of 100 points, each side needs at least 33. Many equal values can fail this: if the pivot is
  // the smallest value, nothing lies below it.
  if (below >= count / 3 && count - below >= count / 3) return {begin + below, pivot};
  const int middle = begin + count / 2;
  // Halves by position, so even points all equal on the axis are divided.
  std::nth_element(first, points.data() + middle, first + count,
                   [axis](const Point& i, const Point& j) { return i.v[axis] < j.v[axis]; });
  return {middle, points[middle].v[axis]};
}

}  // namespace search
}  // namespace gavrel
