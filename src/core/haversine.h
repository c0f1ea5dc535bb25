// The steps of the haversine distance, shared by every distance shape and by
// the neighbour ranking, so that each gives a pair the same bits.
#ifndef GAVREL_HAVERSINE_H
#define GAVREL_HAVERSINE_H

#include "exact_arith.h"

namespace gavrel {
namespace haversine {

// The double nearest to pi / 180.
constexpr double kDegreesToRadians = 0.017453292519943295;

inline double radians(double degrees) { return exact::mul(degrees, kDegreesToRadians); }

// An angle difference is formed in degrees and converted once.
inline double half_angle(double difference) { return exact::mul(radians(difference), 0.5); }

inline double latitude_cosine(double latitude) { return exact::cos(radians(latitude)); }

inline bool any_missing(double lon1, double lat1, double lon2, double lat2) {
  return exact::is_nan(lon1) || exact::is_nan(lat1) || exact::is_nan(lon2) || exact::is_nan(lat2);
}

// The latitude part of the haversine term, from the sine t of half the
// latitude difference.
inline double latitude_term(double t) { return exact::mul(t, t); }

// The haversine term from its parts: the product of the two latitude
// cosines, the sine s of half the longitude difference and the latitude
// part. Points that share a latitude or a longitude share parts, which can
// then be formed once. It is bounded above only, so rounding cannot push
// asin past 1 while an out-of-range latitude still shows as NaN.
inline double term_of_parts(double cos_product, double s, double lat_term) {
  const double a = exact::add(exact::mul(exact::mul(cos_product, s), s), lat_term);
  return exact::greater(a, 1.0) ? 1.0 : a;
}

// The haversine term of two present points, from the sines t and s of half
// their latitude and longitude differences and the cosines of their
// latitudes.
inline double term(double t, double s, double cos_lat1, double cos_lat2) {
  return term_of_parts(exact::mul(cos_lat1, cos_lat2), s, latitude_term(t));
}

inline double from_root_term(double root_term, double diameter) {
  return exact::mul(diameter, exact::asin(root_term));
}

// The distance of two present points whose latitude cosines are known.
inline double pair_distance(double lon1, double lat1, double cos_lat1, double lon2, double lat2,
                            double cos_lat2, double diameter) {
  const double t = exact::sin(half_angle(exact::sub(lat2, lat1)));
  const double s = exact::sin(half_angle(exact::sub(lon2, lon1)));
  return from_root_term(exact::sqrt(term(t, s, cos_lat1, cos_lat2)), diameter);
}

}  // namespace haversine
}  // namespace gavrel

#endif
