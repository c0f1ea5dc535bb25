# Time series of rasters that the next tool reads back: netCDF files, stars
# time dimensions, layer names across a clock change, zones in messages,
# times read from files as text.
q <- quake_sets()

# Both networks repeated for each of `groups` (a column `by`), with a value
# that differs from group to group.
grouped_sets <- function(groups, by = "time") {
  lapply(q[c("primary", "secondary")], function(t) {
    sets <- lapply(seq_along(groups), function(i) {
      t$mag <- t$mag + i / 10
      t[[by]] <- groups[i]
      t
    })
    do.call(rbind, sets)
  })
}

series_call <- function(at, sets, by = "time", ...) {
  blend_at(at, sets$primary, sets$secondary, k_a = 7, k_b = 4, values = c("mag", "depth"),
           by = by, ...)
}

small_grid <- function() {
  grid <- terra::rast(xmin = 170, xmax = 180, ymin = -30, ymax = -20, ncols = 5, nrows = 4,
                      crs = "EPSG:4326", vals = 1)
  grid[3] <- NA
  grid
}

# The values of each layer as a matrix, NaN and NA alike.
plain_values <- function(r) {
  v <- unname(terra::values(r))
  v[is.nan(v)] <- NA
  v
}

outputs <- c("mag", "depth", "n_a", "n_b")

test_that("netCDF files keep the groups' times for terra and stars, and the outputs' names", {
  skip_if_not_installed("terra")
  skip_if_not_installed("ncdf4")
  skip_if_not_installed("stars")
  terra::terraOptions(progress = 0)
  grid <- small_grid()
  folder <- withr::local_tempdir()
  cases <- list(days = as.Date("2020-01-30") + 0:2,
                hours = as.POSIXct("2005-10-30", tz = "Europe/Berlin") + 3600 * 0:3)
  for (name in names(cases)) {
    times <- cases[[name]]
    sets <- grouped_sets(times)
    in_memory <- series_call(grid, sets)
    file <- file.path(folder, paste0(name, ".nc"))
    on_file <- series_call(grid, sets, filename = file)
    expect_identical(names(on_file), outputs)
    files <- file.path(folder, paste0(name, "_", outputs, ".nc"))
    for (j in seq_along(outputs)) {
      expect_identical(names(on_file[[j]]), names(in_memory[[j]]))
      back <- terra::rast(files[j])
      # one variable per output, the groups along its time dimension
      expect_identical(terra::varnames(back), outputs[j])
      expect_equal(terra::time(back), times, ignore_attr = "tzone")
      expect_identical(plain_values(back), plain_values(in_memory[[j]]))
      read <- stars::read_stars(files[j], quiet = TRUE)
      expect_identical(names(stars::st_dimensions(read)), c("x", "y", "time"))
      expect_equal(as.numeric(stars::st_get_dimension_values(read, "time")),
                   as.numeric(as.POSIXct(times)))
    }
  }
  # every file complete, none left beside them
  expect_setequal(list.files(folder, all.files = TRUE, no.. = TRUE),
                  paste0(rep(names(cases), each = 4), "_", outputs, ".nc"))
  # without groups: one file, a variable per output, named after it
  plain <- file.path(folder, "plain.nc")
  r <- blend_at(grid, q$primary, q$secondary, k_a = 7, k_b = 4, values = c("mag", "depth"),
                filename = plain, datatype = "FLT4S")
  back <- terra::rast(plain)
  expect_identical(names(back), outputs)
  expect_identical(names(stars::read_stars(plain, quiet = TRUE)), outputs)
  floats <- file.path(folder, "floats.tif")
  terra::writeRaster(blend_at(grid, q$primary, q$secondary, k_a = 7, k_b = 4,
                              values = c("mag", "depth")), floats, datatype = "FLT4S")
  expect_identical(plain_values(back), plain_values(terra::rast(floats)))
})

