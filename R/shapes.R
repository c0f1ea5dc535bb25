# The shapes users keep their data in, turned into longitude/latitude tables
# for the search: sf points in any coordinate system, terra and stars
# rasters (templates and proxies included), tables with missing readings and
# with groups (hours, say). results.R turns the estimates back into the class
# of `at`.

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

# Projected or other coordinates `xy` (a two-column matrix) in longitude and
# latitude on WGS 84, through PROJ; NaN where a point has none, such as a
# corner of an orthographic grid beyond the globe. PROJ's warnings about
# those points give way to the one message that counts them.
raster_lonlat <- function(xy, crs, lonlat, via) {
  if (lonlat || nrow(xy) == 0L) return(list(lon = unname(xy[, 1]), lat = unname(xy[, 2])))
  ll <- if (via == "terra") {
    suppressWarnings(terra::project(xy, from = crs, to = "EPSG:4326"))
  } else {
    sf::sf_project(from = crs, to = sf::st_crs(4326), pts = xy, keep = TRUE, warn = FALSE)
  }
  list(lon = unname(ll[, 1]), lat = unname(ll[, 2]))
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

# A raster whose first layer is NA everywhere gives nothing to estimate:
# often a template made with `vals = NA`, or one that became a stars object.
all_masked_warning <- function() {
  cli::cli_warn(
    c("Every cell of `at` is NA in its first layer, so none is estimated.",
      i = paste("A terra raster without values (`terra::rast()` without `vals`) is a template:",
                "every cell of it is estimated.")),
    class = "gavrel_all_masked")
}

unlocated_message <- function(n, what) {
  if (n == 0) return(invisible())
  cli::cli_inform(
    c(i = paste("{n} {what}{cli::qty(n)}{?s} of `at` ha{?s/ve} no longitude/latitude (beyond the globe or",
                "the coordinate system's domain, or empty): left unestimated, NA in every",
                "output.")),
    class = "gavrel_unprojectable_cells")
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
                at = at))
  }
  if (is.matrix(at)) {
    if (!is.numeric(at) || ncol(at) != 2L) not_a_query_set()
    columns <- if (all(coords %in% colnames(at))) coords else 1:2
    labels <- sprintf("at[, %s]", if (is.character(columns)) dQuote(columns, FALSE) else columns)
    return(list(kind = "table", points = with_shared_grid(
      check_points(at[, columns[1]], at[, columns[2]], labels[1], labels[2], kTablesAreLonLat))))
  }
  if (!is.data.frame(at)) not_a_query_set()
  list(kind = "table", points = with_shared_grid(point_coordinates(at, coords, "at")))
}

with_shared_grid <- function(points) {
  points$grid <- shared_grid(points$lon, points$lat)
  points
}

raster_target <- function(at) {
  need_package("terra", "at", "a SpatRaster")
  crs <- terra::crs(at)
  if (!nzchar(crs)) no_crs("at", "terra::crs()")
  check_transformable(crs, "terra", "at", "terra::crs()")
  list(kind = "terra", at = at, crs = crs,
       lonlat = wgs84_lonlat(crs, isTRUE(terra::is.lonlat(at)), "terra"))
}

# Whether coordinates in `crs`, a longitude/latitude system when `lonlat`,
# are longitude and latitude on WGS 84 as they stand. PROJ moves points of a
# system with another prime meridian, unit or datum shift, whose cells are
# then transformed as a projected grid's are. The answer is kept for each
# system, so that PROJ is asked once per session.
kProbePoints <- cbind(c(0, 10, -120.5, 179), c(0, 45, -30.25, 89))
wgs84_systems <- new.env(parent = emptyenv())
wgs84_lonlat <- function(crs, lonlat, via) {
  if (!lonlat) return(FALSE)
  key <- paste(via, if (inherits(crs, "crs")) crs$wkt else crs)
  if (is.null(wgs84_systems[[key]])) {
    moved <- raster_lonlat(kProbePoints, crs, FALSE, via)
    wgs84_systems[[key]] <- isTRUE(max(abs(c(moved$lon, moved$lat) - c(kProbePoints))) < 1e-9)
  }
  wgs84_systems[[key]]
}

