// A k-d tree over the observations' unit vectors, and the observations in
// its order.
#ifndef GAVREL_SEARCH_TREE_H
#define GAVREL_SEARCH_TREE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "found_list.h"
#include "unit_vector.h"

namespace gavrel {

// The tree's building polls R between its steps; its search does not.
class InterruptPoll;

namespace search {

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
  UnitVectorTree(const double* lon, const double* lat, std::ptrdiff_t n,
                 gavrel::InterruptPoll& poll);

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

  static Box box_of(const std::vector<Point>& points, int begin, int end);

  // Splits points begin .. end - 1 at their median along the axis of the
  // largest extent of `bounds`, a box that holds them, in place, down to
  // leaves of kLeafSize points. Each node's own box is its leaf's points' box
  // or the union of its children's, so that none is computed twice.
  int build(std::vector<Point>& points, int begin, int end, const Box& bounds, int parent,
            gavrel::InterruptPoll& poll);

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
  static Split split(std::vector<Point>& points, int begin, int end, int axis);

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

}  // namespace search
}  // namespace gavrel

#endif
