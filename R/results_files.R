# Results on files: the files a user names, each written block by block
# under a temporary name that it takes only once complete, and results too
# large for memory on temporary files of their own.

# The files of a result written to `filename`: that file, or with `by`
# one per output beside it, `<stem>_<output>.<ext>`.
output_files <- function(filename, outputs, by) {
  if (is.null(filename)) return(NULL)
  if (is.null(by)) return(filename)
  ext <- regmatches(filename, regexpr("\\.[^./\\\\]*$", filename))
  stem <- if (length(ext)) substr(filename, 1L, nchar(filename) - nchar(ext)) else filename
  stats::setNames(paste0(stem, "_", outputs, if (length(ext)) ext else ""), outputs)
}

# Temporary files for a result too large for memory, in terra's temporary
# folder under names that terra::tmpFiles() lists.
temporary_files <- function(layout) {
  folder <- terra::terraOptions(print = FALSE)$tempdir
  parts <- if (is.null(names(layout))) "estimates" else names(layout)
  vapply(parts, function(part) {
    tempfile(paste0("spat_gavrel_", part, "_"), tmpdir = folder, fileext = ".tif")
  }, "")
}

# Copies of a raster result that building it in memory holds at its peak,
# as measured: the queries' cells and search arrays, the estimates, the
# layer buffer and terra's own copies peak at about 4.4 times the result
# without groups and 5.8 times with them.
kCopiesInMemory <- 6

# Whether `n_values` doubles fit in terra's memory allowance, decided as
# terra decides for its own results.
fits_in_memory <- function(n_values) {
  opt <- terra::terraOptions(print = FALSE)
  if (isTRUE(opt$todisk)) return(FALSE)
  needed <- n_values * 8 * kCopiesInMemory
  if (length(opt$memmin) && is.finite(opt$memmin) && needed < opt$memmin * 1024^3) return(TRUE)
  allowed <- terra::free_RAM() * 1024
  if (length(opt$memmax) && is.finite(opt$memmax) && opt$memmax > 0) {
    allowed <- min(allowed, opt$memmax * 1024^3)
  }
  needed < opt$memfrac * allowed
}

# A stars result too large for memory: each output estimated block by block
# into a temporary file of its own, and returned as a stars_proxy on those
# files, with a dimension of the groups when there are any. Only a regular
# grid is written so; the queries are those of the grid in memory.
stars_on_disk <- function(target, estimate, outputs, by, keys, threads) {
  dims <- target$dims
  cells <- target$cell_dim
  x <- dims[[1]]
  y <- dims[[2]]
  template <- terra::rast(nrows = cells[2], ncols = cells[1], crs = target$crs$wkt,
                          extent = terra::ext(x$offset, x$offset + cells[1] * x$delta,
                                              y$offset + cells[2] * y$delta, y$offset))
  layout <- stats::setNames(rep(list(if (is.null(by)) "1" else layer_names(keys)),
                                length(outputs)), outputs)
  files <- temporary_files(layout)
  sink <- file_sink(template, layout, files, "FLT8S", NULL, threads = threads)
  done <- FALSE
  on.exit(if (!done) sink$abandon())
  located <- cumsum(target$present)
  as_interrupt(estimate_blocks(template, sink, sum(lengths(layout)),
                               function(mask_values, row, nrows) {
    cell <- (row - 1) * cells[1] + seq_len(nrows * cells[1])
    present <- target$present[cell]
    rows <- located[cell][present]
    list(lon = target$points$lon[rows], lat = target$points$lat[rows],
         grid = grid_rows(target$points$grid, rows), present = present, unlocated = 0L)
  }, function(points) block_layers(estimate(points), points$present, TRUE)))
  as_interrupt(sink$finish())
  done <- TRUE
  cli::cli_inform(
    c(i = paste("The result does not fit in terra's memory allowance: it is a stars_proxy on",
                "{length(files)} temporary file{?s} in {.path {dirname(files[1])}}.")),
    class = "gavrel_result_on_disk")
  proxy <- stars::read_stars(unname(files), proxy = TRUE, quiet = TRUE)
  names(proxy) <- outputs
  if (is.null(by)) return(proxy)
  groups <- group_dimension(by, keys)
  stars::st_set_dimensions(proxy, 3, values = groups$values, names = groups$name)
}

