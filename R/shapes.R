# The shapes users keep their data in, turned into longitude/latitude tables
# for the search: sf points in any coordinate system, tables and matrices of
# points, the grid that queries' coordinates share, and tables with missing
# readings. Rasters as query sets are in raster_queries.R, `by` groups in
# observation_groups.R, places that rows repeat in places.R; results.R
# turns the estimates back into the class of `at`.

is_sf <- function(x) inherits(x, c("sf", "sfc"))

is_spat_raster <- function(x) inherits(x, "SpatRaster")

is_stars <- function(x) inherits(x, "stars")

need_package <- function(package, name, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    abort_argument(sprintf("`%s` is %s: install the %s package to use it.", name, what, package))
  }
}

no_crs <- function(name, setter) {
  abort_argument(sprintf("`%s` has no coordinate reference system: set one with %s.", name,
                         setter))
}

# Longitudes and latitudes of an sf object of points, on WGS 84 whatever the
# object's own coordinate system: NA for an empty point, NaN for one that
# PROJ cannot transform.
sf_points <- function(x, name) {
  need_package("sf", name, "an sf object")
  crs <- sf::st_crs(x)
  if (is.na(crs)) no_crs(name, "sf::st_set_crs()")
  if (!all(as.character(sf::st_geometry_type(x)) == "POINT")) {
    abort_argument(sprintf("`%s` must hold POINT geometries.", name))
  }
  if (crs != sf::st_crs(4326)) {
    check_transformable(crs, "sf", name, "sf::st_set_crs()")
    x <- sf::st_transform(x, 4326)
  }
  geometry <- sf::st_geometry(x)
  # st_coordinates() leaves empty points out in some versions of sf
  empty <- sf::st_is_empty(geometry)
  lon <- lat <- rep(NA_real_, length(geometry))
  if (any(!empty)) {
    xy <- sf::st_coordinates(geometry[!empty])
    lon[!empty] <- xy[, 1]
    lat[!empty] <- xy[, 2]
  }
  list(lon = lon, lat = lat)
}

# The queries among `points` that have a place on the globe, and `present`
# (which of the cells or rows of `at` they come from) narrowed to them.
located_queries <- function(points, present = rep(TRUE, length(points$lon))) {
  located <- if (is.null(points$grid)) located_points(points$lon, points$lat) else
    located_on_grid(points$grid)
  if (all(located)) return(list(lon = points$lon, lat = points$lat, grid = points$grid,
                                present = present, unlocated = 0L))
  present[present] <- located
  list(lon = points$lon[located], lat = points$lat[located],
       grid = grid_rows(points$grid, located), present = present, unlocated = sum(!located))
}

located_points <- function(lon, lat) is.finite(lon) & is.finite(lat) & abs(lat) <= 90

# Which queries of a grid have a place: TRUE for all when every row and
# column has one, as a lonlat raster's do unless it reaches past a pole.
located_on_grid <- function(grid) {
  lon <- is.finite(grid[[1]])
  lat <- located_points(0, grid[[2]])
  if (all(lon) && all(lat)) return(TRUE)
  lon[grid[[3]]] & lat[grid[[4]]]
}

# The coordinates that queries share, as the compiled search takes them: a
# grid's distinct longitudes and latitudes, and each query's one-based ids
# into them. Queries of one row or column then share terms of their
# distances, formed once. NULL where they share nothing.
query_grid <- function(lons, lats, lon_id, lat_id) list(lons, lats, lon_id, lat_id)

grid_rows <- function(grid, rows) {
  if (is.null(grid)) return(NULL)
  query_grid(grid[[1]], grid[[2]], grid[[3]][rows], grid[[4]][rows])
}

