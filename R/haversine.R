#' Great-circle distance by the haversine formula
#'
#' `haversine()` gives the distance between pairs of points on a sphere,
#' element by element. Shorter coordinate vectors are recycled against the
#' longest one (element `i` uses index `i` modulo each vector's length),
#' silently even when a length does not divide the longest.
#' `haversine_matrix()` gives every point of one set against every point of
#' another, and `haversine_seq()` the steps along a track of consecutive
#' points. Every shape gives a pair of points exactly the bits that
#' `haversine()` gives it.
#'
#' The formula is evaluated in a fixed order of IEEE double operations, so
#' results are the same bit for bit under any compiler or optimisation flags
#' and at any thread count (up to the last-bit rounding of the C library's
#' `sin`, `cos` and `asin`). The haversine term is bounded above by 1, so
#' nearly antipodal points give exactly `pi * radius`. Coordinates are not
#' checked or wrapped: longitudes outside \[-180, 180\] are used as they are,
#' and a latitude beyond a pole can give `NaN`.
#'
#' @param lon1,lat1 Longitudes and latitudes of the first points, in degrees.
#' @param lon2,lat2 Longitudes and latitudes of the second points, in degrees.
#' @param radius Radius of the sphere, a single number. Distances come out in
#'   its unit. The default, 6371008.8, is the mean Earth radius in metres.
#' @param threads Number of threads; see [gavrel_threads()].
#' @return `haversine()`: a numeric vector without attributes, as long as the
#'   longest coordinate vector, or of length 0 if any coordinate vector is
#'   empty. An element is `NA` when any of its four coordinates is `NA` or
#'   `NaN`, and `NaN` when one is infinite. Integer coordinates are
#'   converted to double. Coordinates that are not numeric, and a `radius`
#'   that is not a single positive finite number (`NA`, negative or zero),
#'   are an error of class `"gavrel_argument_error"`, in every shape, as in
#'   [find_neighbours()].
#' @examples
#' # Lisbon to Oslo, Nairobi and Lima, in kilometres
#' haversine(-9.14, 38.72, c(10.75, 36.82, -77.04), c(59.91, -1.29, -12.05),
#'           radius = 6371.0088, threads = 1)
#' # antipodes on the unit sphere
#' haversine(0, 0, 180, 0, radius = 1, threads = 1)
#' @export
haversine <- function(lon1, lat1, lon2, lat2, radius = 6371008.8, threads = gavrel_threads()) {
  # one test for the usual call, which may be a short one
  if (!(is.numeric(lon1) && is.numeric(lat1) && is.numeric(lon2) && is.numeric(lat2))) {
    for (arg in c("lon1", "lat1", "lon2", "lat2")) check_numeric(get(arg), arg)
  }
  check_radius(radius)
  .Call(`_gavrel_haversine_parallel_cpp`, lon1, lat1, lon2, lat2, radius, check_threads(threads))
}

#' @rdname haversine
#' @param max_cells The largest matrix, in cells, that `haversine_matrix()`
#'   builds; a larger one is refused before anything is allocated.
#' @return `haversine_matrix()`: a `length(lon1)` x `length(lon2)` numeric
#'   matrix whose element `[i, j]` is `haversine(lon1[i], lat1[i], lon2[j],
#'   lat2[j])`. Without a second set it is the first set against itself:
#'   symmetric, with zeros on the diagonal. Each set's longitudes and
#'   latitudes must have equal lengths: there is no recycling in this shape.
#' @examples
#' cities <- data.frame(lon = c(-9.14, 10.75, 36.82, -77.04),
#'                      lat = c(38.72, 59.91, -1.29, -12.05))
#' round(haversine_matrix(cities$lon, cities$lat, radius = 6371.0088, threads = 1))
#' @export
haversine_matrix <- function(lon1, lat1, lon2 = lon1, lat2 = lat1, radius = 6371008.8,
                             max_cells = 1e8, threads = gavrel_threads()) {
  if (missing(lat1)) coordinates_apart("lat1", "haversine_matrix(x[, 1], x[, 2])")
  for (arg in c("lon1", "lat1", "lon2", "lat2")) check_numeric(get(arg), arg)
  check_same_length(lon1, lat1, "lon1", "lat1")
  check_same_length(lon2, lat2, "lon2", "lat2")
  check_radius(radius)
  check_number(max_cells, "max_cells")
  cells <- as.numeric(length(lon1)) * length(lon2)
  if (cells > max_cells) {
    abort_argument(sprintf(paste(
      "A %d x %d distance matrix has %.0f cells, more than `max_cells` (%.0f).",
      "Raise `max_cells` if that much memory (%.1f GB) is meant, or use find_neighbours()",
      "for the nearest points alone."), length(lon1), length(lon2), cells, max_cells,
      cells * 8 / 1e9))
  }
  .Call(`_gavrel_haversine_matrix_cpp`, lon1, lat1, lon2, lat2, radius, check_threads(threads))
}

#' @rdname haversine
#' @param lon,lat Longitudes and latitudes of the points of a track, in order.
#' @param pad For `haversine_seq()`, whether to give one value per point,
#'   with `NA` for the first.
#' @return `haversine_seq()`: the `n - 1` distances between consecutive
#'   points, each equal to `haversine()` of that pair, or, with `pad = TRUE`,
#'   `n` values with a leading `NA`. Fewer than two points give an empty
#'   vector (a single `NA` for one point with `pad = TRUE`).
#' @examples
#' # a track, with its steps and its length
#' track <- data.frame(lon = c(0, 0.5, 1, 1.5), lat = c(50, 50.2, 50.1, 50.4))
#' steps <- haversine_seq(track$lon, track$lat, threads = 1)
#' steps
#' sum(steps)
#' haversine_seq(track$lon, track$lat, pad = TRUE, threads = 1)
#' @export
haversine_seq <- function(lon, lat, radius = 6371008.8, pad = FALSE, threads = gavrel_threads()) {
  if (missing(lat)) coordinates_apart("lat", "haversine_seq(x[, 1], x[, 2])")
  check_numeric(lon, "lon")
  check_numeric(lat, "lat")
  check_same_length(lon, lat, "lon", "lat")
  check_radius(radius)
  check_flag(pad, "pad")
  .Call(`_gavrel_haversine_seq_cpp`, lon, lat, radius, pad, check_threads(threads))
}

# Points given as one matrix or table, as other distance functions take
# them, leave the latitudes missing: the way to give them is told.
coordinates_apart <- function(lat, usage) {
  abort_argument(sprintf(paste("`%s` is missing: give longitudes and latitudes as two vectors,",
                               "as in %s for a matrix or table `x` of the two."), lat, usage))
}