# Whether a stars result goes to temporary files: when terra is there to
# write them, the grid is regular with x before y, as terra's files hold it,
# and it would not fit in memory.
stars_goes_to_disk <- function(target, n_layers) {
  raster <- attr(target$dims, "raster")
  requireNamespace("terra", quietly = TRUE) && !isTRUE(raster$curvilinear) &&
    identical(names(target$dims), raster$dimensions) &&
    all(vapply(target$dims, function(d) is.null(d$values) && is.finite(d$delta), TRUE)) &&
    !fits_in_memory(prod(target$cell_dim) * n_layers)
}

# terra meets an interrupt in its own loops and turns it into an error,
# "[writeValues] interrupted": it is raised again as the interrupt it was,
# for the caller's interrupt handlers rather than its error handlers.
kTerraInterrupted <- "^\\[[A-Za-z]+\\] interrupted"
as_interrupt <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    if (grepl(kTerraInterrupted, conditionMessage(e))) rlang::interrupt()
  })
}

# Side files that terra writes beside a raster file (names, times).
kSideFiles <- c("", ".aux.xml", ".aux.json")

# The deflate level of netCDF files: most of what the highest level saves,
# at a fraction of its time.
kNetcdfCompression <- 4L

# The netCDF types of the data types that a .nc file can take.
kNetcdfTypes <- c(FLT8S = "double", FLT4S = "float", INT4S = "integer", INT2S = "short")

is_netcdf <- function(file) grepl("[.]nc$", file, ignore.case = TRUE)

# Raster values written block by block to `files`, one per raster of the
# layout, each through a file beside it that takes its name only once
# complete: a failed or interrupted call leaves no file behind, and the
# same call can simply be run again. A netCDF file is written whole by
# terra::writeCDF(), which reads its raster a block at a time: its values go
# block by block to a GeoTIFF beside it first, so that memory stays bounded.
file_sink <- function(at, layout, files, datatype, times, by = NULL, threads, labels = NULL) {
  partial <- vapply(files, function(file) {
    tempfile(paste0(".", basename(file), "-"), tmpdir = dirname(file),
             fileext = sub("^[^.]*", "", basename(file)))
  }, "")
  netcdf <- is_netcdf(files)
  staged <- ifelse(netcdf, sub("[.][^.]*$", ".tif", partial), partial)
  outs <- lapply(seq_along(layout), function(j) {
    out <- terra::rast(at, nlyrs = length(layout[[j]]), names = layout[[j]])
    # set before writing, so that terra keeps them beside the file
    if (!is.null(times)) terra::time(out) <- times
    # units only where given: terra writes a side file for any
    units <- if (!is.null(labels)) layout_labels(layout, j, labels)$units
    if (any(nzchar(units))) terra::units(out) <- units
    out
  })
  started <- 0L
  abandon <- function() {
    for (j in seq_len(started)) try(terra::writeStop(outs[[j]]), silent = TRUE)
    unlink(as.vector(outer(unique(c(partial, staged)), kSideFiles, paste0)))
  }
  blocks <- NULL
  # whatever ends the starts early, an interrupt too, abandons the files
  # already started
  all_started <- FALSE
  on.exit(if (!all_started) abandon())
  for (j in seq_along(outs)) {
    # terra's own error names neither the file nor the folder at fault
    b <- tryCatch(
      terra::writeStart(outs[[j]], staged[j],
                        wopt = list(datatype = datatype, names = layout[[j]], progress = 0)),
      error = function(e) {
        abort_argument(sprintf("`filename` \"%s\" cannot be written: %s", files[j],
                               conditionMessage(e)))
      })
    started <- j
    if (j == 1L) blocks <- b
  }
  all_started <- TRUE
  list(
    blocks = blocks,
    write = function(block, row, nrows) {
      for (j in seq_along(outs)) {
        values <- layer_buffer(block$columns[[j]], block$present, length(layout[[j]]),
                               threads)
        terra::writeValues(outs[[j]], values, row, nrows)
      }
    },
    finish = function() {
      for (out in outs) terra::writeStop(out)
      started <<- 0L
      for (j in which(netcdf)) {
        write_netcdf(staged[j], partial[j], names(layout)[j], layout[[j]], times, by, datatype,
                     labels)
        unlink(paste0(staged[j], kSideFiles))
      }
      for (j in seq_along(files)) {
        # side files of an earlier result must not outlive it
        unlink(paste0(files[j], kSideFiles[-1]))
        for (side in kSideFiles) {
          if (file.exists(paste0(partial[j], side))) {
            file.rename(paste0(partial[j], side), paste0(files[j], side))
          }
        }
      }
      Map(function(file, layers) {
        out <- terra::rast(file)
        names(out) <- layers
        out
      }, files, layout)
    },
    abandon = abandon)
}