# A grid read off the queries' coordinates, as in an expand.grid() table or
# a lonlat stars object, where the rows and the columns are each shared by
# at least kQueriesPerGridLine queries on average and the queries fill at
# least 1 / kGridCellsPerQuery of the grid; NULL otherwise. Shared terms
# pay only then: queries that merely share one axis (a few latitudes, each
# longitude its own) would form a term per query and observation on the
# other, and keep them all. The distinct values are sorted, so that ids
# close together are places close together. Scattered points show it in
# their first thousand, at little cost.
kQueriesPerGridLine <- 4
kGridCellsPerQuery <- 4
shared_grid <- function(lon, lat) {
  n <- length(lon)
  if (n < kQueriesPerGridLine) return(NULL)
  first <- seq_len(min(n, 1000L))
  scattered <- function(x) length(unique(x[first])) > 0.9 * length(first)
  if (scattered(lon) && scattered(lat)) return(NULL)
  lons <- unique(lon)
  if (length(lons) * kQueriesPerGridLine > n) return(NULL)
  lats <- unique(lat)
  if (length(lats) * kQueriesPerGridLine > n ||
      as.double(length(lons)) * length(lats) > kGridCellsPerQuery * n) {
    return(NULL)
  }
  lons <- sort(lons)
  lats <- sort(lats)
  query_grid(lons, lats, match(lon, lons), match(lat, lats))
}

empty_secondary_message <- function() {
  cli::cli_inform(c(i = paste("`secondary` has no observations to estimate from: every estimate",
                              "uses the primary set alone.")),
                  class = "gavrel_empty_secondary")
}

column_of <- function(table, column, name) {
  if (!column %in% names(table)) {
    no_column(name, column, names(table))
  }
  x <- table[[column]]
  check_numeric(x, sprintf("%s$%s", name, column))
  x
}

not_a_query_set <- function() {
  abort_argument(paste("`at` must be a data frame, a two-column numeric matrix, an sf object,",
                       "a terra SpatRaster or a stars object."))
}

# What the queries are and how their estimates go back into the class of
# `at`: points (a data frame, a matrix, sf), or the cells of a raster, of
# which only those present in the first layer are queried (every cell of a
# raster without values, a template of the grid).
query_target <- function(at, coords) {
  if (is_spat_raster(at)) return(raster_target(at))
  if (is_stars(at)) return(stars_target(at))
  if (is_sf(at)) {
    return(list(kind = "sf", points = with_shared_grid(located_queries(sf_points(at, "at"))),
                at = at, row_names = own_row_names(at)))
  }
  if (is.matrix(at)) {
    if (!is.numeric(at) || ncol(at) != 2L) not_a_query_set()
    columns <- if (all(coords %in% colnames(at))) coords else 1:2
    labels <- sprintf("at[, %s]", if (is.character(columns)) dQuote(columns, FALSE) else columns)
    return(list(kind = "table", points = with_shared_grid(
      check_points(at[, columns[1]], at[, columns[2]], labels[1], labels[2], kTablesAreLonLat))))
  }
  if (!is.data.frame(at)) not_a_query_set()
  list(kind = "table", points = with_shared_grid(point_coordinates(at, coords, "at")),
       row_names = own_row_names(at))
}

# A table's own row names, not the automatic 1..n: a result of one row per
# query keeps them, as predict() keeps those of its newdata.
own_row_names <- function(at) {
  if (is.data.frame(at) && .row_names_info(at) > 0L) .row_names_info(at, 0L)
}

with_shared_grid <- function(points) {
  points$grid <- shared_grid(points$lon, points$lat)
  points
}

# A set of observations: checked coordinates and values, with the group of
# each row when `by` is given. With `na_rm`, rows missing a value are left
# out, and a message says how many.
observations <- function(table, coords, values, name, by, na_rm) {
  points <- point_coordinates(table, coords, name)
  if (is_sf(table)) table <- sf::st_drop_geometry(table)
  set <- c(points, list(val1 = as.double(column_of(table, values[1], name)),
                        val2 = as.double(column_of(table, values[2], name))))
  if (!is.null(by)) set$group <- group_column(table, by, name)
  if (na_rm) set <- subset_rows(set, has_values(set, name))
  set
}

subset_rows <- function(set, rows) lapply(set, function(column) column[rows])

