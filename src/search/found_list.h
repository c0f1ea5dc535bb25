// The observations a search finds within its radius: the list they are
// written to, the branch-free scan that writes them, and their sort by chord.
#ifndef GAVREL_SEARCH_FOUND_LIST_H
#define GAVREL_SEARCH_FOUND_LIST_H

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "../core/exact_arith.h"
#include "unit_vector.h"

namespace gavrel {
namespace search {

// An observation within a search's radius.
struct Found {
  double squared_chord;
  int position;
};

// A ranked observation: its distance and its index (or row).
struct Candidate {
  double dist;
  int index;
  bool operator<(const Candidate& other) const {
    return dist < other.dist || (dist == other.dist && index < other.index);
  }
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

// An order of a search's list is a strict weak order over its elements but
// those whose key is NaN (a distance on a sphere whose diameter overflows),
// which compare with nothing: unordered() picks them out.
struct ByChord {
  bool operator()(const Found& a, const Found& b) const {
    return a.squared_chord < b.squared_chord;
  }
  static bool unordered(const Found& f) { return exact::is_nan(f.squared_chord); }
};

// A ranked list's own operator<: by distance, then by index (or row).
struct ByDistance {
  template <typename T>
  bool operator()(const T& a, const T& b) const {
    return a < b;
  }
  template <typename T>
  static bool unordered(const T& x) {
    return exact::is_nan(x.dist);
  }
};

// A range's first kShortRange elements are inserted without counting their
// moves, which would cost more than the moves of so few.
constexpr std::ptrdiff_t kShortRange = 64;
// Moves per element beyond which a longer range is taken to be far from its
// order: many ties that their second key orders, or a cluster in one bucket.
constexpr std::ptrdiff_t kMovesPerElement = 8;

// Sorts [first, last) by `order` as an insertion sort leaves it: every
// element keeps its place that compares with nothing (which the insertion
// never moves past), and the runs between them are sorted apart.
template <typename T, typename Order>
void sort_runs(T* first, T* last, Order order) {
  for (T* run = first;; ++run) {
    T* const end = std::find_if(run, last, [](const T& x) { return Order::unordered(x); });
    std::sort(run, end, order);
    if (end == last) return;
    run = end;
  }
}

// Moves *next back into its place in the sorted [first, next); returns by
// how many places.
template <typename T, typename Order>
std::ptrdiff_t insert_in_order(T* first, T* next, Order order) {
  const T x = *next;
  T* at = next;
  for (; at > first && order(x, at[-1]); --at) *at = at[-1];
  *at = x;
  return next - at;
}

// Sorts [first, last) by `order`. The lists of a search are mostly short and
// nearly in order, where an insertion sort makes few moves and few
// mispredicted branches; a long range whose moves pile up (their cost grows
// with the square of its length) goes to std::sort, whose cost grows as
// n log n, and which gives the same order wherever `order` is total.
template <typename T, typename Order>
void sort_nearly_ordered(T* first, T* last, Order order) {
  const std::ptrdiff_t n = last - first;
  // an empty list may have no storage at all, whose null start takes no step
  if (n < 2) return;
  T* const short_end = first + std::min(n, kShortRange);
  T* next = first + 1;
  for (; next < short_end; ++next) insert_in_order(first, next, order);
  std::ptrdiff_t moves_left = kMovesPerElement * n;
  for (; next < last; ++next) {
    moves_left -= insert_in_order(first, next, order);
    if (moves_left < 0) {
      sort_runs(first, last, order);
      return;
    }
  }
}

// Buckets of squared chord a search's finds are first spread over. Points
// spread evenly over a disc have squared distances spread evenly, so
// buckets of equal width in the squared chord hold about as many each.
constexpr int kChordBuckets = 64;
// A list longer than kLongList (every observation of a tight cluster, or of
// a search for all of them) is spread over kLongListBuckets between 0 and
// its own largest chord, so that its sort stays about linear in its length.
constexpr std::size_t kLongList = 1024;
constexpr int kLongListBuckets = 4096;

// Spreads `found` over `Buckets` buckets of squared chord, `scale` to a
// bucket, into `sorted`, by a counting pass, and sorts them there: the
// sort mostly orders points within a bucket.
template <int Buckets>
void sort_in_buckets(FoundList& found, double scale, FoundList& sorted) {
  const std::size_t n = found.size();
  // clamped before the conversion, which a NaN or a chord beyond the top
  // bucket would otherwise take outside the buckets
  const auto bucket = [scale](const Found& f) {
    return static_cast<int>(std::min(double(Buckets - 1), f.squared_chord * scale));
  };
  int start[Buckets + 1] = {0};
  for (const Found& f : found) ++start[bucket(f) + 1];
  for (int b = 1; b < Buckets; ++b) start[b] += start[b - 1];
  sorted.clear();
  Found* out = sorted.make_room(n);
  for (const Found& f : found) out[start[bucket(f)]++] = f;
  sorted.set_end(out + n);
  sort_nearly_ordered(sorted.begin(), sorted.end(), ByChord());
}

// A list of at most kShortRange, which its insertion sort orders alone,
// is spread over kShortListBuckets: the counting pass keeps the order of
// points of equal chord and the insertion never swaps them, so any number
// of buckets leaves the same list, and fewer cost less to count.
constexpr int kShortListBuckets = 16;

// A list of at most kInsertedList is insertion-sorted as it is, which
// leaves it as the buckets and their insertion sort would: both keep points
// of equal chord in the list's order.
constexpr int kInsertedList = 24;

// Sorts `found`, all within `squared_radius`, by chord into `sorted`.
// Points of equal chord may come in any order.
inline void sort_by_chord(FoundList& found, double squared_radius, FoundList& sorted) {
  if (found.size() <= static_cast<std::size_t>(kInsertedList)) {
    sort_nearly_ordered(found.begin(), found.end(), ByChord());
    std::swap(found, sorted);
    return;
  }
  if (found.size() <= static_cast<std::size_t>(kShortRange)) {
    sort_in_buckets<kShortListBuckets>(found, kShortListBuckets / squared_radius, sorted);
    return;
  }
  if (found.size() <= kLongList) {
    sort_in_buckets<kChordBuckets>(found, kChordBuckets / squared_radius, sorted);
    return;
  }
  double top = 0;
  for (const Found& f : found) top = std::max(top, f.squared_chord);
  sort_in_buckets<kLongListBuckets>(found, kLongListBuckets / top, sorted);
}

// Appends (squared chord, position_of(j)) to `found` for each of the `count`
// unit vectors (x[j], y[j], z[j]) within the radius of q: every point is
// written, and kept by moving on past it, so that there is no branch.
template <typename PositionOf>
void scan_points(const double* x, const double* y, const double* z, int count, const UnitVector& q,
                 double squared_radius, FoundList& found, PositionOf&& position_of) {
  Found* out = found.make_room(count);
  // copied, for the list's writes could otherwise alias q and reload it
  const double qx = q[0], qy = q[1], qz = q[2];
  for (int j = 0; j < count; ++j) {
    const double dx = qx - x[j], dy = qy - y[j], dz = qz - z[j];
    const double d = dx * dx + dy * dy + dz * dz;
    *out = {d, position_of(j)};
    out += !(d > squared_radius);
  }
  found.set_end(out);
}

}  // namespace search
}  // namespace gavrel

#endif
