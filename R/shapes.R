# The shapes users keep their data in: sf points in any coordinate system,
# terra and stars rasters, tables with missing readings and with groups
# (hours, say). Everything is turned into longitude/latitude tables for the
# search, and the estimates are turned back into the class of `at`.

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
# object's own coordinate system.
sf_points <- function(x, name) {
  need_package("sf", name, "an sf object")
  crs <- sf::st_crs(x)
  if (is.na(crs)) no_crs(name, "sf::st_set_crs()")
  if (!all(as.character(sf::st_geometry_type(x)) == "POINT")) {
    abort_argument(sprintf("`%s` must hold POINT geometries.", name))
  }
  if (crs != sf::st_crs(4326)) x <- sf::st_transform(x, 4326)
  xy <- sf::st_coordinates(x)
  list(lon = unname(xy[, 1]), lat = unname(xy[, 2]))
}

# Projected or other coordinates `xy` (a two-column matrix) in longitude and
# latitude on WGS 84, through PROJ.
raster_lonlat <- function(xy, crs, lonlat, via) {
  if (lonlat || nrow(xy) == 0L) return(list(lon = unname(xy[, 1]), lat = unname(xy[, 2])))
  ll <- if (via == "terra") {
    terra::project(xy, from = crs, to = "EPSG:4326")
  } else {
    sf::sf_project(from = crs, to = sf::st_crs(4326), pts = xy)
  }
  list(lon = unname(ll[, 1]), lat = unname(ll[, 2]))
}