# A netCDF file (CF conventions) of the raster in the GeoTIFF `staged`:
# without groups, a variable per layer, named after it; with groups, a
# variable named after the output, with the groups along a dimension
# "time" when they are times or dates (which terra and stars read back as
# times), or named after `by` otherwise.
write_netcdf <- function(staged, file, output, layers, times, by, datatype, labels) {
  raster <- terra::rast(staged)
  labels <- with_count_labels(labels)
  # counts are whole numbers: integers, which compress to a fraction of doubles
  prec_of <- function(outputs) {
    ifelse(is_count_output(outputs), "integer", kNetcdfTypes[[datatype]])
  }
  if (is.null(output)) {
    variables <- terra::sds(lapply(seq_along(layers), function(j) raster[[j]]))
    names(variables) <- layers
    terra::longnames(variables) <- unname(labels$long_names[layers])
    terra::units(variables) <- unname(labels$units[layers])
    terra::writeCDF(variables, file, prec = prec_of(layers), compression = kNetcdfCompression)
  } else {
    if (!is.null(times)) terra::time(raster) <- times
    terra::writeCDF(raster, file, varname = output, longname = labels$long_names[[output]],
                    unit = labels$units[[output]], prec = prec_of(output),
                    compression = kNetcdfCompression, zname = if (is.null(times)) by else "time")
  }
}

# Whether a `filename` and `overwrite` can take the result of `at`.
check_output_file <- function(filename, overwrite, at) {
  check_flag(overwrite, "overwrite")
  if (is.null(filename)) return(invisible())
  if (!is_spat_raster(at)) abort_argument("`filename` needs `at` to be a terra SpatRaster.")
  if (!is.character(filename) || length(filename) != 1L || is.na(filename)) {
    abort_argument("`filename` must be a single file name.")
  }
  # formats that keep every layer, names and times in one file beside its side files
  if (!grepl("[.](tif|tiff|nc|img)$", filename, ignore.case = TRUE)) {
    abort_argument(sprintf(paste("`filename` \"%s\" must end in .tif, .tiff, .nc or .img, the",
                                 "formats that keep every layer in one file."), filename))
  }
  if (!dir.exists(dirname(filename))) {
    abort_argument(sprintf("`filename` \"%s\" lies in a folder that does not exist.", filename))
  }
  if (is_netcdf(filename)) need_package("ncdf4", "filename", "a netCDF file")
}

# Whether the files a result is written to may be replaced.
check_existing_files <- function(files, overwrite) {
  existing <- files[file.exists(as.character(files))]
  if (length(existing) && !overwrite) {
    abort_argument(sprintf("`filename` \"%s\" exists already: set `overwrite = TRUE` to replace it.",
                           existing[1]))
  }
}

# The data types terra writes.
kDatatypes <- c("INT1U", "INT2U", "INT2S", "INT4U", "INT4S", "FLT4S", "FLT8S")