test_that("results carry units and long names; netCDF files are compressed, their counts integers", {
  skip_if_not_installed("terra")
  skip_if_not_installed("ncdf4")
  terra::terraOptions(progress = 0)
  folder <- withr::local_tempdir()
  sets <- grouped_sets(as.Date("2020-01-30") + 0:1)
  labels <- list(units = c(mag = "1", depth = "km"), long_names = c(depth = "hypocentre depth"))
  meant <- list(units = c(mag = "1", depth = "km", n_a = "1", n_b = "1"),
                long = c(mag = "", depth = "hypocentre depth",
                         n_a = "number of primary neighbours used",
                         n_b = "number of secondary neighbours used"))
  in_memory <- do.call(series_call, c(list(small_grid(), sets), labels))
  given <- function(x) replace(x, 3:4, "")
  expect_identical(terra::longnames(in_memory), unname(given(meant$long)))
  expect_identical(lapply(outputs, function(o) terra::units(in_memory[[o]])),
                   lapply(given(meant$units), rep, 2), ignore_attr = "names")
  expect_identical(terra::units(in_memory), unname(given(meant$units)))
  do.call(series_call, c(list(small_grid(), sets, filename = file.path(folder, "daily.nc")),
                         labels))
  for (o in outputs) {
    file <- file.path(folder, paste0("daily_", o, ".nc"))
    nc <- ncdf4::nc_open(file)
    variable <- nc$var[[o]]
    expect_identical(c(variable$units, variable$longname, variable$prec),
                     c(meant$units[[o]], if (nzchar(meant$long[[o]])) meant$long[[o]] else o,
                       if (o %in% c("n_a", "n_b")) "int" else "double"), label = o)
    expect_identical(variable$compression, 4L, label = o)
    ncdf4::nc_close(nc)
    expect_identical(plain_values(terra::rast(file)), plain_values(in_memory[[o]]), label = o)
  }
  # without groups: a variable per output in one file; a GeoTIFF keeps the units
  plain <- blend_at(small_grid(), q$primary, q$secondary, values = c("mag", "depth"), k_a = 7,
                    k_b = 4, units = labels$units, filename = file.path(folder, "plain.nc"))
  expect_identical(terra::units(plain), unname(meant$units))
  expect_identical(terra::longnames(terra::sds(file.path(folder, "plain.nc")))[3:4],
                   unname(meant$long[3:4]))
  tif <- blend_at(small_grid(), q$primary, q$secondary, values = c("mag", "depth"), k_a = 7,
                  k_b = 4, units = labels$units, filename = file.path(folder, "plain.tif"))
  expect_identical(terra::units(terra::rast(file.path(folder, "plain.tif"))),
                   unname(given(meant$units)))
  # labels name values, and label rasters
  expect_argument_errors(blend_at, list(at = small_grid(), primary = q$primary,
                                        values = c("mag", "depth")), list(
    list(list(units = "1"),
         "`units` must be text named by values (\"mag\", \"depth\"), as in `units = c(mag = \"...\")`."),
    list(list(units = c(magnitude = "1")),
         "`units` names \"magnitude\", which is not one of `values` (\"mag\", \"depth\")."),
    list(list(long_names = "depth"), "`long_names` must be text named by values"),
    list(list(units = c(dpth = "km")),
         "`units` names \"dpth\", which is not one of `values` (\"mag\", \"depth\"): did you mean `depth`?"),
    list(list(units = c(mag = "1", mag = "2")), "`units` names \"mag\" twice."),
    list(list(at = q$at, units = c(mag = "1")),
         "`units` labels the layers of a SpatRaster result; `at` is not a SpatRaster.")))
})

test_that("a netCDF file that fails while it is written leaves nothing behind", {
  skip_if_not_installed("terra")
  skip_if_not_installed("ncdf4")
  terra::terraOptions(progress = 0)
  folder <- withr::local_tempdir()
  sets <- grouped_sets(as.Date("2020-01-30") + 0:1)
  # a failure and an interrupt while the third output's file is written
  for (stop_call in list(quote(stop("disk full")), quote(rlang::interrupt()))) {
    trace("write_netcdf", bquote(if (output == "n_a") .(stop_call)), print = FALSE,
          where = asNamespace("gavrel"))
    ended <- tryCatch(series_call(small_grid(), sets, filename = file.path(folder, "daily.nc")),
                      error = function(e) "error", interrupt = function(i) "interrupt")
    suppressMessages(untrace("write_netcdf", where = asNamespace("gavrel")))
    expect_true(ended %in% c("error", "interrupt"))
    expect_length(list.files(folder, all.files = TRUE, no.. = TRUE), 0)
  }
  expect_error(series_call(small_grid(), sets, filename = file.path(folder, "daily.nc"),
                           datatype = "INT2U"),
               "`datatype` \"INT2U\" has no netCDF type: a .nc file takes one of \"FLT8S\"",
               fixed = TRUE, class = "gavrel_argument_error")
})

