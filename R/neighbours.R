#' The nearest observations of each query point on the sphere
#'
#' For every query point (`at_lon[i]`, `at_lat[i]`), its `k` nearest
#' observations among (`lon`, `lat`) by great-circle distance, keeping only
#' those within `max_dist`. The result is the packed form that
#' [project_batch()] takes.
#'
#' Within a query the neighbours come in increasing distance, equal
#' distances by increasing index: the same sets, in the same order, as
#' ranking every observation by [haversine()] distance and then by index,
#' and every `dist` is exactly `haversine(at_lon[i], at_lat[i], lon[j],
#' lat[j], radius)`. The search runs on a k-d tree of the points' 3-D unit
#' vectors. Each query's search starts from a radius guessed from the
#' queries searched just before it (queries are taken in an order that
#' keeps neighbours on the sphere together) and widens until it holds `k`
#' points or reaches `max_dist`, whichever comes first: with `k = Inf` and
#' a finite `max_dist` it is a radius search, whose cost follows the
#' points it finds. Near-ties at the k-th place are ranked by the
#' haversine distances themselves, so rounding in the tree never decides
#' which of two nearly equidistant points is kept.
#'
#' Long searches show a progress bar, under cli's rules for when one
#' appears.
#'
#' @param lon,lat Longitudes and latitudes of the observations, in degrees:
#'   numeric, finite, latitudes within \[-90, 90\].
#' @param at_lon,at_lat Longitudes and latitudes of the query points.
#' @param k The number of neighbours to find for each query, a whole number
#'   of at least 1, or `Inf` for every observation within `max_dist`. A
#'   query gets fewer when fewer observations lie within `max_dist`, or when
#'   there are fewer than `k` observations.
#' @param max_dist The largest distance at which an observation is kept, in
#'   the unit of `radius`; `Inf` for no limit.
#' @param radius Radius of the sphere, in the unit of the distances.
#' @param threads Number of threads; see [gavrel_threads()].
#' @return A list of four vectors: `start` (integer, for each query the
#'   zero-based position of its first neighbour), `count` (integer, for each
#'   query the number of its neighbours), `index` (integer, the 1-based row
#'   of each neighbour among the observations) and `dist` (double, its
#'   distance from the query).
#' @seealso [blend_at()] to estimate at the query points in one call.
#' @examples
#' obs <- datasets::quakes
#' near <- find_neighbours(obs$long, obs$lat, at_lon = c(180, 170), at_lat = c(-20, -25),
#'                         k = 3, radius = 6371.0088, threads = 1)
#' str(near)
#' # the first query's neighbours, nearest first, with their distances in km
#' cbind(obs[near$index[1:3], c("long", "lat", "mag")], km = near$dist[1:3])
#' @export
find_neighbours <- function(lon, lat, at_lon, at_lat, k, max_dist = Inf, radius = 6371008.8,
                            threads = gavrel_threads()) {
  obs <- check_points(lon, lat, "lon", "lat")
  at <- with_shared_grid(check_points(at_lon, at_lat, "at_lon", "at_lat"))
  neighbours_of(obs, at, check_neighbour_count(k, "k", "max_dist"), check_max_dist(max_dist, "max_dist"),
                check_radius(radius), check_threads(threads))
}

# The search on checked points. Long searches show cli's progress bar.
neighbours_of <- function(obs, at, k, max_dist, radius, threads) {
  index <- neighbour_index(obs)
  # the compiled search refuses a result too long to index by a condition of
  # its own: before the search without a distance limit, after it with one
  found <- tryCatch(
    .Call(`_gavrel_nearest_neighbours_cpp`, index, at$lon, at$lat, at$grid, k, max_dist, radius,
          threads),
    `gavrel::TooManyNeighbours` = function(e) too_many_neighbours()
  )
  ends <- cumsum(found$count)
  list(start = ends - found$count, count = found$count, index = found$index, dist = found$dist)
}

# The compiled index of a set of checked points.
neighbour_index <- function(set) .Call(`_gavrel_neighbour_index_cpp`, set$lon, set$lat)

too_many_neighbours <- function() {
  abort_argument(paste("More than 2147483647 neighbours in all:",
                       "query fewer points, or fewer neighbours, at a time."))
}