# The rows of a set that have its readings, without a copy when all do.
with_all_readings <- function(set) if (all(set$has1)) set else subset_rows(set, set$has1)

# With na_rm, the rows of a set that have each value (`has1`, `has2`); a
# message says how many lack one, for each value apart when their gaps
# differ.
with_readings <- function(set, name, values) {
  set$has1 <- !is.na(set$val1)
  set$has2 <- !is.na(set$val2)
  if (identical(set$has1, set$has2)) {
    if (!all(set$has1)) missing_values_message(sum(!set$has1), name)
  } else {
    lacking <- c(sum(!set$has1), sum(!set$has2))
    parts <- sprintf("%d without `%s`", lacking, values)[lacking > 0]
    first <- lacking[lacking > 0][1]
    parts[1] <- sub(" ", if (first == 1) " observation " else " observations ", parts[1])
    cli::cli_inform(
      c(i = paste("Left out {parts[1]}{if (length(parts) > 1) paste0(' and ', parts[2])} from",
                  "`{name}` (na_rm = TRUE): each value is estimated from the observations that",
                  "have it.")),
      class = "gavrel_missing_values")
  }
  set
}

# Which rows hold both values; a message says how many do not.
has_values <- function(set, name) {
  present <- !is.na(set$val1) & !is.na(set$val2)
  if (!all(present)) missing_values_message(sum(!present), name)
  present
}

# The checked longitudes and latitudes of a table or of sf points.
point_coordinates <- function(table, coords, name) {
  if (is_sf(table)) {
    points <- sf_points(table, name)
    placeless <- which(!is.finite(points$lon) | !is.finite(points$lat))
    if (length(placeless)) {
      abort_argument(sprintf(paste("`%s` has no longitude/latitude at row %d: an empty geometry,",
                                   "or a point outside its coordinate system's domain."), name,
                             placeless[1]))
    }
    coordinate <- sprintf("sf::st_coordinates(%s)[, %d]", name, 1:2)
    return(check_points(points$lon, points$lat, coordinate[1], coordinate[2]))
  }
  if (!is.data.frame(table)) {
    abort_argument(sprintf("`%s` must be a data frame or an sf object.", name))
  }
  lon_name <- paste0(name, "$", coords[1])
  points <- check_points(column_of(table, coords[1], name), column_of(table, coords[2], name),
                         lon_name, paste0(name, "$", coords[2]), kTablesAreLonLat)
  # longitudes this far out are the eastings of a projected table
  if (length(points$lon) && max(-min(points$lon), max(points$lon)) > 360) {
    row <- which(abs(points$lon) > 360)[1]
    abort_argument(sprintf("`%s` must lie within [-360, 360]; row %d is %s.%s", lon_name, row,
                           format(points$lon[row]), kTablesAreLonLat))
  }
  points
}

kTablesAreLonLat <- paste(" Tables hold longitude/latitude in degrees: give other coordinates",
                          "as an sf object with its CRS.")

missing_values_message <- function(n, name) {
  cli::cli_inform(
    c(i = "Left out {n} observation{?s} with a missing value from `{name}` (na_rm = TRUE)."),
    class = "gavrel_missing_values")
}

