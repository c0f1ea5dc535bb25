# The estimates back in the class of `at`: tables that keep `at`'s columns,
# sf objects, and terra and stars rasters on `at`'s grid, in memory or
# written block by block to a file.

# The estimates back in the class of `at`: a table keeps `at`'s own columns
# (an sf object its attributes) before the estimates; long tables are
# ordered by group, then query, after the `by` column. Rows of sf queries
# without a place on the globe are NA. `estimates()` makes the estimates,
# one long table of every group's queries, one group after the other. A
# stars result's layers are bound on `threads` threads.
shape_result <- function(target, estimates, by, keys, threads) {
  if (target$kind == "stars") {
    tell_stars_cells(target)
    return(stars_result(target, estimates(), by, keys, threads))
  }
  n_groups <- max(1L, length(keys))
  if (target$kind == "sf") {
    unlocated_message(target$points$unlocated, "point")
    result <- spread_rows(estimates(), target$points$present, n_groups)
  } else {
    result <- estimates()
  }
  if (!is.null(by)) {
    queries <- nrow(result) %/% n_groups
    result <- plain_table(c(stats::setNames(list(rep(keys, each = queries)), by), result))
  }
  if (!is.null(target$columns)) {
    # column by column: a data frame's `[` makes its repeated row names unique,
    # which costs more than the estimates of a long table
    kept <- as.list(target$columns)
    if (n_groups > 1L) {
      n <- nrow(target$columns) * n_groups
      # a column without attributes is repeated as it is, without an index
      kept <- lapply(kept, function(column) {
        if (is.null(attributes(column))) return(rep_len(column, n))
        column[rep_len(seq_len(nrow(target$columns)), n)]
      })
    }
    result <- if (is.null(by)) plain_table(c(kept, result)) else
      plain_table(c(result[1], kept, result[-1]))
  }
  if (target$kind == "sf") {
    result <- sf::st_sf(result, geometry = rep(sf::st_geometry(target$at), times = n_groups))
  }
  # a long table of several groups repeats each query, so only a result of
  # one row per query can keep its row names (unique already, as at's)
  if (is.null(by) && !is.null(target$row_names)) attr(result, "row.names") <- target$row_names
  result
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
  if (length(clash) && clash[1] %in% coords) {
    abort_argument(sprintf(paste("`values` names \"%s\", a coordinate column of `at`: name",
                                 "columns of values."), clash[1]))
  }
  if (length(clash)) {
    abort_argument(sprintf(paste("`at` has a column \"%s\", a name the result gives an output:",
                                 "rename or drop it."), clash[1]))
  }
  structure(as.list(columns), class = "data.frame", row.names = .set_row_names(nrow(columns)))
}

# What a stars grid's cells leave unestimated: those without a place on the
# globe, or every cell when its first layer is NA everywhere.
tell_stars_cells <- function(target) {
  unlocated_message(target$points$unlocated, "cell")
  if (!any(target$present) && !target$points$unlocated) all_masked_warning()
}

# A table result in the tibble or data.table class of the table it came
# from: a tibble is a data frame with classes of its own in front, and a
# data.table is made by data.table itself, which keeps its own internals.
like_input <- function(result, input) {
  if (inherits(result, "sf") || !is.data.frame(result)) return(result)
  if (inherits(input, "data.table")) return(data.table::as.data.table(result))
  if (!inherits(input, "tbl_df")) return(result)
  own <- setdiff(class(result), "data.frame")
  class(result) <- unique(c(own, class(input)))
  result
}

# A result whose class and attributes were set after data.table made it:
# setting them copied the table, so data.table's record of it is made afresh,
# and `:=` then adds a column in place without a warning.
data_table_record <- function(result) {
  if (inherits(result, "data.table")) data.table::setalloccol(result) else result
}