# PROJ has no way to longitude/latitude from some systems, such as a local
# engineering system (a picture's pixels in metres): an object in one is an
# argument error. sf is asked through st_transform(), which fails cleanly,
# since sf_project() crashes R on such a system in some versions of sf. Each
# system is asked once per session.
check_transformable <- function(crs, via, name, setter) {
  key <- paste("transformable", via, if (inherits(crs, "crs")) crs$wkt else crs)
  if (isTRUE(wgs84_systems[[key]])) return(invisible())
  transformable <- tryCatch({
    # GDAL's own warning gives way to the error below
    suppressWarnings(if (via == "terra") {
      terra::project(kProbePoints, from = crs, to = "EPSG:4326")
    } else {
      sf::st_transform(sf::st_sfc(sf::st_point(c(0, 0)), crs = crs), 4326)
    })
    TRUE
  }, error = function(e) FALSE)
  if (!transformable) {
    abort_argument(sprintf(paste("`%s` has a coordinate reference system that PROJ cannot",
                                 "transform to longitude/latitude: set one that it can with %s."),
                           name, setter))
  }
  wgs84_systems[[key]] <- TRUE
  invisible()
}

# The queries of a terra raster's rows `row` .. `row + nrows - 1`: the
# centres of the cells present in `mask`, their values in those rows (every
# cell when `mask` is NULL), less those without a longitude/latitude.
raster_block_points <- function(target, mask, row, nrows) {
  at <- target$at
  present <- if (is.null(mask)) rep(TRUE, nrows * ncol(at)) else !is.na(mask)
  # the centres of the block's cells, row by row: x of each column, y of each row
  xs <- terra::xFromCol(at, seq_len(ncol(at)))
  ys <- terra::yFromRow(at, row - 1 + seq_len(nrows))
  col <- rep.int(seq_len(ncol(at)), nrows)
  cell_row <- rep(seq_len(nrows), each = ncol(at))
  if (!all(present)) {
    col <- col[present]
    cell_row <- cell_row[present]
  }
  points <- if (target$lonlat) {
    list(lon = xs[col], lat = ys[cell_row], grid = query_grid(xs, ys, col, cell_row))
  } else {
    raster_lonlat(cbind(xs[col], ys[cell_row]), target$crs, FALSE, "terra")
  }
  located_queries(points, present)
}

stars_target <- function(at) {
  need_package("stars", "at", "a stars object")
  crs <- sf::st_crs(at)
  if (is.na(crs)) no_crs("at", "sf::st_set_crs()")
  check_transformable(crs, "sf", "at", "sf::st_set_crs()")
  xy_names <- attr(stars::st_dimensions(at), "raster")$dimensions
  dims <- stars::st_dimensions(at)[1:2]
  # the cells are those of the first two dimensions; x and y are read by
  # name, as a grid may hold y first
  if (!setequal(names(dims), xy_names)) {
    abort_argument("`at` must hold its x and y dimensions first: reorder them with aperm().")
  }
  cell_dim <- dim(at)[1:2]
  present <- stars_mask(at, cell_dim)
  grid <- stars::st_as_stars(list(cell = array(0, cell_dim)), dimensions = dims)
  xy <- sf::st_coordinates(grid)[present, xy_names, drop = FALSE]
  lonlat <- isTRUE(sf::st_is_longlat(at))
  as_is <- wgs84_lonlat(crs, lonlat, "sf")
  points <- located_queries(raster_lonlat(as.matrix(xy), crs, as_is, "sf"), present)
  # a grid projected to longitude/latitude shares no row or column
  if (lonlat) points <- with_shared_grid(points)
  list(kind = "stars", dims = dims, cell_dim = cell_dim, present = points$present,
       points = points, crs = crs)
}

