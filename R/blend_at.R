#' Blended estimates at query points
#'
#' The whole job in one call: for each query point, its nearest primary
#' (and secondary) observations on the sphere, and the blended
#' inverse-distance-weighted estimate of the two value components from them
#' (see [project_one()] for the formulas).
#'
#' The estimates equal, bit for bit, [project_batch()] applied to what
#' [find_neighbours()] returns for each set with the same arguments, at any
#' thread count and under any `future` plan.
#'
#' @section Several processes or machines:
#' When a `future` plan with more than one worker is set (for instance
#' `future::plan(future::multisession)`, `future::plan(future::cluster,
#' workers = hosts)`, or a scheduler through future.batchtools), `blend_at()`
#' splits the queries into chunks of `chunk_size` (by default four chunks
#' per worker) and maps them with [future.apply::future_lapply()]. Each
#' chunk carries the observation tables and its own queries only. Results
#' are bound in query order and are identical to the in-process call. A
#' chunk that fails ends the call with an error naming that chunk; no
#' partial result is returned. The package never sets a plan itself;
#' without future.apply installed, or under the sequential plan, everything
#' runs in this process. Inside a worker the thread count follows the cores
#' the worker was given, unless `threads` is given explicitly.
#'
#' @param at The query points: a data frame with the `coords` columns, a
#'   two-column numeric matrix (longitude, latitude), or an `sf` object of
#'   points in a geographic (longitude/latitude) coordinate system.
#' @param primary,secondary The observations: data frames with the `coords`
#'   columns and the two `values` columns, or `sf` point objects with the
#'   `values` columns. `secondary = NULL` uses the primary set alone.
#' @param k_a,k_b The number of nearest primary and secondary observations
#'   that each query uses.
#' @param max_dist_a,max_dist_b The largest distance, in the unit of
#'   `radius`, at which a primary or secondary observation is used.
#' @param power_a,power_b,blend_intercept,blend_slope,flat_secondary As in
#'   [project_one()].
#' @param epsilon Added to every powered distance before it is inverted. The
#'   default, 1e-300, is far below any powered distance that arises in
#'   practice, so it changes no other weight, yet it gives an observation at
#'   distance 0 a finite weight: a query placed exactly on an observation
#'   then returns that observation's values (to rounding, and blended with
#'   the secondary set's estimate when there is one) instead of `NaN`.
#' @param coords Names of the longitude and latitude columns.
#' @param values Names of the two value columns.
#' @param radius Radius of the sphere; distances are in its unit.
#' @param threads Number of threads in each process; see [gavrel_threads()].
#' @param chunk_size Queries per chunk when a `future` plan with several
#'   workers is set; `NULL` for four chunks per worker.
#' @return A data frame with one row per query, in input order: the two
#'   estimates, named after `values`, then `n_a` and `n_b`, the numbers of
#'   primary and secondary neighbours used.
#' @examples
#' # earthquakes off Fiji: a primary and a secondary network of stations
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)
#' primary <- obs[seq(1, nrow(obs), by = 2), ]
#' secondary <- obs[seq(2, nrow(obs), by = 2), ]
#' at <- data.frame(lon = c(180, 182, 170), lat = c(-20, -25, -15))
#' blend_at(at, primary, secondary, k_a = 8, k_b = 4, values = c("mag", "depth"),
#'          threads = 1)
#' @export
blend_at <- function(at, primary, secondary = NULL, k_a = 16, k_b = 16, max_dist_a = Inf,
                     max_dist_b = Inf, power_a = 2, power_b = power_a, blend_intercept = 0,
                     blend_slope = 1, flat_secondary = FALSE, epsilon = 1e-300,
                     coords = c("lon", "lat"), values = c("val1", "val2"), radius = 6371008.8,
                     threads = gavrel_threads(), chunk_size = NULL) {
  check_names(coords, "coords")
  check_names(values, "values")
  queries <- query_points(at, coords)
  a <- observations(primary, coords, values, "primary")
  b <- if (is.null(secondary)) NULL else observations(secondary, coords, values, "secondary")
  settings <- list(
    k_a = check_count(k_a, "k_a"), k_b = check_count(k_b, "k_b"),
    max_dist_a = check_max_dist(max_dist_a, "max_dist_a"),
    max_dist_b = check_max_dist(max_dist_b, "max_dist_b"),
    power_a = check_number(power_a, "power_a"), power_b = check_number(power_b, "power_b"),
    blend_intercept = check_number(blend_intercept, "blend_intercept"),
    blend_slope = check_number(blend_slope, "blend_slope"),
    flat_secondary = check_flag(flat_secondary, "flat_secondary"),
    epsilon = check_number(epsilon, "epsilon"), radius = check_radius(radius))
  # A worker takes the default that its own cores give, unless told.
  threads <- if (missing(threads)) NULL else check_threads(threads)
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size, "chunk_size")
  workers <- future_workers()
  estimates <- if (workers > 1L) {
    estimate_in_chunks(queries, a, b, settings, threads, chunk_size, workers)
  } else {
    estimate_points(queries, a, b, settings, if (is.null(threads)) gavrel_threads() else threads)
  }
  names(estimates)[1:2] <- values
  estimates
}