test_that("times and dates of a stars result are a dimension \"time\" that terra reads", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  terra::terraOptions(progress = 0)
  old <- terra::terraOptions(print = FALSE)
  on.exit(terra::terraOptions(todisk = old$todisk))
  at <- stars::st_as_stars(small_grid())
  cases <- list(list(groups = as.Date("2020-01-30") + 0:2, by = "date", dim = "time"),
                list(groups = as.POSIXct("2020-01-30", tz = "UTC") + 3600 * 0:2, by = "hour",
                     dim = "time"),
                list(groups = c(3, 5, 8), by = "run", dim = "run"))
  for (todisk in c(FALSE, TRUE)) {
    terra::terraOptions(todisk = todisk)
    for (case in cases) {
      s <- suppressMessages(series_call(at, grouped_sets(case$groups, case$by), by = case$by))
      expect_identical(inherits(s, "stars_proxy"), todisk)
      expect_identical(names(stars::st_dimensions(s)), c("x", "y", case$dim))
      expect_equal(stars::st_get_dimension_values(s, case$dim), case$groups)
      if (!todisk) {
        # stars writes only arrays whose every dimension is named
        expect_identical(names(dim(s[["mag"]])), c("x", "y", case$dim))
        file <- tempfile(fileext = ".nc")
        # GDAL's own notes on the regular x and y axes are not the package's
        suppressWarnings(stars::write_mdim(s["mag"], file, as_float = FALSE))
        back <- as.vector(suppressWarnings(stars::read_mdim(file))$mag)
        expect_identical(is.na(back), is.na(as.vector(s$mag)))
        expect_identical(back[!is.na(back)], as.vector(s$mag)[!is.na(back)])
        unlink(file)
      }
      if (case$dim == "time") {
        # terra reads a proxy one attribute at a time
        r <- terra::rast(if (todisk) s["mag"] else s)
        expect_equal(terra::nlyr(r), 3 * if (todisk) 1 else length(outputs))
        expect_identical(unname(terra::values(r)[, 1]), as.vector(stars::st_as_stars(s)$mag[, , 1]))
      }
    }
  }
})

test_that("hourly layers keep unique names across the autumn clock change", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  # 02:00 comes twice in Berlin on 2005-10-30, in summer and in winter time
  hours <- as.POSIXct("2005-10-30 00:00", tz = "Europe/Berlin") + 3600 * 0:4
  expect_identical(anyDuplicated(format(hours)), 4L)
  layers <- c("2005-10-30T00:00:00+02:00", "2005-10-30T01:00:00+02:00",
              "2005-10-30T02:00:00+02:00", "2005-10-30T02:00:00+01:00",
              "2005-10-30T03:00:00+01:00")
  sets <- grouped_sets(hours)
  grid <- small_grid()
  folder <- withr::local_tempdir()
  in_memory <- series_call(grid, sets)
  on_file <- series_call(grid, sets, filename = file.path(folder, "hourly.tif"))
  read_back <- terra::rast(file.path(folder, "hourly_mag.tif"))
  for (mag in list(in_memory[["mag"]], on_file[["mag"]], read_back)) {
    expect_identical(names(mag), layers)
    # the real times, whatever the names
    expect_equal(terra::time(mag), hours, ignore_attr = "tzone")
    # each hour is its own layer, found by its name
    winter <- mag[["2005-10-30T02:00:00+01:00"]]
    expect_equal(terra::nlyr(winter), 1)
    expect_identical(plain_values(winter), plain_values(mag)[, 4, drop = FALSE])
  }
  one <- lapply(sets, function(t) t[t$time == hours[4], names(t) != "time"])
  alone <- blend_at(grid, one$primary, one$secondary, k_a = 7, k_b = 4, values = c("mag", "depth"))
  expect_identical(plain_values(in_memory[["mag"]][[layers[4]]]), plain_values(alone[["mag"]]))
  # times in UTC are named with a zero offset; groups within a second apart
  utc <- series_call(grid, grouped_sets(as.POSIXct("2005-10-30", tz = "UTC") + c(0, 3600)))
  expect_identical(names(utc[["n_b"]]), c("2005-10-30T00:00:00+00:00", "2005-10-30T01:00:00+00:00"))
  split <- series_call(grid, grouped_sets(as.POSIXct("2005-10-30", tz = "UTC") + c(0, 0.5)))
  expect_identical(names(split[["n_b"]]), c("2005-10-30T00:00:00.000000+00:00",
                                            "2005-10-30T00:00:00.500000+00:00"))
})

