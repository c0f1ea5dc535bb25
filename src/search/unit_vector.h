// The geometry of the search: points as 3-D unit vectors, whose chord grows
// with their great-circle distance, and the margins that cover the
// chords' rounding.
#ifndef GAVREL_SEARCH_UNIT_VECTOR_H
#define GAVREL_SEARCH_UNIT_VECTOR_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "../core/exact_arith.h"
#include "../core/haversine.h"

namespace gavrel {
namespace search {

namespace hav = gavrel::haversine;

using UnitVector = std::array<double, 3>;

// The parts of a unit vector that points of one longitude share: the cosine
// and sine of its angle. The math library is called one value at a time,
// as everywhere, so that points on a grid, whose parts are formed once per
// row and column, get the very unit vectors of the same points taken alone.
struct LongitudeParts {
  double cos, sin;
};

inline LongitudeParts longitude_parts(double lon) {
  const double lambda = hav::radians(lon);
  return {exact::cos(lambda), exact::sin(lambda)};
}

inline double latitude_sine(double lat) { return exact::sin(hav::radians(lat)); }

inline UnitVector unit_vector(const LongitudeParts& lon, double cos_lat, double sin_lat) {
  return {cos_lat * lon.cos, cos_lat * lon.sin, sin_lat};
}

// The unit vector of a point, from the cosine of its latitude that its
// haversine distances take too.
inline UnitVector unit_vector(double lon, double lat, double cos_lat) {
  return unit_vector(longitude_parts(lon), cos_lat, latitude_sine(lat));
}

inline double squared_chord(const UnitVector& a, const UnitVector& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The chord, on the unit sphere, within which a candidate could still rank
// at or before the one whose chord is `chord`: the unit vectors carry errors
// of a few 1e-16 and the haversine a few parts in 1e16, both far inside the
// margin, which lets in only true near-ties. `slack` widens it for far
// longitudes (see chord_slack()).
inline double candidate_bound(double chord, double slack) {
  return chord * (1 + 1e-12) + 1e-14 + slack;
}

inline double squared_candidate_bound(double squared_chord, double slack) {
  const double bound = candidate_bound(std::sqrt(squared_chord), slack);
  return bound * bound;
}

// An angle in radians and the haversine's difference of two longitudes each
// round by up to a unit in the last place of the longitudes, which puts a
// chord at most 10 such units in radians off the distance that ranks, and a
// rival twice that: within the margin above for longitudes up to 180 from 0.
constexpr double kLongitudeWithinMargin = 180;
// 2^-47: 32 units in the last place of 1, more than those 20
constexpr double kRoundingOfFarLongitudes = 1.0 / 140737488355328.0;

// The largest absolute longitude of n points.
inline double largest_longitude(const double* lon, std::ptrdiff_t n) {
  double largest = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(lon[i]));
  return largest;
}

// How much more than the margin a candidate's chord may lie beyond the k-th
// where the points' longitudes reach `largest` away from 0. A slack of 2,
// the longest chord, makes every observation a candidate, as it must be
// where the longitudes are so far out that their angles are lost.
inline double chord_slack(double largest) {
  if (largest <= kLongitudeWithinMargin) return 0;
  return std::min(2.0, largest * hav::kDegreesToRadians * kRoundingOfFarLongitudes);
}

// A squared chord that no two unit vectors reach: theirs is at most 4, and
// its rounding far less than 1 above.
constexpr double kBeyondEverySquaredChord = 5;

// A chord radius widened to cover the rounding of every chord compared with
// it, far inside the margin.
inline double widened(double chord) { return chord * (1 + 1e-9) + 1e-12; }

// No chord radius bounds the search: every point may be a candidate.
constexpr double kNoChordBound = 3;

// A distance limit's central half-angle beyond which it bounds no search:
// near the antipode the arcsine's slope would swamp the margins, and a
// radius that wide holds most of the sphere anyway.
constexpr double kLargestBoundedHalfAngle = 1.5;

// The chord radius that holds every point whose haversine distance on a
// sphere of `diameter` is at most max_dist, with the candidate margin and
// its slack, widened as a search's radius is: the distance is diameter
// times the arcsine of half the chord. kNoChordBound where no finite
// limit bounds it.
inline double chord_within(double max_dist, double diameter, double slack) {
  if (!exact::is_finite(max_dist) || !exact::is_finite(diameter) || !(diameter > 0) ||
      max_dist < 0) {
    return kNoChordBound;
  }
  const double half_angle = max_dist / diameter;
  if (!(half_angle <= kLargestBoundedHalfAngle)) return kNoChordBound;
  return std::min(kNoChordBound, widened(candidate_bound(2 * exact::sin(half_angle), slack)));
}

}  // namespace search
}  // namespace gavrel

#endif