# Which cells of a stars grid are present in the first layer of its first
# attribute. A proxy's file is read a block of rows at a time, so that only
# the mask is ever held; a proxy with operations still to apply, or spread
# over several files, is read as stars itself reads it.
stars_mask <- function(at, cell_dim) {
  n_cells <- prod(cell_dim)
  if (!inherits(at, "stars_proxy")) return(!is.na(as.vector(at[[1]])[seq_len(n_cells)]))
  files <- at[[1]]
  dims <- stars::st_dimensions(at)
  if (!is.null(attr(at, "call_list")) || length(files) != 1L || length(dims) > 3L) {
    return(!is.na(as.vector(stars::st_as_stars(at)[[1]])[seq_len(n_cells)]))
  }
  band <- if (length(dims) == 3L) dims[[3]]$from else 1L
  present <- logical(n_cells)
  rows_at_once <- max(1, floor(kCellsAtOnce / cell_dim[1]))
  for (first in seq(1, cell_dim[2], by = rows_at_once)) {
    nrows <- min(rows_at_once, cell_dim[2] - first + 1)
    block <- stars::read_stars(files, proxy = FALSE, quiet = TRUE,
                               RasterIO = list(nXOff = dims[[1]]$from,
                                               nYOff = dims[[2]]$from + first - 1,
                                               nXSize = cell_dim[1], nYSize = nrows,
                                               bands = band))
    present[(first - 1) * cell_dim[1] + seq_len(cell_dim[1] * nrows)] <- !is.na(as.vector(block[[1]]))
  }
  present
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

# Whether the two values are missing in different rows of either set, so
# that with na_rm each value is estimated from its own rows.
values_apart <- function(a, b) {
  gaps_differ <- function(set) !identical(is.na(set$val1), is.na(set$val2))
  gaps_differ(a) || (!is.null(b) && gaps_differ(b))
}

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
    return(check_points(points$lon, points$lat, name, name))
  }
  if (!is.data.frame(table)) {
    abort_argument(sprintf("`%s` must be a data frame or an sf object.", name))
  }
  lon_name <- paste0(name, "$", coords[1])
  points <- check_points(column_of(table, coords[1], name), column_of(table, coords[2], name),
                         lon_name, paste0(name, "$", coords[2]), kTablesAreLonLat)
  # longitudes this far out are the eastings of a projected table
  if (length(points$lon) && max(abs(points$lon)) > 360) {
    row <- which(abs(points$lon) > 360)[1]
    abort_argument(sprintf("`%s` must lie within [-360, 360]; row %d is %s.%s", lon_name, row,
                           format(points$lon[row]), kTablesAreLonLat))
  }
  points
}

kTablesAreLonLat <- paste(" Tables hold longitude/latitude in degrees: give other coordinates",
                          "as an sf object with its CRS.")

group_column <- function(table, by, name) {
  if (!by %in% names(table)) no_column(name, by, names(table))
  group <- table[[by]]
  bad <- which(is.na(group))
  if (length(bad)) {
    abort_argument(sprintf("`%s$%s` has a missing value at row %d.", name, by, bad[1]))
  }
  group
}

# A code for each value by its bits, found by hashing: -0 apart from 0,
# which match() takes as one.
exact_code <- function(x) {
  values <- unique(x)
  match(x, values) + length(values) * (x == 0 & 1 / x < 0)
}

# Each row's place, by the bits of its coordinates: 1, 2, ... in order of
# first appearance.
place_codes <- function(lon, lat) {
  lat_code <- exact_code(lat)
  place <- (exact_code(lon) - 1) * max(0L, lat_code) + lat_code
  match(place, unique(place))
}

# Rows beyond the first at a place, more than this many and at least half of
# a table's rows, are taken for readings of several times.
kRepeatedRows <- 10