# The estimates of checked queries from checked observations, in this process.
estimate_points <- function(queries, a, b, settings, threads) {
  s <- settings
  near_a <- neighbours_of(a, queries, s$k_a, s$max_dist_a, s$radius, threads)
  n <- length(queries$lon)
  near_b <- if (is.null(b)) {
    list(start = integer(n), count = integer(n), index = integer(0), dist = numeric(0))
  } else {
    neighbours_of(b, queries, s$k_b, s$max_dist_b, s$radius, threads)
  }
  values_b <- if (is.null(b)) list(val1 = numeric(0), val2 = numeric(0)) else b
  e <- project_batch(near_a$dist, a$val1[near_a$index], a$val2[near_a$index], near_a$start,
                     near_a$count, near_b$dist, values_b$val1[near_b$index],
                     values_b$val2[near_b$index], near_b$start, near_b$count, s$power_a,
                     s$power_b, s$blend_intercept, s$blend_slope, is.null(b), s$flat_secondary,
                     s$epsilon, threads)
  data.frame(val1 = e[, 1], val2 = e[, 2], n_a = near_a$count, n_b = near_b$count)
}

check_names <- function(x, name) {
  if (!is.character(x) || length(x) != 2L || anyNA(x)) {
    abort_argument(sprintf("`%s` must name two columns.", name))
  }
}

is_sf <- function(x) inherits(x, c("sf", "sfc"))

# Longitudes and latitudes of an sf object of points in degrees.
sf_points <- function(x, name) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    abort_argument(sprintf("`%s` is an sf object: install the sf package to use it.", name))
  }
  longlat <- sf::st_is_longlat(x)
  if (is.na(longlat)) {
    abort_argument(sprintf("`%s` has no coordinate reference system: set one with sf::st_set_crs().",
                           name))
  }
  if (!longlat) {
    abort_argument(sprintf(paste(
      "`%s` has a projected coordinate system: transform it to longitude/latitude first,",
      "for instance with sf::st_transform(%s, 4326)."), name, name))
  }
  if (!all(as.character(sf::st_geometry_type(x)) == "POINT")) {
    abort_argument(sprintf("`%s` must hold POINT geometries.", name))
  }
  xy <- sf::st_coordinates(x)
  list(lon = unname(xy[, 1]), lat = unname(xy[, 2]))
}

column_of <- function(table, column, name) {
  if (!column %in% names(table)) {
    abort_argument(sprintf("`%s` has no column \"%s\".", name, column))
  }
  x <- table[[column]]
  check_numeric(x, sprintf("%s$%s", name, column))
  x
}

query_points <- function(at, coords) {
  if (is_sf(at)) {
    xy <- sf_points(at, "at")
    return(check_points(xy$lon, xy$lat, "at", "at"))
  }
  if (is.matrix(at)) {
    if (!is.numeric(at) || ncol(at) != 2L) {
      abort_argument("`at` must be a data frame, a two-column numeric matrix or an sf object.")
    }
    columns <- if (all(coords %in% colnames(at))) coords else 1:2
    labels <- sprintf("at[, %s]", if (is.character(columns)) dQuote(columns, FALSE) else columns)
    return(check_points(at[, columns[1]], at[, columns[2]], labels[1], labels[2]))
  }
  if (!is.data.frame(at)) {
    abort_argument("`at` must be a data frame, a two-column numeric matrix or an sf object.")
  }
  check_points(column_of(at, coords[1], "at"), column_of(at, coords[2], "at"),
               paste0("at$", coords[1]), paste0("at$", coords[2]))
}

observations <- function(table, coords, values, name) {
  if (is_sf(table)) {
    points <- sf_points(table, name)
    points <- check_points(points$lon, points$lat, name, name)
    table <- sf::st_drop_geometry(table)
  } else {
    if (!is.data.frame(table)) {
      abort_argument(sprintf("`%s` must be a data frame or an sf object.", name))
    }
    points <- check_points(column_of(table, coords[1], name), column_of(table, coords[2], name),
                           paste0(name, "$", coords[1]), paste0(name, "$", coords[2]))
  }
  c(points, list(val1 = as.double(column_of(table, values[1], name)),
                 val2 = as.double(column_of(table, values[2], name))))
}
