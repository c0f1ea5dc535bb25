// The observations a search finds within its radius: the list they are
// written to, the branch-free scan that writes them, and their sort by chord.
#ifndef GAVREL_SEARCH_FOUND_LIST_H
#define GAVREL_SEARCH_FOUND_LIST_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "unit_vector.h"

namespace gavrel {
namespace search {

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
inline void sort_by_chord(FoundList& found, double squared_radius, FoundList& sorted) {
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
void scan_points(const double* x, const double* y, const double* z, int count, const UnitVector& q,
                 double squared_radius, FoundList& found, PositionOf&& position_of) {
  Found* out = found.make_room(count);
  for (int j = 0; j < count; ++j) {
    const double dx = q[0] - x[j], dy = q[1] - y[j], dz = q[2] - z[j];
    const double d = dx * dx + dy * dy + dz * dz;
    *out = {d, position_of(j)};
    out += !(d > squared_radius);
  }
  found.set_end(out);
}

}  // namespace search
}  // namespace gavrel

#endif