column_of <- function(table, column, name) {
  if (!column %in% names(table)) {
    abort_argument(sprintf("`%s` has no column \"%s\".", name, column))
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
# which only those present in the first layer are queried.
query_target <- function(at, coords) {
  if (is_spat_raster(at)) return(raster_target(at))
  if (is_stars(at)) return(stars_target(at))
  if (is_sf(at)) return(list(kind = "sf", points = point_coordinates(at, coords, "at"), at = at))
  if (is.matrix(at)) {
    if (!is.numeric(at) || ncol(at) != 2L) not_a_query_set()
    columns <- if (all(coords %in% colnames(at))) coords else 1:2
    labels <- sprintf("at[, %s]", if (is.character(columns)) dQuote(columns, FALSE) else columns)
    return(list(kind = "table",
                points = check_points(at[, columns[1]], at[, columns[2]], labels[1], labels[2])))
  }
  if (!is.data.frame(at)) not_a_query_set()
  list(kind = "table", points = point_coordinates(at, coords, "at"))
}

raster_target <- function(at) {
  need_package("terra", "at", "a SpatRaster")
  crs <- terra::crs(at)
  if (!nzchar(crs)) no_crs("at", "terra::crs()")
  list(kind = "terra", at = at, crs = crs, lonlat = isTRUE(terra::is.lonlat(at)))
}

# The queries of a terra raster's rows `row` .. `row + nrows - 1`: the
# centres of the cells present in `mask`, their values in those rows.
raster_block_points <- function(target, mask, row, nrows) {
  at <- target$at
  present <- !is.na(mask)
  # the centres of the block's cells, row by row: x of each column, y of each row
  x <- rep(terra::xFromCol(at, seq_len(ncol(at))), times = nrows)
  y <- rep(terra::yFromRow(at, row - 1 + seq_len(nrows)), each = ncol(at))
  if (!all(present)) {
    x <- x[present]
    y <- y[present]
  }
  if (target$lonlat) return(list(lon = x, lat = y, present = present))
  points <- raster_lonlat(cbind(x, y), target$crs, FALSE, "terra")
  list(lon = points$lon, lat = points$lat, present = present)
}

stars_target <- function(at) {
  need_package("stars", "at", "a stars object")
  crs <- sf::st_crs(at)
  if (is.na(crs)) no_crs("at", "sf::st_set_crs()")
  dims <- stars::st_dimensions(at)[1:2]
  n_cells <- prod(dim(at)[1:2])
  present <- !is.na(as.vector(at[[1]])[seq_len(n_cells)])
  grid <- stars::st_as_stars(list(cell = array(0, dim(at)[1:2])), dimensions = dims)
  xy <- sf::st_coordinates(grid)[present, 1:2, drop = FALSE]
  points <- raster_lonlat(as.matrix(xy), crs, isTRUE(sf::st_is_longlat(at)), "sf")
  list(kind = "stars", dims = dims, cell_dim = dim(at)[1:2], present = present,
       points = list(lon = points$lon, lat = points$lat))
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
    return(check_points(points$lon, points$lat, name, name))
  }
  if (!is.data.frame(table)) {
    abort_argument(sprintf("`%s` must be a data frame or an sf object.", name))
  }
  check_points(column_of(table, coords[1], name), column_of(table, coords[2], name),
               paste0(name, "$", coords[1]), paste0(name, "$", coords[2]))
}

group_column <- function(table, by, name) {
  if (!by %in% names(table)) abort_argument(sprintf("`%s` has no column \"%s\".", name, by))
  group <- table[[by]]
  bad <- which(is.na(group))
  if (length(bad)) {
    abort_argument(sprintf("`%s$%s` has a missing value at row %d.", name, by, bad[1]))
  }
  group
}

missing_values_message <- function(n, name) {
  cli::cli_inform(
    c(i = "Left out {n} observation{?s} with a missing value from `{name}` (na_rm = TRUE)."),
    class = "gavrel_missing_values")
}

# The groups of the primary set, in sorted order (factor levels for a
# factor), each with its primary and secondary observations.
observation_groups <- function(a, b, by) {
  if (is.null(by)) return(list(list(a = a, b = b)))
  keys <- if (is.factor(a$group)) {
    factor(levels(a$group)[levels(a$group) %in% a$group], levels = levels(a$group))
  } else {
    sort(unique(a$group))
  }
  # each set's rows of every group, found in one pass
  rows_of <- function(set) {
    if (!is.null(set)) split(seq_along(set$group), match(set$group, keys))
  }
  rows_a <- rows_of(a)
  rows_b <- rows_of(b)
  pick <- function(set, rows, i) {
    if (is.null(set)) return(NULL)
    rows <- rows[[as.character(i)]]
    subset_rows(set[c("lon", "lat", "val1", "val2")], if (is.null(rows)) integer(0) else rows)
  }
  lapply(seq_along(keys), function(i) {
    list(key = keys[i], a = pick(a, rows_a, i), b = pick(b, rows_b, i))
  })
}

# The estimates of each group (a list of data frames) back in the class of
# `at`: long tables ordered by group, then query, with the `by` column.
shape_result <- function(target, estimates, values, by, keys) {
  tables <- lapply(estimates, function(e) stats::setNames(e, c(values, "n_a", "n_b")))
  if (target$kind == "stars") return(stars_result(target, tables, layer_names(values, by, keys)))
  result <- if (is.null(by)) tables[[1]] else long_table(tables, by, keys)
  if (target$kind != "sf") return(result)
  geometry <- sf::st_geometry(target$at)
  sf::st_sf(result, geometry = rep(geometry, times = length(tables)))
}

# Bound column by column: rbind() on data frames costs more than the estimates.
long_table <- function(tables, by, keys) {
  sizes <- vapply(tables, nrow, integer(1))
  columns <- lapply(stats::setNames(nm = names(tables[[1]])), function(column) {
    unlist(lapply(tables, `[[`, column), use.names = FALSE)
  })
  plain_table(c(stats::setNames(list(rep(keys, times = sizes)), by), columns))
}

layer_names <- function(values, by, keys) {
  names <- c(values, "n_a", "n_b")
  if (is.null(by)) return(names)
  as.vector(outer(names, as.character(keys), paste, sep = "_"))
}

# Layers of a raster result: a matrix with a column per layer and a row per
# cell, NA where the mask is.
layer_values <- function(tables, present) {
  columns <- as.double(unlist(tables, use.names = FALSE))
  n_layers <- 4L * length(tables)
  if (all(present)) {
    dim(columns) <- c(length(present), n_layers)
    return(columns)
  }
  values <- matrix(NA_real_, length(present), n_layers)
  values[present, ] <- columns
  values
}

stars_result <- function(target, tables, names) {
  layers <- layer_values(tables, target$present)
  arrays <- lapply(seq_along(names), function(j) array(layers[, j], target$cell_dim))
  stars::st_as_stars(stats::setNames(arrays, names), dimensions = target$dims)
}

# Cells estimated at once when a raster goes to a file: their centres, the
# search's order of them and their estimates, some 30 MB.
kCellsAtOnce <- 2^18

# A terra raster's estimates: in memory in one block, or with `filename`
# block by block, reading the mask and writing the layers one block of rows
# at a time, so that memory follows the block and not the raster.
terra_result <- function(target, estimate, names, keys, filename) {
  at <- target$at
  mask <- if (terra::nlyr(at) == 1L) at else at[[1]]
  block_values <- function(mask_values, row, nrows) {
    points <- raster_block_points(target, mask_values, row, nrows)
    layer_values(estimate(points), points$present)
  }
  times <- group_times(keys)
  if (is.null(filename)) {
    values <- block_values(terra::values(mask, mat = FALSE), 1, nrow(at))
    out <- terra::rast(at, nlyrs = length(names), names = names, vals = values)
  } else {
    out <- terra::rast(at, nlyrs = length(names), names = names)
    terra::readStart(mask)
    on.exit(terra::readStop(mask), add = TRUE)
    blocks <- terra::writeStart(out, filename, wopt = list(datatype = "FLT8S", names = names))
    # terra sizes its blocks by its memory limit; a cell's search and
    # estimate take more than its values, so a block is cut further
    rows_at_once <- max(1, floor(kCellsAtOnce / ncol(at)))
    for (i in seq_len(blocks$n)) {
      end <- blocks$row[i] + blocks$nrows[i]
      for (row in seq(blocks$row[i], end - 1, by = rows_at_once)) {
        nrows <- min(rows_at_once, end - row)
        values <- block_values(terra::readValues(mask, row, nrows, 1, ncol(at)), row, nrows)
        terra::writeValues(out, values, row, nrows)
      }
    }
    out <- terra::writeStop(out)
  }
  if (!is.null(times)) terra::time(out) <- times
  out
}
# Times of the groups, for terra's time(): POSIXct or Date keys only.
group_times <- function(keys) {
  if (inherits(keys, c("POSIXct", "Date"))) rep(keys, each = 4L) else NULL
}