# A long table of estimates at the `present` rows of each of its groups
# spread over all rows, NA elsewhere.
spread_rows <- function(table, present, n_groups) {
  if (all(present)) return(table)
  rows <- rep(NA_integer_, length(present))
  rows[present] <- seq_len(sum(present))
  rows <- rep(rows, times = n_groups) + rep((seq_len(n_groups) - 1L) * sum(present),
                                             each = length(present))
  plain_table(lapply(table, `[`, rows))
}

# The values of `n_layers` layers of a raster, or of a block of its cells,
# as one buffer in terra's order (every cell of a layer, then the next
# layer), from `columns` of estimates at its `present` cells (a column per
# layer, or a column of several layers one after the other), NA where the
# mask is: written by the compiled routine straight into the buffer, on
# `threads` threads. A column of doubles that holds every layer of an
# unmasked block is the buffer as it is.
layer_buffer <- function(columns, present, n_layers, threads) {
  .Call(`_gavrel_layer_buffer_cpp`, columns, present, n_layers, threads)
}

# The rasters of a result and their layers: without `by`, one raster of the
# outputs; with `by`, one raster per output with a layer per group, named
# after the output.
raster_layout <- function(outputs, by, keys) {
  if (is.null(by)) return(list(outputs))
  stats::setNames(rep(list(layer_names(keys)), length(outputs)), outputs)
}

# Layer names of the groups: times in ISO 8601 with their offset from UTC
# ("2005-10-30T02:00:00+02:00"), as local times repeat an hour when the
# clocks go back; numbers that print alike (0.3 and 0.1 + 0.2) with all
# their digits, so that each layer can be picked by its name; other groups
# as text.
layer_names <- function(keys) {
  if (!inherits(keys, "POSIXct")) {
    names <- as.character(keys)
    if (is.double(keys) && anyDuplicated(names)) names <- format(keys, digits = 17L, trim = TRUE)
    return(names)
  }
  seconds <- if (any(as.double(keys) %% 1 != 0)) "%OS6" else "%S"
  offset <- format(keys, "%z")
  paste0(format(keys, paste0("%Y-%m-%dT%H:%M:", seconds)), substr(offset, 1, 3), ":",
         substr(offset, 4, 5))
}

# A block's estimates for the rasters of a layout (see raster_layout()):
# the columns that hold each raster's layers, as the estimate gave them,
# and the block's `present` cells. With `per_output` (`by` groups, a stars
# result) each output is a raster of its own, its groups its layers;
# otherwise one raster takes every output.
block_layers <- function(estimates, present, per_output) {
  columns <- unclass(estimates)
  list(columns = if (per_output) lapply(columns, list) else list(columns), present = present)
}

# Times of the groups, for terra's time() and a stars time dimension: times
# and dates as they are, and text (as read from a file) whose every group is
# an ISO 8601 date or date-time, parsed; NULL for other groups.
group_times <- function(keys) {
  if (inherits(keys, c("POSIXct", "Date"))) return(keys)
  if (is.character(keys) || is.factor(keys)) iso_times(as.character(keys))
}

# ISO 8601 dates ("2020-01-31") as dates, or date-times ("2020-01-31 12:00",
# "2020-01-31T12:00:00+02:00") as times, UTC where the text has no offset,
# as data.table and readr read them; NULL unless every one is valid.
kIsoDateTime <- paste0("^([0-9]{4}-[0-9]{2}-[0-9]{2})[T ]([0-9]{2}:[0-9]{2})",
                       "(:[0-9]{2}([.][0-9]+)?)?(Z|[+-][0-9]{2}:?[0-9]{2})?$")
