# The estimates back in the class of `at`: tables that keep `at`'s columns,
# sf objects, and terra and stars rasters on `at`'s grid, in memory or
# written block by block to a file.

# The estimates of each group (a list of data frames) back in the class of
# `at`: a table keeps `at`'s own columns (an sf object its attributes)
# before the estimates; long tables are ordered by group, then query, after
# the `by` column. Rows of sf queries without a place on the globe are NA.
shape_result <- function(target, estimates, outputs, by, keys) {
  tables <- lapply(estimates, stats::setNames, outputs)
  if (target$kind == "stars") {
    unlocated_message(target$points$unlocated, "cell")
    return(stars_result(target, tables, layer_names(outputs, by, keys)))
  }
  if (target$kind == "sf") {
    unlocated_message(target$points$unlocated, "point")
    tables <- lapply(tables, spread_rows, present = target$points$present)
  }
  result <- if (is.null(by)) tables[[1]] else long_table(tables, by, keys)
  if (!is.null(target$columns)) {
    rows <- rep(seq_len(nrow(target$columns)), times = length(tables))
    kept <- as.list(target$columns[rows, , drop = FALSE])
    result <- if (is.null(by)) plain_table(c(kept, result)) else
      plain_table(c(result[1], kept, result[-1]))
  }
  if (target$kind != "sf") return(result)
  geometry <- sf::st_geometry(target$at)
  sf::st_sf(result, geometry = rep(geometry, times = length(tables)))
}

# The columns of a query table, or of an sf object's attributes, that its
# result keeps: none may share a name with an output.
query_columns <- function(at, coords, outputs) {
  columns <- if (is_sf(at)) {
    if (inherits(at, "sfc")) return(NULL)
    sf::st_drop_geometry(at)
  } else if (is.matrix(at)) {
    names <- if (is.null(colnames(at))) coords else colnames(at)
    stats::setNames(as.data.frame(unclass(at)), names)
  } else if (is.data.frame(at)) {
    at
  }
  if (is.null(columns) || !ncol(columns)) return(NULL)
  clash <- intersect(names(columns), outputs)
  if (length(clash)) {
    abort_argument(sprintf(paste("`at` has a column \"%s\", a name the result gives an output:",
                                 "rename or drop it."), clash[1]))
  }
  structure(as.list(columns), class = "data.frame", row.names = .set_row_names(nrow(columns)))
}

# A table of estimates at the `present` rows spread over all rows, NA elsewhere.
spread_rows <- function(table, present) {
  if (all(present)) return(table)
  rows <- rep(NA_integer_, length(present))
  rows[present] <- seq_len(sum(present))
  plain_table(lapply(table, `[`, rows))
}

# Bound column by column: rbind() on data frames costs more than the estimates.
long_table <- function(tables, by, keys) {
  sizes <- vapply(tables, nrow, integer(1))
  columns <- lapply(stats::setNames(nm = names(tables[[1]])), function(column) {
    unlist(lapply(tables, `[[`, column), use.names = FALSE)
  })
  plain_table(c(stats::setNames(list(rep(keys, times = sizes)), by), columns))
}

layer_names <- function(outputs, by, keys) {
  if (is.null(by)) return(outputs)
  as.vector(outer(outputs, as.character(keys), paste, sep = "_"))
}

# Layers of a raster result: a matrix with a column per layer and a row per
# cell, NA where the mask is.
layer_values <- function(tables, present) {
  columns <- as.double(unlist(tables, use.names = FALSE))
  n_layers <- length(tables[[1]]) * length(tables)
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
# at a time, so that memory follows the block and not the raster. A raster
# without values is a template: every cell is estimated.
terra_result <- function(target, estimate, names, keys, filename) {
  at <- target$at
  mask <- if (!terra::hasValues(at)) NULL else if (terra::nlyr(at) == 1L) at else at[[1]]
  unlocated <- 0L
  block_values <- function(mask_values, row, nrows) {
    points <- raster_block_points(target, mask_values, row, nrows)
    unlocated <<- unlocated + points$unlocated
    layer_values(estimate(points), points$present)
  }
  times <- group_times(keys, length(names) / max(1, length(keys)))
  if (is.null(filename)) {
    mask_values <- if (!is.null(mask)) terra::values(mask, mat = FALSE)
    out <- terra::rast(at, nlyrs = length(names), names = names,
                       vals = block_values(mask_values, 1, nrow(at)))
  } else {
    out <- write_blocks(at, mask, names, filename, block_values)
  }
  unlocated_message(unlocated, "cell")
  if (!is.null(times)) terra::time(out) <- times
  out
}

# Writes the layers that block_values(mask values, row, rows) gives for
# each block of rows to `filename`, through a file beside it that takes its
# name only once complete: a failed or interrupted call leaves no file
# behind, and the same call can simply be run again.
write_blocks <- function(at, mask, names, filename, block_values) {
  partial <- tempfile(paste0(".", basename(filename), "-"), tmpdir = dirname(filename),
                      fileext = sub("^[^.]*", "", basename(filename)))
  out <- terra::rast(at, nlyrs = length(names), names = names)
  written <- FALSE
  on.exit(if (!written) {
    try(terra::writeStop(out), silent = TRUE)
    unlink(paste0(partial, c("", ".aux.xml")))
  })
  if (!is.null(mask)) {
    terra::readStart(mask)
    on.exit(terra::readStop(mask), add = TRUE)
  }
  blocks <- terra::writeStart(out, partial, wopt = list(datatype = "FLT8S", names = names))
  # terra sizes its blocks by its memory limit; a cell's search and
  # estimate take more than its values, so a block is cut further
  rows_at_once <- max(1, floor(kCellsAtOnce / ncol(at)))
  for (i in seq_len(blocks$n)) {
    end <- blocks$row[i] + blocks$nrows[i]
    for (row in seq(blocks$row[i], end - 1, by = rows_at_once)) {
      nrows <- min(rows_at_once, end - row)
      mask_values <- if (!is.null(mask)) terra::readValues(mask, row, nrows, 1, ncol(at))
      terra::writeValues(out, block_values(mask_values, row, nrows), row, nrows)
    }
  }
  terra::writeStop(out)
  # a side file of an earlier result must not outlive it
  unlink(paste0(filename, ".aux.xml"))
  for (side in c("", ".aux.xml")) {
    if (file.exists(paste0(partial, side))) file.rename(paste0(partial, side), paste0(filename, side))
  }
  written <- TRUE
  out <- terra::rast(filename)
  names(out) <- names
  out
}

# Times of the groups' layers, `per_group` each, for terra's time(): POSIXct
# or Date keys only.
group_times <- function(keys, per_group) {
  if (inherits(keys, c("POSIXct", "Date"))) rep(keys, each = per_group) else NULL
}