test_that("groups that are numbers printing alike name their layers apart", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  groups <- c(0.3, 0.1 + 0.2, 2)
  maps <- series_call(small_grid(), grouped_sets(groups, by = "level"), by = "level")
  shown <- names(maps[["mag"]])
  expect_identical(anyDuplicated(shown), 0L)
  expect_identical(as.double(shown), sort(groups))
})

test_that("groups told in messages show their time zone; a network that matches none warns", {
  hours <- as.POSIXct("2026-07-01 10:00", tz = "UTC") + 3600 * 0:2
  sets <- grouped_sets(hours)
  # the secondary table's clock times read in Berlin, two hours earlier
  shifted <- sets
  shifted$secondary$time <- as.POSIXct(format(shifted$secondary$time), tz = "Europe/Berlin")
  r <- conditions_of(series_call(q$at, shifted), "gavrel_unmatched_groups")
  told <- conditionMessage(r$conditions[[1]])
  expect_match(told, "2 groups of `time` in `primary` have no secondary rows", fixed = TRUE)
  expect_match(told, "2026-07-01 11:00:00 UTC and 2026-07-01 12:00:00 UTC", fixed = TRUE)
  expect_match(told, "2026-07-01 10:00:00 CEST and 2026-07-01 11:00:00 CEST", fixed = TRUE)
  # some groups matched: no warning
  expect_no_warning(suppressMessages(series_call(q$at, shifted)))
  # none matched: the secondary network is lost, which warns
  apart <- sets
  apart$secondary$time <- as.POSIXct(format(apart$secondary$time), tz = "America/New_York")
  w <- conditions_of(suppressMessages(series_call(q$at, apart)), "gavrel_secondary_unmatched")
  expect_length(w$conditions, 1)
  expect_s3_class(w$conditions[[1]], "warning")
  warned <- conditionMessage(w$conditions[[1]])
  expect_match(warned, "No group of `time` in `secondary` matches one in `primary`", fixed = TRUE)
  expect_match(warned, "`primary` has 2026-07-01 10:00:00 UTC, 2026-07-01 11:00:00 UTC,",
               fixed = TRUE)
  expect_match(warned, "`secondary` has 2026-07-01 10:00:00 EDT", fixed = TRUE)
  expect_match(warned, "read in their own time zone", fixed = TRUE)
  expect_true(all(w$value$n_b == 0))
  # text that matches nothing warns too, without the hint about zones
  text <- lapply(sets, function(t) transform(t, time = format(time)))
  text$secondary$time <- sub("2026-07-01", "01/07/2026", text$secondary$time)
  w <- conditions_of(suppressMessages(series_call(q$at, text)), "gavrel_secondary_unmatched")
  expect_length(w$conditions, 1)
  expect_no_match(conditionMessage(w$conditions[[1]]), "time zone")
  # an empty secondary set is told as such, not as unmatched groups
  expect_no_warning(suppressMessages(series_call(q$at, list(primary = sets$primary,
                                                            secondary = sets$secondary[0, ]))))
})