check_datatype <- function(datatype, filename) {
  quoted <- function(x) paste0("\"", x, "\"", collapse = ", ")
  if (!is.character(datatype) || length(datatype) != 1L || !datatype %in% kDatatypes) {
    abort_argument(sprintf("`datatype` must be one of %s.", quoted(kDatatypes)))
  }
  if (!is.null(filename) && is_netcdf(filename) && !datatype %in% names(kNetcdfTypes)) {
    abort_argument(sprintf("`datatype` \"%s\" has no netCDF type: a .nc file takes one of %s.",
                           datatype, quoted(names(kNetcdfTypes))))
  }
}

# `units` or `long_names`: NULL, or text named by some of `values`, for
# the layers of a terra raster result and its files.
check_output_labels <- function(labels, name, values, at) {
  if (is.null(labels)) return(invisible())
  if (!is.character(labels) || is.null(names(labels)) || anyNA(labels) ||
      anyNA(names(labels)) || !all(nzchar(names(labels)))) {
    abort_argument(sprintf("`%s` must be text named by values (%s), as in `%s = c(%s = \"...\")`.",
                           name, paste0("\"", values, "\"", collapse = ", "), name, values[1]))
  }
  unknown <- setdiff(names(labels), values)
  if (length(unknown)) {
    abort_argument(ended(sprintf("`%s` names \"%s\", which is not one of `values` (%s)%s", name,
                                 unknown[1], paste0("\"", values, "\"", collapse = ", "),
                                 habit_hint(unknown[1], values))))
  }
  if (anyDuplicated(names(labels))) {
    abort_argument(sprintf("`%s` names \"%s\" twice.", name,
                           names(labels)[anyDuplicated(names(labels))]))
  }
  if (!inherits(at, "SpatRaster")) {
    abort_argument(sprintf(
      "`%s` labels the layers of a SpatRaster result; `at` is not a SpatRaster.", name))
  }
}

# Each output's unit and long name, as given for the values ("" for none):
# a value's bounds and trend are in its unit, and named after it.
output_labels <- function(outputs, units, long_names, values, level = NULL) {
  label <- function(given, describe) {
    out <- stats::setNames(rep("", length(outputs)), outputs)
    for (v in intersect(names(given), values)) {
      for (suffix in c("", "_lower", "_upper", "_trend")) {
        output <- paste0(v, suffix)
        if (output %in% outputs) out[[output]] <- describe(given[[v]], suffix)
      }
    }
    out
  }
  percent <- if (!is.null(level)) paste0(format(100 * level), " %")
  described <- function(name, suffix) {
    switch(suffix,
           "_lower" = sprintf("%s, lower bound of the %s prediction interval", name, percent),
           "_upper" = sprintf("%s, upper bound of the %s prediction interval", name, percent),
           "_trend" = paste0(name, ", trend"),
           name)
  }
  list(units = label(units, function(unit, suffix) unit), long_names = label(long_names, described))
}

# The labels of a netCDF file, which describes every variable: the counts
# (n_a, n_b, n_a_<value>, ...) take CF's unit of a number and long names of
# their own.
with_count_labels <- function(labels) {
  outputs <- names(labels$units)
  counts <- is_count_output(outputs)
  set <- ifelse(startsWith(outputs, "n_a"), "primary", "secondary")
  of <- ifelse(nchar(outputs) > 3, paste(" for", substring(outputs, 5)), "")
  labels$units[counts] <- "1"
  labels$long_names[counts] <- paste0("number of ", set, " neighbours used", of)[counts]
  labels
}

# The count outputs, which no value's name can take.
is_count_output <- function(outputs) grepl("^n_[ab]($|_)", outputs)

# The units of each layer of raster j of a layout, and its long name (one
# per raster: none for the one raster of every output).
layout_labels <- function(layout, j, labels) {
  output <- names(layout)[j]
  if (is.null(output)) return(list(units = unname(labels$units[layout[[j]]]), long_name = ""))
  list(units = rep(labels$units[[output]], length(layout[[j]])),
       long_name = labels$long_names[[output]])
}