iso_times <- function(text) {
  if (all(grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", text))) {
    dates <- as.Date(text, "%Y-%m-%d")
    return(if (!anyNA(dates)) dates)
  }
  if (!all(grepl(kIsoDateTime, text))) return(NULL)
  seconds <- sub(kIsoDateTime, "\\3", text)
  seconds[!nzchar(seconds)] <- ":00"
  offset <- sub(":", "", sub(kIsoDateTime, "\\5", text))
  offset[offset %in% c("", "Z")] <- "+0000"
  times <- as.POSIXct(paste0(sub(kIsoDateTime, "\\1 \\2", text), seconds, offset),
                      format = "%Y-%m-%d %H:%M:%OS%z", tz = "UTC")
  if (!anyNA(times)) times
}

# The dimension of a stars result that holds the groups: times and dates in
# one named "time", the name that stars and terra both take as time (terra
# cannot read a stars object whose third dimension has another name), and
# other groups in one named after `by`.
group_dimension <- function(by, keys) {
  times <- group_times(keys)
  if (is.null(times)) list(name = by, values = keys) else list(name = "time", values = times)
}

# A stars result: an attribute per output, on the cells of `at` or, with
# `by`, with a dimension of the groups after them.
stars_result <- function(target, estimates, by, keys, threads) {
  n_groups <- max(1L, length(keys))
  groups <- if (!is.null(by)) group_dimension(by, keys)
  # every dimension named, as stars::write_mdim() needs
  cells <- c(target$cell_dim, stats::setNames(if (!is.null(by)) n_groups, groups$name))
  block <- block_layers(estimates, target$present, TRUE)
  arrays <- lapply(block$columns, function(columns) {
    array(layer_buffer(columns, block$present, n_groups, threads), cells)
  })
  dims <- target$dims
  if (!is.null(by)) {
    dims[[groups$name]] <- do.call(stars::st_dimensions,
                                   stats::setNames(list(groups$values), groups$name))[[1]]
  }
  stars::st_as_stars(stats::setNames(arrays, names(estimates)), dimensions = dims)
}

# Cells estimated at once in a raster block: their centres, the search's
# order of them and their estimates, some 30 MB; and the values (cells
# times layers) held at once, so that a block stays small whatever the
# number of groups.
kCellsAtOnce <- 2^18
kValuesAtOnce <- 2^22

# A terra raster's estimates, one block of rows at a time, reading the mask
# and writing the layers block by block: into memory, into `files` (one per
# raster of the layout), or, when the result would not fit in memory, into
# temporary files. With `by`, a SpatRasterDataset of one raster per output.
# A raster without values is a template: every cell is estimated. The
# cells' queries and the layers' buffers are formed on `threads` threads.
terra_result <- function(target, estimate, outputs, by, keys, files, datatype, threads,
                         labels) {
  at <- target$at
  layout <- raster_layout(outputs, by, keys)
  times <- group_times(keys)
  if (is.null(files) && !fits_in_memory(terra::ncell(at) * sum(lengths(layout)))) {
    files <- temporary_files(layout)
    datatype <- "FLT8S"
  }
  sink <- if (is.null(files)) memory_sink(at, layout, threads) else
    file_sink(at, layout, files, datatype, times, by, threads, labels)
  done <- FALSE
  on.exit(if (!done) sink$abandon())
  cells <- as_interrupt(estimate_blocks(at, sink, sum(lengths(layout)),
                                        function(mask_values, row, nrows) {
    raster_block_points(target, mask_values, row, nrows, threads)
  }, function(points) block_layers(estimate(points), points$present, !is.null(by))))
  rasters <- as_interrupt(sink$finish())
  done <- TRUE
  unlocated_message(cells$unlocated, "cell")
  if (cells$estimated == 0 && cells$unlocated == 0) all_masked_warning()
  # a file read back holds its own labels; a raster in memory takes them
  # here, only where given (terra copies a raster to relabel it)
  rasters <- lapply(seq_along(rasters), function(j) {
    r <- rasters[[j]]
    if (!is.null(times)) terra::time(r) <- times
    units <- layout_labels(layout, j, labels)$units
    if (is.null(files) && any(nzchar(units))) terra::units(r) <- units
    r
  })
  if (is.null(by)) return(rasters[[1]])
  out <- terra::sds(rasters)
  names(out) <- outputs
  given <- unname(labels$long_names[outputs])
  if (any(nzchar(given))) {
    terra::longnames(out) <- ifelse(nzchar(given), given, terra::longnames(out))
  }
  # the dataset's units too, as terra::writeCDF() reads them there
  units <- unname(labels$units[outputs])
  if (is.null(files) && any(nzchar(units))) terra::units(out) <- units
  out
}

# Estimates every block of rows of a terra raster `at` at the queries that
# block_points(mask values, row, rows) gives, with block_values(points), and
# hands each raster's values to the sink; returns the numbers of cells
# estimated and of cells without a longitude/latitude. terra's blocks are
# cut further so that a block's search and values stay bounded, with
# `n_layers` layers in all.
estimate_blocks <- function(at, sink, n_layers, block_points, block_values) {
  mask <- if (!terra::hasValues(at)) NULL else if (terra::nlyr(at) == 1L) at else at[[1]]
  if (!is.null(mask)) {
    terra::readStart(mask)
    on.exit(terra::readStop(mask), add = TRUE)
  }
  rows_at_once <- max(1, floor(min(kCellsAtOnce, kValuesAtOnce / n_layers) / ncol(at)))
  blocks <- row_blocks(sink$blocks, rows_at_once)
  bar <- cli::cli_progress_bar("Estimating raster blocks", total = length(blocks$row),
                               clear = TRUE)
  unlocated <- estimated <- 0L
  for (i in seq_along(blocks$row)) {
    row <- blocks$row[i]
    nrows <- blocks$nrows[i]
    mask_values <- if (!is.null(mask)) terra::readValues(mask, row, nrows, 1, ncol(at))
    points <- block_points(mask_values, row, nrows)
    unlocated <- unlocated + points$unlocated
    estimated <- estimated + length(points$lon)
    # estimated here, not as a promise forced in terra's method dispatch,
    # which would wrap any error of the estimate in a message of its own
    values <- block_values(points)
    sink$write(values, row, nrows)
    # the block's estimates go before the next block's are made
    rm(mask_values, points, values)
    cli::cli_progress_update(id = bar)
  }
  cli::cli_progress_done(id = bar)
  list(estimated = estimated, unlocated = unlocated)
}

# terra's blocks of rows (`row`, `nrows`) cut into blocks of at most
# `rows_at_once` rows.
row_blocks <- function(blocks, rows_at_once) {
  starts <- unlist(Map(function(row, nrows) seq(row, row + nrows - 1, by = rows_at_once),
                       blocks$row, blocks$nrows))
  ends <- unlist(Map(function(row, nrows) {
    c(seq(row, row + nrows - 1, by = rows_at_once)[-1], row + nrows)
  }, blocks$row, blocks$nrows))
  list(row = starts, nrows = ends - starts)
}

# Raster values held in memory, then made rasters of `at`'s grid, each
# from one buffer of its layers handed to terra at once. One block, the
# usual case, is that buffer as it is. Blocks of rows come in order of their
# rows and cover each row once: they are kept as matrices, a column per
# layer, and bound at the end, which R does faster than writing each block
# into its place in a buffer of the whole raster.
memory_sink <- function(at, layout, threads) {
  blocks <- list()
  list(
    blocks = list(row = 1, nrows = nrow(at)),
    write = function(block, row, nrows) {
      blocks[[length(blocks) + 1L]] <<- Map(function(columns, layers) {
        values <- layer_buffer(columns, block$present, length(layers), threads)
        if (nrows < nrow(at)) dim(values) <- c(length(block$present), length(layers))
        values
      }, block$columns, layout)
    },
    finish = function() {
      rasters <- Map(function(j, layers) {
        values <- if (length(blocks) == 1L) blocks[[1]][[j]] else
          do.call(rbind, lapply(blocks, `[[`, j))
        raster <- terra::rast(at, nlyrs = length(layers), names = layers)
        terra::values(raster) <- values
        raster
      }, seq_along(layout), layout)
      stats::setNames(rasters, names(layout))
    },
    abandon = function() invisible())
}