test_that("ISO dates and times read as text are times of raster results", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  grid <- small_grid()
  cases <- list(
    list(text = c("2020-01-31", "2020-02-01"), times = as.Date(c("2020-01-31", "2020-02-01"))),
    list(text = c("2020-01-31 12:00", "2020-01-31 13:00"),
         times = as.POSIXct(c("2020-01-31 12:00", "2020-01-31 13:00"), tz = "UTC")),
    list(text = c("2020-01-31T12:00:00+02:00", "2020-01-31T12:30:00.5Z"),
         times = as.POSIXct("2020-01-31 10:00", tz = "UTC") + c(0, 9000.5)),
    # not every group a valid ISO date: no times
    list(text = c("2020-01-31", "2020-02-30"), times = NULL),
    list(text = c("2020-01-31", "2020-01-31 12:00"), times = NULL),
    list(text = c("31/01/2020", "01/02/2020"), times = NULL))
  for (case in cases) {
    d <- series_call(grid, grouped_sets(case$text))
    # names as given, in the order of the text
    expect_identical(names(d[["mag"]]), sort(case$text))
    if (is.null(case$times)) {
      expect_true(all(is.na(terra::time(d[["mag"]]))))
    } else {
      expect_equal(terra::time(d[["mag"]]), case$times[order(case$text)])
    }
  }
  skip_if_not_installed("stars")
  s <- series_call(stars::st_as_stars(grid), grouped_sets(cases[[1]]$text))
  expect_identical(names(stars::st_dimensions(s)), c("x", "y", "time"))
  expect_equal(stars::st_get_dimension_values(s, "time"), cases[[1]]$times)
})

test_that("times as strptime() gives them are the times they stand for", {
  hours <- as.POSIXct("2005-10-30 01:00", tz = "Europe/Berlin") + 3600 * 0:2
  sets <- grouped_sets(hours)
  # the column a table takes from `table$time <- strptime(...)`
  local <- lapply(sets, function(t) {
    t$time <- as.POSIXlt(t$time)
    t
  })
  expect_s3_class(local$primary$time, "POSIXlt")
  for (mixed in list(local, list(primary = local$primary, secondary = sets$secondary))) {
    expect_identical(series_call(q$at, mixed), series_call(q$at, sets))
  }
  # groups that only the primary table has are told with their time and zone
  r <- conditions_of(series_call(q$at, list(primary = local$primary,
                                            secondary = local$secondary[1:5, ])),
                     "gavrel_unmatched_groups")
  expect_match(conditionMessage(r$conditions[[1]]),
               "2005-10-30 02:00:00 CEST and 2005-10-30 02:00:00 CET", fixed = TRUE)
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  grid <- small_grid()
  maps <- series_call(grid, local)[["mag"]]
  expected <- series_call(grid, sets)[["mag"]]
  expect_identical(names(maps), names(expected))
  expect_identical(terra::time(maps), terra::time(expected))
  skip_if_not_installed("stars")
  s <- series_call(stars::st_as_stars(grid), local)
  expect_identical(names(stars::st_dimensions(s)), c("x", "y", "time"))
  expect_equal(stars::st_get_dimension_values(s, "time"), hours)
})

test_that("a long series in memory, estimated in blocks of rows, keeps each group in its layer and each cell in place", {
  skip_if_not_installed("terra")
  # 64 groups of 4 outputs: a block of cells holds 327 of the 400 rows
  sets <- grouped_sets(as.Date("2020-01-01") + 0:63)
  grid <- terra::rast(xmin = 170, xmax = 180, ymin = -30, ymax = -20, ncols = 50, nrows = 400,
                      crs = "EPSG:4326", vals = 1)
  # masked cells in both blocks, one the first of the second
  masked <- c(1, 50 * 200 + 7, 50 * 327 + 1, 50 * 399 + 3)
  grid[masked] <- NA
  maps <- series_call(grid, sets, threads = 2)
  kept <- setdiff(seq_len(terra::ncell(grid)), masked)
  centres <- terra::xyFromCell(grid, kept)
  table <- series_call(data.frame(lon = centres[, 1], lat = centres[, 2]), sets, threads = 2)
  for (output in outputs) {
    values <- plain_values(maps[[output]])
    expect_true(all(is.na(values[masked, ])))
    expect_identical(values[kept, ], matrix(as.double(table[[output]]), length(kept)))
  }
})