# Without `by`, a set whose rows mostly repeat a place, such as hourly
# readings of a network in one table, is most likely several times of it
# read as one: a message names `by`, once for each such set. Places are
# counted by hashing, and a set whose longitudes are mostly distinct is
# passed over after one hash.
repeated_places_messages <- function(a, b, by) {
  if (!is.null(by)) return(invisible())
  sets <- list(primary = a, secondary = b)
  for (name in names(sets)) {
    lon <- sets[[name]]$lon
    n <- length(lon)
    least <- max(kRepeatedRows + 1, n / 2)
    if (n - length(unique(lon)) < least) next
    places <- max(0L, place_codes(lon, sets[[name]]$lat))
    if (n - places < least) next
    cli::cli_inform(
      c(i = paste("{n} rows of `{name}` share {places} place{?s}: readings of several times?",
                  "Give their time column as `by` to estimate each time apart.")),
      class = "gavrel_repeated_places")
  }
}

missing_values_message <- function(n, name) {
  cli::cli_inform(
    c(i = "Left out {n} observation{?s} with a missing value from `{name}` (na_rm = TRUE)."),
    class = "gavrel_missing_values")
}

# The groups `keys` of the primary set (by default those of its rows), in
# sorted order (factor levels for a factor), each with its primary and
# secondary observations; a group without rows keeps its place. The secondary
# set's groups are matched to them by value (see group_values()); groups that
# only one set has are told in one message. A group's observations are its
# rows of the whole set (`whole`, shared by every group, and `rows`), not a
# copy: the union of the groups' stations reads them there, and only a group
# estimated on its own takes its rows out (group_set()).
observation_groups <- function(a, b, by, keys = group_keys(a$group)) {
  if (is.null(by)) return(list(list(a = a, b = b)))
  # each set's rows of every group, in table order, from one stable sort
  rows_of <- function(group_of_row) {
    order <- order(group_of_row, method = "radix", na.last = NA)
    sizes <- tabulate(group_of_row, length(keys))
    firsts <- cumsum(sizes) - sizes
    lapply(seq_along(keys), function(i) order[firsts[i] + seq_len(sizes[i])])
  }
  view <- function(set, rows) {
    whole <- set[names(set) != "group"]
    lapply(rows, function(r) list(whole = whole, rows = r))
  }
  a_of <- view(a, rows_of(match(a$group, keys)))
  b_of <- if (!is.null(b)) view(b, rows_of(secondary_groups(keys, b$group, by)))
  lapply(seq_along(keys), function(i) list(key = keys[i], a = a_of[[i]], b = b_of[[i]]))
}

# A group's observations of one set as a set of their own, or NULL.
group_set <- function(set) {
  if (is.null(set$whole)) return(set)
  subset_rows(set$whole, set$rows)
}

# How many observations a group's set has (of value `j`, given `j`).
group_rows <- function(set, j = NULL) {
  if (is.null(set$whole)) {
    return(if (is.null(j)) length(set$lon) else sum(set[[paste0("has", j)]]))
  }
  if (is.null(j)) length(set$rows) else sum(set$whole[[paste0("has", j)]][set$rows])
}

# The primary set's groups, sorted (a factor's in the order of its levels).
# Text is ordered by its bytes, as in the C locale, so that the groups, their
# folds and their layers come out alike in every locale.
group_keys <- function(group) sort(unique(group), method = "radix")

# The group of each secondary row among the primary set's `keys` (NA for
# none), matched by value; one message names the groups only one set has.
secondary_groups <- function(keys, group_b, by) {
  values <- group_values(keys, group_b, by)
  group <- match(values$b, values$a)
  unmatched_groups_message(keys[tabulate(group, length(keys)) == 0L],
                           unique(group_b[is.na(group)]), by)
  if (length(group) && all(is.na(group))) secondary_unmatched_warning(keys, group_b, by)
  group
}

# The two sets' group columns in one class that compares them by value:
# text (character or factor) as character, plain numbers as doubles, and
# other classes (times, dates) only with their own class. Anything else
# would match no group, and every estimate would silently lose its
# secondary set.
group_values <- function(a, b, by) {
  kind <- function(x) {
    if (is.character(x) || is.factor(x)) "text"
    else if (is.numeric(x) && !is.object(x)) "number"
    else class(x)[1]
  }
  if (kind(a) != kind(b)) {
    times <- inherits(a, c("POSIXt", "Date")) || inherits(b, c("POSIXt", "Date"))
    abort_argument(sprintf("`primary$%s` is %s but `secondary$%s` is %s: give both the same class%s.",
                           by, class(a)[1], by, class(b)[1],
                           if (times) " (convert one, e.g. with as.POSIXct() for times read from a file)"
                           else ""))
  }
  switch(kind(a),
         text = list(a = as.character(a), b = as.character(b)),
         number = list(a = as.double(a), b = as.double(b)),
         list(a = a, b = b))
}