# The shapes blend_at() takes and gives, in its help.
#' @section Data shapes:
#' `at` may be a data frame or matrix of longitudes and latitudes, an `sf`
#' or `sfc` object of points, a terra `SpatRaster` or a `stars` object; the
#' observations may be data frames or `sf` points. `sf` objects and rasters
#' in any coordinate reference system are transformed to longitude and
#' latitude on WGS 84 (through PROJ) for the search; distances are
#' great-circle distances on the sphere of `radius` whatever the input's
#' system. An object without a coordinate reference system is an error, and
#' so is one in a system that PROJ cannot transform to longitude/latitude,
#' such as the local engineering system of a picture's pixels.
#' The result takes the class of `at`: an `sf` query set gives an `sf`
#' object with `at`'s geometry and CRS; a raster gives a raster of the same
#' class on the same grid, estimated at the centres of the cells that are
#' not `NA` in its first layer (the others are `NA` in every layer). A
#' `SpatRaster` without values (such as `terra::rast(terra::ext(5, 15, 45,
#' 55), res = 0.05, crs = "EPSG:4326")`) is a template: every cell is
#' estimated. A `stars_proxy` is estimated on its whole grid, its mask read
#' a block of rows at a time, with the values the same object read into
#' memory gets. A stars object is estimated on the grid of its first two
#' dimensions; its other dimensions (bands, times) are not kept, and only
#' the first layer of its first attribute masks the cells. A raster whose
#' first layer is `NA` everywhere warns (class `"gavrel_all_masked"`) that
#' no cell is estimated.
#'
#' Cells of a longitude/latitude grid (a lonlat raster, or a table or `sf`
#' points whose coordinates form one, such as an `expand.grid()` table)
#' share the terms of their distances that belong to their row or their
#' column, which are then formed once for many cells, with the same bits.
#' Queries are taken as a grid when at least four of them share each
#' longitude and each latitude on average and they fill at least a quarter
#' of the grid; queries that only share a few latitudes (each with its own
#' longitude) are estimated pair by pair.
#'
#' A query without a place on the globe (a cell of a projected grid whose
#' centre PROJ cannot transform, such as a corner of an orthographic grid
#' beyond the globe, or an empty or untransformable `sf` point) is not
#' estimated: it is `NA` in every output, the others are estimated as usual,
#' and one message of class `"gavrel_unprojectable_cells"` says how many
#' there are. Observations must all have a place: an empty or
#' untransformable observation is an error.
#'
#' With `by`, the estimates are made for every group of the primary table
#' (every hour, say) from that group's observations alone. The series holds
#' every group that the primary table has, sorted (text by its bytes, as in
#' the C locale, whatever the locale; a factor in the order of its levels):
#' a group whose primary readings are all missing (or all left out by
#' `na_rm`) keeps its place, `NA` with counts of 0, and one warning of class
#' `"gavrel_groups_without_primary"` names such groups. Groups that only the
#' secondary table has are not in the result. The groups share
#' one neighbour search per query, over the union of their stations, and
#' each neighbour's weight is formed once for every group that has it; each
#' group's estimates and counts are those of a call on its rows alone, bit
#' for bit, ties in distance falling by its own row order. The secondary
#' table's groups are matched to the primary's by value: text (character or
#' factor) as text, plain numbers as numbers, and other classes (times,
#' dates) only when both tables have the same class; group columns of other
#' classes, such as times in one table and text read from a file in the
#' other, are an error. One message of class `"gavrel_unmatched_groups"`
#' names the primary groups that have no secondary rows (estimated from the
#' primary set alone) and the secondary groups that have no primary rows
#' (not used), times with their time zone. When no secondary group matches
#' a primary one, the secondary set is lost to every estimate: a warning of
#' class `"gavrel_secondary_unmatched"` says so and names both tables'
#' groups. Times match as instants, whatever zone they are shown in, so two
#' tables whose clock times were read in different zones match nothing.
#'
#' Without `by`, a table whose rows mostly repeat a place (at least half of
#' its rows, and more than ten, lie where an earlier row does), such as one
#' that holds a network's hourly readings, gets one message of class
#' `"gavrel_repeated_places"` that names `by`: its readings of every time
#' are taken as one set, so that a query's nearest ones may all be one
#' station's, and `by` with their time column estimates each time apart.
#'
#' A `max_dist_a` or `max_dist_b` that leaves every query without a
#' neighbour of its set gives one warning of class `"gavrel_no_neighbours"`:
#' distances are in the unit of `radius`, metres by default. Queries far
#' outside the observations' area (beyond twice the angle from the
#' observations' centre to the farthest of them, and at least five degrees
#' past that farthest one) are estimated as any other, with one warning of
#' class `"gavrel_far_queries"` that says how many there are and how far
#' the farthest lies: longitude and latitude swapped, or coordinates in
#' another CRS, give such queries.
#' @name blend_at
#' @rdname blend_at
NULL
