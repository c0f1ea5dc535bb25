# terra and stars rasters as query sets: the cells present in the first
# layer (templates and proxies included), their centres in longitude and
# latitude through PROJ, and which coordinate systems PROJ can take there.

# Projected or other coordinates `xy` (a two-column matrix) in longitude and
# latitude on WGS 84, through PROJ; NaN where a point has none, such as a
# corner of an orthographic grid beyond the globe. PROJ's warnings about
# those points give way to the one message that counts them.
raster_lonlat <- function(xy, crs, lonlat, via) {
  if (lonlat || nrow(xy) == 0L) {
    return(list(lon = as.double(unname(xy[, 1])), lat = as.double(unname(xy[, 2]))))
  }
  ll <- if (via == "terra") {
    suppressWarnings(terra::project(xy, from = crs, to = "EPSG:4326"))
  } else {
    sf::sf_project(from = crs, to = sf::st_crs(4326), pts = xy, keep = TRUE, warn = FALSE)
  }
  list(lon = unname(ll[, 1]), lat = unname(ll[, 2]))
}

# A raster whose first layer is NA everywhere gives nothing to estimate:
# often a template made with `vals = NA`, or one that became a stars object.
all_masked_warning <- function() {
  cli::cli_warn(
    c("Every cell of `at` is NA in its first layer, so none is estimated.",
      i = paste("A terra raster without values (`terra::rast()` without `vals`) is a template:",
                "every cell of it is estimated. A stars grid is estimated at the cells",
                "whose first attribute has a value (any number, such as 0).")),
    class = "gavrel_all_masked")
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
# cell when `mask` is NULL), less those without a longitude/latitude. The
# compiled routine forms them from the block's rows and columns, on
# `threads` threads, and a lonlat raster's queries share its rows and
# columns as their grid.
raster_block_points <- function(target, mask, row, nrows, threads) {
  at <- target$at
  xs <- terra::xFromCol(at, seq_len(ncol(at)))
  ys <- terra::yFromRow(at, row - 1 + seq_len(nrows))
  cells <- .Call(`_gavrel_raster_cells_cpp`, xs, ys, mask, target$lonlat, threads)
  if (target$lonlat) {
    return(list(lon = cells$lon, lat = cells$lat,
                grid = query_grid(xs, ys, cells$lon_id, cells$lat_id), present = cells$present,
                unlocated = cells$unlocated))
  }
  located_queries(raster_lonlat(cbind(cells$lon, cells$lat), target$crs, FALSE, "terra"),
                  cells$present)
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