# One warning naming the groups that have no primary readings left, of
# both values or, where each value has rows of its own, of one: they keep
# their place in the result, NA with counts of 0.
groups_without_primary_warning <- function(groups, by, values, per_value) {
  keys <- do.call(c, lapply(groups, `[[`, "key"))
  lacking <- function(j) {
    keys[!vapply(groups, function(g) {
      group_rows(g$a, if (per_value) j) > 0L
    }, logical(1))]
  }
  empty <- list(lacking(1), lacking(2))
  if (length(values) == 1L || identical(empty[[1]], empty[[2]])) {
    empty <- empty[1]
    values <- NULL
  }
  lines <- unlist(Map(function(groups, value) {
    n <- length(groups)
    if (!n) return(NULL)
    cli::format_inline("{n} group{?s} of `{by}` {cli::qty(n)}ha{?s/ve} no primary readings",
                       if (!is.null(value)) " of `{value}`", ": NA in the result, with counts ",
                       "of 0: {group_labels(groups)}.")
  }, empty, if (is.null(values)) list(NULL) else as.list(values)))
  if (!length(lines)) return(invisible())
  cli::cli_warn(c(lines[1], stats::setNames(lines[-1], rep("!", length(lines) - 1L))),
                class = "gavrel_groups_without_primary")
}

# Groups as a message shows them, at most five: times with their zone, and
# numbers that print alike told apart by all their digits (`digits`).
group_labels <- function(x, digits = NULL) {
  shown <- if (inherits(x, "POSIXct")) format(x, usetz = TRUE) else format(x, digits = digits)
  cli::cli_vec(shown, list("vec-trunc" = 5))
}

# One message naming the groups that only one set has: primary groups
# estimated without a secondary set, secondary groups left unused.
unmatched_groups_message <- function(primary_only, secondary_only, by) {
  if (!length(primary_only) && !length(secondary_only)) return(invisible())
  digits <- group_digits(primary_only, secondary_only)
  groups <- function(x) group_labels(x, digits)
  n_primary <- length(primary_only)
  n_secondary <- length(secondary_only)
  lines <- c(
    i = if (n_primary) {
      cli::format_inline("{n_primary} group{?s} of `{by}` in `primary` {cli::qty(n_primary)}",
                         "ha{?s/ve} no secondary rows and {?is/are} estimated from the primary ",
                         "set alone: {groups(primary_only)}.")
    },
    i = if (n_secondary) {
      cli::format_inline("{n_secondary} group{?s} of `{by}` in `secondary` {cli::qty(n_secondary)}",
                         "ha{?s/ve} no primary rows and {?is/are} not used: ",
                         "{groups(secondary_only)}.")
    })
  cli::cli_inform(lines, class = "gavrel_unmatched_groups")
}

# Numbers that print alike on both sides are told apart by all their digits.
group_digits <- function(a, b) if (is.double(a) && any(format(a) %in% format(b))) 17L

# No secondary group matches a primary one: the whole secondary network is
# lost, most often to a table read in another time zone or format.
secondary_unmatched_warning <- function(primary, group_b, by) {
  secondary <- group_keys(group_b)
  digits <- group_digits(primary, secondary)
  groups <- function(x) group_labels(x, digits)
  cli::cli_warn(
    c("No group of `{by}` in `secondary` matches one in `primary`: the secondary set is not used.",
      i = "`primary` has {groups(primary)}; `secondary` has {groups(secondary)}.",
      i = if (inherits(primary, "POSIXct")) {
        "Times match as instants: check that each table's times were read in their own time zone."
      }),
    class = "gavrel_secondary_unmatched")
}
