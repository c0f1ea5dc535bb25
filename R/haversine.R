#' Great-circle distance by the haversine formula
#'
#' Distance between pairs of points on a sphere, element by element.
#' Shorter coordinate vectors are recycled against the longest one (element
#' `i` uses index `i` modulo each vector's length), silently even when a
#' length does not divide the longest.
#'
#' The formula is evaluated in a fixed order of IEEE double operations, so
#' results are the same bit for bit under any compiler or optimisation flags
#' (up to the last-bit rounding of the C library's `sin`, `cos` and `asin`).
#' The haversine term is bounded above by 1, so nearly antipodal points give
#' exactly `pi * radius`. Coordinates are not checked or wrapped: longitudes
#' outside \[-180, 180\] are used as they are, and a latitude beyond a pole
#' can give `NaN`.
#'
#' @param lon1,lat1 Longitudes and latitudes of the first points, in degrees.
#' @param lon2,lat2 Longitudes and latitudes of the second points, in degrees.
#' @param radius Radius of the sphere, a single number. Distances come out in
#'   its unit. The default, 6371008.8, is the mean Earth radius in metres.
#' @return A numeric vector without attributes, as long as the longest
#'   coordinate vector, or of length 0 if any coordinate vector is empty.
#'   An element is `NA` when any of its four coordinates is `NA` or `NaN`,
#'   and `NaN` when one is infinite. Integer and logical coordinates are
#'   converted to double; other types are an error of class
#'   `"Rcpp::not_compatible"`, as is a `radius` whose length is not 1.
#' @examples
#' # Lisbon to Oslo, Nairobi and Lima, in kilometres
#' haversine(-9.14, 38.72, c(10.75, 36.82, -77.04), c(59.91, -1.29, -12.05),
#'           radius = 6371.0088)
#' # antipodes on the unit sphere
#' haversine(0, 0, 180, 0, radius = 1)
#' @export
haversine <- function(lon1, lat1, lon2, lat2, radius = 6371008.8) {
  .Call(`_gavrel_haversine_cpp`, lon1, lat1, lon2, lat2, radius)
}
