# Users' data shapes: each path against blend_at() on plain longitude/latitude tables.
quake_call <- function(at, primary = q$primary, secondary = q$secondary, ...) {
  blend_at(at, primary, secondary, k_a = 7, k_b = 4, values = c("mag", "depth"), ...)
}
q <- quake_sets()

test_that("sf queries give sf results with at's geometry, in any coordinate system", {
  skip_if_not_installed("sf")
  expected <- quake_call(q$at)[c("mag", "depth", "n_a", "n_b")]
  site <- seq_len(nrow(q$at))
  at_sf <- sf::st_as_sf(cbind(q$at, site = site), coords = c("lon", "lat"), crs = 4326)
  r <- quake_call(at_sf)
  expect_s3_class(r, "sf")
  # at's attributes, then the estimates
  expect_identical(sf::st_drop_geometry(r), cbind(site = site, expected), ignore_attr = "row.names")
  expect_identical(row.names(r), row.names(at_sf))
  expect_identical(sf::st_geometry(r), sf::st_geometry(at_sf))
  expect_identical(sf::st_drop_geometry(quake_call(sf::st_geometry(at_sf))), expected)
  # projected queries and observations: the search runs on the coordinates that
  # PROJ gives back, and the result keeps at's own system
  at_utm <- sf::st_transform(at_sf, 32760)
  primary_utm <- sf::st_transform(sf::st_as_sf(q$primary, coords = c("lon", "lat"), crs = 4326),
                                  32760)
  lonlat <- function(x) {
    xy <- sf::st_coordinates(sf::st_transform(x, 4326))
    data.frame(lon = xy[, 1], lat = xy[, 2])
  }
  r <- quake_call(at_utm, primary_utm)
  expect_identical(sf::st_crs(r), sf::st_crs(32760))
  expect_identical(estimates_of(sf::st_drop_geometry(r)),
                   estimates_of(quake_call(lonlat(at_utm), cbind(lonlat(primary_utm), q$primary[3:4]))))
})

test_that("rasters are estimated at the centres of the cells their first layer keeps", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  on.exit(terra::terraOptions(steps = 4, progress = 3))
  grid <- terra::rast(xmin = 165, xmax = 188, ymin = -38, ymax = -10, ncols = 23, nrows = 17,
                      crs = "EPSG:4326")
  terra::values(grid) <- seq_len(terra::ncell(grid))
  masked <- c(1, 40, 41, 391)
  grid[masked] <- NA
  kept <- setdiff(seq_len(terra::ncell(grid)), masked)
  centres <- terra::xyFromCell(grid, kept)
  expected <- estimates_of(quake_call(data.frame(lon = centres[, 1], lat = centres[, 2])))
  check_layers <- function(values) {
    expect_true(all(is.na(values[masked, ])))
    expect_identical(unname(values[kept, ]), unname(expected))
  }
  r <- quake_call(grid)
  expect_s4_class(r, "SpatRaster")
  expect_identical(names(r), c("mag", "depth", "n_a", "n_b"))
  expect_true(terra::compareGeom(r, grid))
  check_layers(terra::values(r))
  # written block by block: the same values
  file <- withr::local_tempfile(fileext = ".tif")
  terra::terraOptions(steps = 5)
  on_file <- quake_call(grid, filename = file)
  expect_true(file.exists(file))
  expect_identical(unique(terra::datatype(on_file)), "FLT8S")
  # terra reads a missing cell back from the file as NaN
  from_file <- terra::values(on_file)
  from_file[is.nan(from_file)] <- NA
  check_layers(from_file)
  # more cells than are estimated at once: terra's blocks are cut further
  terra::terraOptions(steps = 1)
  wide <- terra::rast(xmin = 165, xmax = 188, ymin = -38, ymax = -10, ncols = 520, nrows = 600,
                      crs = "EPSG:4326", vals = 1)
  wide_file <- withr::local_tempfile(fileext = ".tif")
  from_file <- terra::values(quake_call(wide, filename = wide_file))
  from_file[is.nan(from_file)] <- NA
  expect_identical(from_file, terra::values(quake_call(wide)))
  # stars: the same grid, the same estimates
  skip_if_not_installed("stars")
  s <- quake_call(stars::st_as_stars(grid))
  expect_s3_class(s, "stars")
  expect_identical(names(s), c("mag", "depth", "n_a", "n_b"))
  check_layers(vapply(names(s), function(v) as.vector(s[[v]]), numeric(terra::ncell(grid))))
  # y before x: each cell keeps its own place
  flipped <- quake_call(aperm(stars::st_as_stars(grid), c(2, 1)))
  expect_identical(lapply(aperm(flipped, c(2, 1)), as.vector), lapply(s, as.vector))
  # a projected raster: queries at its cell centres transformed to longitude/latitude
  utm <- terra::project(grid, "EPSG:32760")
  r <- quake_call(utm)
  present <- which(!is.na(terra::values(utm[[1]], mat = FALSE)))
  ll <- terra::project(terra::xyFromCell(utm, present), from = terra::crs(utm), to = "EPSG:4326")
  expect_identical(unname(terra::values(r)[present, ]),
                   estimates_of(quake_call(data.frame(lon = ll[, 1], lat = ll[, 2]))))
  # longitude/latitude from another prime meridian, as terra and stars hold
  # it: transformed like a projected grid, not taken as it stands
  paris <- terra::rast(terra::ext(grid) - c(2.337229, 2.337229, 0, 0), nrows = nrow(grid),
                       ncols = ncol(grid), crs = "+proj=longlat +datum=WGS84 +pm=paris")
  ll <- terra::project(terra::xyFromCell(paris, seq_len(terra::ncell(paris))),
                       from = terra::crs(paris), to = "EPSG:4326")
  expected <- estimates_of(quake_call(data.frame(lon = ll[, 1], lat = ll[, 2])))
  expect_identical(unname(terra::values(quake_call(paris))), expected)
  from_stars <- quake_call(stars::st_as_stars(terra::init(paris, 1)))
  expect_identical(unname(sapply(from_stars, as.vector)), expected)
})

test_that("lonlat rasters with rows masked whole or past a pole, of one row or one column, equal the table path", {
  skip_if_not_installed("terra")
  cells <- function(ncols, nrows, ymin, ymax, xmin = 165, xmax = 188) {
    terra::rast(xmin = xmin, xmax = xmax, ymin = ymin, ymax = ymax, ncols = ncols, nrows = nrows,
                crs = "EPSG:4326", vals = 1)
  }
  # more cells than one thread forms or binds at once, with its first, a
  # middle and its last row masked whole, the first and last cells of rows,
  # and a diagonal of cells
  wide <- cells(260, 140, -38, -10)
  wide[c(seq_len(260), 260 * 70 + seq_len(260), 260 * 139 + seq_len(260), 260 * 30 + 1,
         260 * 126 + 260, seq(5, 260 * 140, by = 261))] <- NA
  polar <- cells(15, 16, 80, 96, 170, 185)
  polar[c(20:22, 15 * 5 + 1)] <- NA
  row <- cells(40, 1, -20, -19.9)
  column <- cells(1, 50, -38, -10, 179, 179.2)
  column[c(1, 50)] <- NA
  sets <- lapply(q[c("primary", "secondary")], function(t) {
    rbind(cbind(t, day = 1), cbind(transform(t, mag = mag + 1), day = 2))
  })
  # the polar grid lies far outside the quakes' area, as meant here
  far_queries_meant(for (grid in list(wide, polar, row, column)) {
    centres <- terra::xyFromCell(grid, seq_len(terra::ncell(grid)))
    present <- !is.na(terra::values(grid, mat = FALSE))
    kept <- present & abs(centres[, 2]) <= 90
    table <- data.frame(lon = centres[kept, 1], lat = centres[kept, 2])
    r <- conditions_of(quake_call(grid, threads = 2), "gavrel_unprojectable_cells")
    expect_length(r$conditions, as.integer(any(present & !kept)))
    if (any(present & !kept)) {
      expect_match(conditionMessage(r$conditions[[1]]),
                   sprintf("^. %d cells of `at` have no longitude/latitude", sum(present & !kept)))
    }
    values <- terra::values(r$value)
    expect_true(all(is.na(values[!kept, ])))
    expect_identical(unname(values[kept, ]), estimates_of(quake_call(table, threads = 2)))
    # groups: each output's layers bound from one column of every group
    days <- suppressMessages(blend_at(grid, sets$primary, sets$secondary, k_a = 7, k_b = 4,
                                      values = c("mag", "depth"), by = "day", threads = 2))
    by_table <- blend_at(table, sets$primary, sets$secondary, k_a = 7, k_b = 4,
                         values = c("mag", "depth"), by = "day", threads = 2)
    for (output in c("mag", "depth", "n_a", "n_b")) {
      layers <- unname(terra::values(days[[output]]))
      expect_true(all(is.na(layers[!kept, ])))
      expect_identical(layers[kept, ], matrix(as.double(by_table[[output]]), sum(kept)))
    }
  })
})

test_that("missing readings are left out, each value's apart, with one message per set", {
  primary <- q$primary
  primary$mag[c(3, 90)] <- NA
  primary[5, c("mag", "depth")] <- NA
  secondary <- q$secondary
  secondary$depth[7] <- NA
  r <- conditions_of(quake_call(q$at, primary, secondary), "gavrel_missing_values")
  told <- vapply(r$conditions, conditionMessage, "")
  expect_length(told, 2)
  expect_match(told[1], paste("Left out 3 observations without `mag` and 1 without `depth` from",
                              "`primary` (na_rm = TRUE): each value is estimated from the",
                              "observations that have it."), fixed = TRUE)
  expect_match(told[2], "Left out 1 observation without `depth` from `secondary`", fixed = TRUE)
  # each value as the call on the rows that have it, with that value alone
  for (v in c("mag", "depth")) {
    alone <- blend_at(q$at, primary[!is.na(primary[[v]]), ], secondary[!is.na(secondary[[v]]), ],
                      k_a = 7, k_b = 4, values = v)
    expect_identical(r$value[[v]], alone[[v]])
    expect_identical(r$value[[paste0("n_a_", v)]], alone$n_a)
    expect_identical(r$value[[paste0("n_b_", v)]], alone$n_b)
  }
  expect_identical(names(r$value), c("lon", "lat", "mag", "depth", "n_a_mag", "n_b_mag",
                                     "n_a_depth", "n_b_depth"))
  # gaps that are the same for both values leave out those rows, counted once
  both <- conditions_of(quake_call(q$at, primary[-(c(3, 90, 7)), ], secondary[-7, ]),
                        "gavrel_missing_values")
  expect_match(conditionMessage(both$conditions[[1]]),
               "Left out 1 observation with a missing value from `primary`", fixed = TRUE)
  expect_identical(both$value, quake_call(q$at, primary[-c(3, 5, 7, 90), ], secondary[-7, ]))
  kept <- quake_call(q$at, primary, secondary, na_rm = FALSE)
  expect_true(anyNA(kept$mag) && !anyNA(kept$n_a))
})

test_that("queries short of min_a get NA, short of min_b use the primary set alone", {
  args <- list(max_dist_a = 3e5, max_dist_b = 2e5)
  plain <- do.call(quake_call, c(list(q$at), args))
  primary_only <- do.call(quake_call, c(list(q$at, q$primary, NULL), args))
  r <- do.call(quake_call, c(list(q$at, min_a = 5, min_b = 3), args))
  short_a <- plain$n_a < 5
  short_b <- !short_a & plain$n_b < 3
  expect_true(any(short_a) && any(short_b) && any(!short_a & !short_b))
  expect_true(all(is.na(r$mag[short_a])) && all(r$n_a[short_a] == 0) && all(r$n_b[short_a] == 0))
  expect_identical(r[short_b, c("mag", "depth", "n_a")], primary_only[short_b, c("mag", "depth", "n_a")])
  expect_true(all(r$n_b[short_b] == 0))
  expect_identical(r[!short_a & !short_b, ], plain[!short_a & !short_b, ])
})

# Three hours of both networks: the first two with every station, in one
# order, the third with a few less; values that differ from hour to hour,
# one of them missing.
hourly_quakes <- function(hours = as.POSIXct("2026-01-01", tz = "UTC") + 3600 * c(2, 0, 1)) {
  complete <- lapply(q[c("primary", "secondary")], function(t) {
    do.call(rbind, lapply(seq_along(hours), function(h) {
      cbind(t[if (h == 3) -(1:5) else seq_len(nrow(t)), ], hour = hours[h])
    }))
  })
  complete$primary$mag <- complete$primary$mag + as.numeric(complete$primary$hour) / 1e5
  complete$secondary$depth <- complete$secondary$depth * (1 + as.numeric(complete$secondary$hour) / 1e5)
  complete$primary[2 * nrow(q$primary) + 7, c("mag", "depth")] <- NA
  complete
}

# The call on one hour's observations alone.
one_hour <- function(at, complete, hour, ...) {
  one <- lapply(complete, function(t) t[t$hour == hour, names(t) != "hour"])
  suppressMessages(quake_call(at, one$primary, one$secondary, ...))
}

test_that("groups are estimated from their own observations, searches shared or not", {
  hours <- as.POSIXct("2026-01-01", tz = "UTC") + 3600 * c(2, 0, 1)
  complete <- hourly_quakes(hours)
  r <- suppressMessages(quake_call(q$at, complete$primary, complete$secondary, by = "hour"))
  expect_identical(names(r), c("hour", "lon", "lat", "mag", "depth", "n_a", "n_b"))
  sorted <- sort(hours)
  expect_identical(r$hour, rep(sorted, each = nrow(q$at)))
  for (h in seq_along(sorted)) {
    one <- lapply(complete, function(t) t[t$hour == sorted[h], names(t) != "hour"])
    expect_identical(r[r$hour == sorted[h], -1],
                     suppressMessages(quake_call(q$at, one$primary, one$secondary)),
                     ignore_attr = "row.names")
  }
  skip_if_not_installed("terra")
  grid <- terra::rast(xmin = 170, xmax = 180, ymin = -30, ymax = -20, ncols = 4, nrows = 3,
                      crs = "EPSG:4326", vals = 1)
  g <- suppressMessages(quake_call(grid, complete$primary, complete$secondary, by = "hour"))
  expect_identical(names(g), c("mag", "depth", "n_a", "n_b"))
  expect_identical(terra::time(g[["mag"]]), sorted)
})

# The values of each layer of a raster as a matrix, NaN read back from a file as NA.
cell_values <- function(r) {
  v <- unname(terra::values(r))
  v[is.nan(v)] <- NA
  v
}

test_that("groups of a raster: a dataset per output, a layer per group, in memory and in files", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  complete <- hourly_quakes()
  sorted <- sort(unique(complete$primary$hour))
  grid <- terra::rast(xmin = 170, xmax = 180, ymin = -30, ymax = -20, ncols = 5, nrows = 4,
                      crs = "EPSG:4326", vals = 1)
  grid[3] <- NA
  alone <- lapply(sorted, function(h) one_hour(grid, complete, h))
  # layers are named by time and offset from UTC
  layers <- format(sorted, "%Y-%m-%dT%H:%M:%S+00:00")
  by_hour <- function(...) {
    suppressMessages(quake_call(grid, complete$primary, complete$secondary, by = "hour", ...))
  }
  folder <- withr::local_tempdir()
  file <- file.path(folder, "hourly.tif")
  cases <- list(list(result = by_hour(), outputs = c("mag", "depth", "n_a", "n_b")),
                list(result = by_hour(filename = file), outputs = c("mag", "depth", "n_a", "n_b")),
                list(result = by_hour(counts = FALSE), outputs = c("mag", "depth")))
  for (case in cases) {
    d <- case$result
    expect_s4_class(d, "SpatRasterDataset")
    expect_identical(names(d), case$outputs)
    for (o in case$outputs) {
      expect_identical(names(d[[o]]), layers)
      expect_identical(terra::time(d[[o]]), sorted)
      expect_true(terra::compareGeom(d[[o]], grid))
      expect_identical(cell_values(d[[o]]), vapply(alone, function(r) cell_values(r[[o]])[, 1],
                                                   numeric(terra::ncell(grid))))
    }
  }
  # one file per output beside `filename`, read back with its names and times
  expect_setequal(list.files(folder, "\\.tif$"), paste0("hourly_", cases[[1]]$outputs, ".tif"))
  for (o in cases[[1]]$outputs) {
    back <- terra::rast(file.path(folder, paste0("hourly_", o, ".tif")))
    expect_identical(names(back), layers)
    expect_identical(terra::time(back), sorted)
    expect_identical(cell_values(back), cell_values(cases[[1]]$result[[o]]))
  }
  back <- terra::sds(file.path(folder, paste0("hourly_", cases[[1]]$outputs, ".tif")))
  expect_identical(cell_values(back[[2]]), cell_values(cases[[1]]$result[["depth"]]))
  # dates as groups, and per-value counts when the values' gaps differ
  days <- complete
  for (set in names(days)) days[[set]]$hour <- as.Date(days[[set]]$hour)
  days$primary$hour[days$primary$hour == as.Date("2026-01-01") &
                      complete$primary$hour != sorted[1]] <- as.Date("2026-01-02")
  days$primary$depth[9] <- NA
  d <- suppressMessages(quake_call(grid, days$primary, days$secondary, by = "hour"))
  expect_identical(names(d), c("mag", "depth", "n_a_mag", "n_b_mag", "n_a_depth", "n_b_depth"))
  expect_identical(terra::time(d[["n_b_depth"]]), as.Date(c("2026-01-01", "2026-01-02")))
  # without `by`, counts = FALSE leaves one raster of the values
  expect_identical(names(quake_call(grid, counts = FALSE)), c("mag", "depth"))
})

test_that("groups of a stars grid are a dimension; of a table, rows; counts = FALSE drops counts", {
  complete <- hourly_quakes()
  sorted <- sort(unique(complete$primary$hour))
  r <- suppressMessages(quake_call(q$at, complete$primary, complete$secondary, by = "hour",
                                   counts = FALSE))
  expect_identical(names(r), c("hour", "lon", "lat", "mag", "depth"))
  expect_identical(r[r$hour == sorted[2], -1], one_hour(q$at, complete, sorted[2])[1:4],
                   ignore_attr = "row.names")
  skip_if_not_installed("sf")
  at_sf <- sf::st_as_sf(cbind(q$at, site = seq_len(nrow(q$at))), coords = c("lon", "lat"),
                        crs = 4326)
  r_sf <- suppressMessages(quake_call(at_sf, complete$primary, complete$secondary, by = "hour"))
  expect_identical(names(sf::st_drop_geometry(r_sf)), c("hour", "site", "mag", "depth", "n_a", "n_b"))
  expect_identical(sf::st_drop_geometry(r_sf)[r_sf$hour == sorted[3], -(1:2)],
                   one_hour(q$at, complete, sorted[3])[-(1:2)], ignore_attr = "row.names")
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  grid <- terra::rast(xmin = 170, xmax = 180, ymin = -30, ymax = -20, ncols = 5, nrows = 4,
                      crs = "EPSG:4326", vals = 1)
  grid[7] <- NA
  at <- stars::st_as_stars(grid)
  for (counts in c(TRUE, FALSE)) {
    s <- suppressMessages(quake_call(at, complete$primary, complete$secondary, by = "hour",
                                     counts = counts))
    outputs <- if (counts) c("mag", "depth", "n_a", "n_b") else c("mag", "depth")
    expect_identical(names(s), outputs)
    # times are a dimension "time", whatever `by` is called
    expect_identical(names(stars::st_dimensions(s)), c("x", "y", "time"))
    # stars keeps regular times as an offset and a step
    expect_equal(stars::st_get_dimension_values(s, "time"), sorted)
    for (h in seq_along(sorted)) {
      alone <- one_hour(at, complete, sorted[h])
      for (o in outputs) expect_identical(s[[o]][, , h], alone[[o]])
    }
  }
})

test_that("a group without primary readings keeps its place in every result, with one warning", {
  complete <- hourly_quakes()
  sorted <- sort(unique(complete$primary$hour))
  gap <- complete
  gap$primary[gap$primary$hour == sorted[2], c("mag", "depth")] <- NA
  call <- function(at, ...) {
    r <- conditions_of(suppressMessages(quake_call(at, gap$primary, gap$secondary, by = "hour",
                                                   ...)), "gavrel_groups_without_primary")
    expect_length(r$conditions, 1)
    expect_match(conditionMessage(r$conditions[[1]]),
                 "1 group of `hour` has no primary readings: NA in the result, with counts of 0: 2026-01-01 01:00:00 UTC.",
                 fixed = TRUE)
    r$value
  }
  # rows of the long table: the others as before, the empty hour NA with counts of 0
  r <- call(q$at)
  expect_identical(r$hour, rep(sorted, each = nrow(q$at)))
  empty <- r$hour == sorted[2]
  expect_true(all(is.na(r$mag[empty]) & is.na(r$depth[empty]) & r$n_a[empty] == 0 & r$n_b[empty] == 0))
  expect_identical(r[!empty, -1], suppressMessages(
    quake_call(q$at, complete$primary, complete$secondary, by = "hour"))[!empty, -1],
    ignore_attr = "row.names")
  # the secondary rows of that hour are its own, not unmatched
  told <- conditions_of(suppressWarnings(quake_call(q$at, gap$primary, gap$secondary, by = "hour")),
                        "gavrel_unmatched_groups")
  expect_length(told$conditions, 0)
  # a value whose readings alone are missing that hour: named with the value
  one_value <- complete
  one_value$primary$depth[one_value$primary$hour == sorted[3]] <- NA
  w <- conditions_of(suppressMessages(quake_call(q$at, one_value$primary, one_value$secondary,
                                                 by = "hour")), "gavrel_groups_without_primary")
  expect_match(conditionMessage(w$conditions[[1]]), "no primary readings of `depth`", fixed = TRUE)
  expect_true(all(is.na(w$value$depth[w$value$hour == sorted[3]]) &
                    w$value$n_a_depth[w$value$hour == sorted[3]] == 0))
  expect_false(anyNA(w$value$mag))
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  grid <- terra::rast(xmin = 170, xmax = 180, ymin = -30, ymax = -20, ncols = 5, nrows = 4,
                      crs = "EPSG:4326", vals = 1)
  file <- file.path(withr::local_tempdir(), "gap.tif")
  for (d in list(call(grid), call(grid, filename = file),
                 terra::sds(paste0(sub("[.]tif$", "", file), "_", c("mag", "n_a"), ".tif")))) {
    for (o in seq_along(d)) {
      expect_identical(names(d[[o]]), format(sorted, "%Y-%m-%dT%H:%M:%S+00:00"))
      expect_identical(terra::time(d[[o]]), sorted)
      v <- cell_values(d[[o]])
      expect_true(if (grepl("n_a|n_b", names(d)[o])) all(v[, 2] == 0) else all(is.na(v[, 2])))
      expect_false(anyNA(v[, -2]))
    }
  }
  skip_if_not_installed("stars")
  days <- gap
  for (set in names(days)) days[[set]]$hour <- as.Date("2026-01-01") + match(days[[set]]$hour, sorted) - 1
  s <- call(stars::st_as_stars(grid), counts = FALSE)
  # a regular series of days keeps its offset and step
  day <- stars::st_dimensions(suppressWarnings(suppressMessages(
    quake_call(stars::st_as_stars(grid), days$primary, days$secondary, by = "hour"))))[[3]]
  expect_equal(c(day$from, day$to, day$delta), c(1, 3, 1))
  expect_identical(day$offset, as.Date("2026-01-01"))
  expect_true(all(is.na(s$mag[, , 2])))
  expect_false(anyNA(s$mag[, , -2]))
})

test_that("results too large for memory are written to temporary files, block by block", {
  skip_if_not_installed("terra")
  old <- terra::terraOptions(print = FALSE)
  on.exit(terra::terraOptions(todisk = old$todisk, progress = 3))
  terra::terraOptions(progress = 0)
  complete <- hourly_quakes()
  grid <- terra::rast(xmin = 170, xmax = 180, ymin = -30, ymax = -20, ncols = 5, nrows = 4,
                      crs = "EPSG:4326", vals = 1)
  grid[3] <- NA
  by_hour <- function(at) {
    suppressMessages(quake_call(at, complete$primary, complete$secondary, by = "hour"))
  }
  in_memory <- list(plain = quake_call(grid), by = by_hour(grid))
  stars_in_memory <- if (requireNamespace("stars", quietly = TRUE)) {
    list(plain = quake_call(stars::st_as_stars(grid)), by = by_hour(stars::st_as_stars(grid)))
  }
  temporary <- function(r) {
    sources <- terra::sources(r)
    all(nzchar(sources)) && all(normalizePath(sources) %in% normalizePath(terra::tmpFiles()))
  }
  # terra's own switch: every result on disk (its allowance, memfrac, cannot
  # be made small enough for a test, as terra keeps anything below 1 GB)
  terra::terraOptions(todisk = TRUE)
  plain <- quake_call(grid)
  expect_true(temporary(plain))
  expect_identical(names(plain), names(in_memory$plain))
  expect_identical(cell_values(plain), cell_values(in_memory$plain))
  d <- by_hour(grid)
  expect_length(unique(terra::sources(d)), 4)
  for (o in names(d)) {
    expect_true(temporary(d[[o]]))
    expect_identical(terra::time(d[[o]]), terra::time(in_memory$by[[o]]))
    expect_identical(cell_values(d[[o]]), cell_values(in_memory$by[[o]]))
  }
  if (!is.null(stars_in_memory)) {
    r <- conditions_of(quake_call(stars::st_as_stars(grid)), "gavrel_result_on_disk")
    expect_length(r$conditions, 1)
    expect_s3_class(r$value, "stars_proxy")
    expect_identical(lapply(stars::st_as_stars(r$value), as.vector),
                     lapply(stars_in_memory$plain, as.vector))
    s <- by_hour(stars::st_as_stars(grid))
    expect_s3_class(s, "stars_proxy")
    expect_identical(stars::st_get_dimension_values(s, "time"),
                     stars::st_get_dimension_values(stars_in_memory$by, "time"))
    expect_identical(lapply(stars::st_as_stars(s), as.vector),
                     lapply(stars_in_memory$by, as.vector))
    # a grid holding y first stays in memory, in its own order
    flipped <- quake_call(aperm(stars::st_as_stars(grid), c(2, 1)))
    expect_s3_class(flipped, "stars")
    expect_false(inherits(flipped, "stars_proxy"))
    expect_identical(lapply(aperm(flipped, c(2, 1)), as.vector),
                     lapply(stars_in_memory$plain, as.vector))
  }
})

test_that("bad shapes and settings are errors naming the argument", {
  cases <- list(
    list(list(min_a = 0), "`min_a` must be a single whole number of at least 1"),
    list(list(min_b = 0.5), "`min_b` must be a single whole number of at least 1"),
    list(list(min_a = 5, k_a = 4), "`min_a` (5) must not exceed `k_a` (4)"),
    list(list(min_b = 17), "`min_b` (17) must not exceed `k_b` (16)"),
    list(list(primary = q$primary[0, ]), "`primary` has no observations to estimate from"),
    list(list(overwrite = NA), "`overwrite` must be TRUE or FALSE"),
    list(list(na_rm = NA), "`na_rm` must be TRUE or FALSE"),
    list(list(by = "hour"), "`primary` has no column \"hour\""),
    list(list(by = 3), "`by` must be the name of one column"),
    list(list(by = "lon"), "`by` names the coordinate column \"lon\": group by a column of its own"),
    list(list(by = "depth"), "`by` names the value column \"depth\""),
    list(list(filename = "x.tif"), "`filename` needs `at` to be a terra SpatRaster"),
    list(list(at = list(1)), "`at` must be a data frame, a two-column numeric matrix, an sf")
  )
  with_hour <- cbind(q$primary, hour = 1)
  hour_missing <- with_hour
  hour_missing$hour[5] <- NA
  cases <- c(cases, list(list(list(primary = hour_missing, secondary = NULL, by = "hour"),
                              "`primary$hour` has a missing value at row 5"),
                         list(list(primary = with_hour, by = "hour"),
                              "`secondary` has no column \"hour\"")))
  # a local system, as of a picture's pixels, that PROJ cannot take to longitude/latitude
  local <- paste0('ENGCRS["Cartesian (Meter)",EDATUM[""],CS[Cartesian,2],',
                  'AXIS["(E)",east,ORDER[1],LENGTHUNIT["metre",1]],',
                  'AXIS["(N)",north,ORDER[2],LENGTHUNIT["metre",1]]]')
  untransformable <- function(name, setter) {
    paste0("`", name, "` has a coordinate reference system that PROJ cannot transform to ",
           "longitude/latitude: set one that it can with ", setter, ".")
  }
  if (requireNamespace("sf", quietly = TRUE)) {
    no_crs <- sf::st_as_sf(q$at, coords = c("lon", "lat"))
    line <- sf::st_sf(geometry = sf::st_sfc(sf::st_linestring(matrix(1:4, 2)), crs = 4326))
    in_local <- function(x) sf::st_as_sf(x, coords = c("lon", "lat"), crs = sf::st_crs(local))
    cases <- c(cases, list(
      list(list(at = no_crs), "`at` has no coordinate reference system"),
      list(list(at = line), "`at` must hold POINT geometries"),
      list(list(at = in_local(q$at)), untransformable("at", "sf::st_set_crs()")),
      list(list(primary = in_local(q$primary)), untransformable("primary", "sf::st_set_crs()"))))
  }
  if (requireNamespace("terra", quietly = TRUE)) {
    cases <- c(cases, list(
      list(list(at = terra::rast(ncols = 2, nrows = 2, crs = "")),
           "`at` has no coordinate reference system: set one with terra::crs()"),
      list(list(at = terra::rast(ncols = 2, nrows = 2, xmin = 0, xmax = 2, ymin = 0, ymax = 2,
                                 crs = local)),
           untransformable("at", "terra::crs()"))))
  }
  if (requireNamespace("stars", quietly = TRUE)) {
    bands <- stars::st_as_stars(array(1, c(3, 4, 2)))
    sf::st_crs(bands) <- 4326
    pixels <- stars::st_as_stars(array(1, c(3, 4)))
    sf::st_crs(pixels) <- sf::st_crs(local)
    cases <- c(cases, list(
      list(list(at = aperm(bands, c(3, 1, 2))),
           "`at` must hold its x and y dimensions first: reorder them with aperm()"),
      list(list(at = pixels), untransformable("at", "sf::st_set_crs()"))))
  }
  expect_argument_errors(blend_at, list(at = q$at, primary = q$primary, secondary = q$secondary,
                                        values = c("mag", "depth")), cases)
})

test_that("cells and points without a longitude/latitude are NA, told once, the rest estimated", {
  skip_if_not_installed("terra")
  ortho <- "+proj=ortho +lat_0=-20 +lon_0=178 +datum=WGS84"
  grid <- terra::rast(xmin = -1.2e7, xmax = 1.2e7, ymin = -1.2e7, ymax = 1.2e7, ncols = 24,
                      nrows = 24, crs = ortho, vals = 1)
  centres <- suppressWarnings(terra::project(terra::xyFromCell(grid, 1:576), from = ortho,
                                             to = "EPSG:4326"))
  located <- is.finite(centres[, 1])
  # a hemisphere's cells, most of them far outside the quakes' area, as meant here
  hemisphere_call <- function(...) far_queries_meant(quake_call(...))
  expect_true(any(located) && any(!located))
  expected <- estimates_of(hemisphere_call(data.frame(lon = centres[located, 1],
                                                     lat = centres[located, 2])))
  check <- function(r, values) {
    expect_length(r$conditions, 1)
    expect_match(conditionMessage(r$conditions[[1]]),
                 sprintf("%d cells of `at` have no longitude/latitude", sum(!located)))
    expect_true(all(is.na(values[!located, ])))
    expect_identical(unname(values[located, ]), unname(expected))
  }
  r <- conditions_of(hemisphere_call(grid), "gavrel_unprojectable_cells")
  check(r, terra::values(r$value))
  file <- withr::local_tempfile(fileext = ".tif")
  r <- conditions_of(hemisphere_call(grid, filename = file), "gavrel_unprojectable_cells")
  from_file <- terra::values(r$value)
  from_file[is.nan(from_file)] <- NA
  check(r, from_file)
  skip_if_not_installed("stars")
  r <- conditions_of(hemisphere_call(stars::st_as_stars(grid)), "gavrel_unprojectable_cells")
  check(r, vapply(1:4, function(j) as.vector(r$value[[j]]), numeric(576)))
  # sf points: an empty one and one beyond the globe of their system
  at <- sf::st_sf(id = 1:4, geometry = sf::st_sfc(
    sf::st_point(c(0, 0)), sf::st_point(), sf::st_point(c(1.1e7, 0)), sf::st_point(c(2e5, 1e5)),
    crs = ortho))
  r <- conditions_of(hemisphere_call(at), "gavrel_unprojectable_cells")
  expect_match(conditionMessage(r$conditions[[1]]), "2 points of `at` have no longitude/latitude")
  ll <- sf::st_coordinates(sf::st_transform(at[c(1, 4), ], 4326))
  expect_true(all(is.na(sf::st_drop_geometry(r$value)[2:3, c("mag", "depth", "n_a", "n_b")])))
  expect_identical(sf::st_drop_geometry(r$value)[c(1, 4), c("mag", "depth", "n_a", "n_b")],
                   quake_call(data.frame(lon = ll[, 1], lat = ll[, 2]))[-(1:2)],
                   ignore_attr = "row.names")
  # observations must all have a place
  primary <- sf::st_as_sf(q$primary, coords = c("lon", "lat"), crs = 4326)
  sf::st_geometry(primary)[3] <- sf::st_point()
  expect_error(quake_call(q$at, primary),
               "`primary` has no longitude/latitude at row 3: an empty geometry", fixed = TRUE,
               class = "gavrel_argument_error")
  # and a latitude on the globe, which the message names as sf gives it
  primary <- sf::st_as_sf(transform(q$primary, lat = replace(lat, 2, 95)), coords = c("lon", "lat"),
                          crs = 4326)
  expect_error(quake_call(q$at, primary),
               "`sf::st_coordinates(primary)[, 2]` must lie within [-90, 90]; row 2 is 95.",
               fixed = TRUE, class = "gavrel_argument_error")
})

test_that("rasters without values are templates: every cell is estimated", {
  skip_if_not_installed("terra")
  template <- terra::rast(terra::ext(170, 185, -30, -15), res = 0.5, crs = "EPSG:4326")
  expect_false(terra::hasValues(template))
  centres <- terra::xyFromCell(template, seq_len(terra::ncell(template)))
  expected <- estimates_of(quake_call(data.frame(lon = centres[, 1], lat = centres[, 2])))
  expect_identical(unname(terra::values(quake_call(template))), expected)
  file <- withr::local_tempfile(fileext = ".tif")
  expect_identical(unname(terra::values(quake_call(template, filename = file))), expected)
})

test_that("stars proxies are estimated on their whole grid as when read into memory", {
  skip_if_not_installed("stars")
  skip_if_not_installed("terra")
  # more cells than one block of the mask, some of them missing
  grid <- terra::rast(xmin = 165, xmax = 188, ymin = -38, ymax = -10, ncols = 520, nrows = 600,
                      crs = "EPSG:4326", vals = 1)
  grid[c(1, 600 * 300, 312000)] <- NA
  file <- withr::local_tempfile(fileext = ".tif")
  terra::writeRaster(grid, file)
  proxy <- stars::read_stars(file, proxy = TRUE, quiet = TRUE)
  expect_s3_class(proxy, "stars_proxy")
  same_stars <- function(x, y) {
    expect_identical(lapply(x, as.vector), lapply(y, as.vector))
    expect_equal(stars::st_dimensions(x), stars::st_dimensions(y))
  }
  from_proxy <- quake_call(proxy)
  same_stars(from_proxy, quake_call(stars::st_as_stars(proxy)))
  expect_identical(sum(is.na(from_proxy$mag)), 3L)
  part <- proxy[, 101:200, 51:150]
  same_stars(quake_call(part), quake_call(stars::st_as_stars(part)))
})

test_that("group columns are matched by value or refused, and unmatched groups told", {
  hours <- as.POSIXct("2026-01-01", tz = "UTC") + 3600 * 0:2
  by_hour <- function(table, h) do.call(rbind, lapply(h, function(x) cbind(table, hour = x)))
  primary <- by_hour(q$primary, hours)
  secondary <- by_hour(q$secondary, hours)
  as_read <- secondary
  as_read$hour <- format(as_read$hour)
  expect_error(quake_call(q$at, primary, as_read, by = "hour"),
               "`primary$hour` is POSIXct but `secondary$hour` is character", fixed = TRUE,
               class = "gavrel_argument_error")
  # refused before any message about the data
  gappy <- as_read
  gappy$depth[3] <- NA
  told <- messages_and_error(quake_call(q$at, primary, gappy, by = "hour"))
  expect_s3_class(told$error, "gavrel_argument_error")
  expect_identical(told$messages, character())
  # text and numbers are compared by value whatever their class
  expected <- quake_call(q$at, primary, secondary, by = "hour")
  expected$hour <- format(expected$hour)
  as_text <- primary
  as_text$hour <- format(as_text$hour)
  as_factor <- as_read
  as_factor$hour <- factor(as_factor$hour)
  expect_identical(quake_call(q$at, as_text, as_factor, by = "hour"), expected)
  as_integer <- primary
  as_integer$hour <- as.integer(as_integer$hour)
  as_double <- secondary
  as_double$hour <- as.double(as_double$hour)
  expect_identical(quake_call(q$at, as_integer, as_double, by = "hour")$n_b, expected$n_b)
  # an hour only one set has
  fewer <- by_hour(q$secondary, c(hours[1:2], hours[1] + 86400))
  r <- conditions_of(quake_call(q$at, primary, fewer, by = "hour"), "gavrel_unmatched_groups")
  expect_length(r$conditions, 1)
  told <- conditionMessage(r$conditions[[1]])
  expect_match(told, "1 group of `hour` in `primary` has no secondary rows", fixed = TRUE)
  expect_match(told, "2026-01-01 02:00:00", fixed = TRUE)
  expect_match(told, "1 group of `hour` in `secondary` has no primary rows", fixed = TRUE)
  expect_match(told, "2026-01-02", fixed = TRUE)
  expect_true(all(r$value$n_b[r$value$hour == hours[3]] == 0))
})

test_that("a table whose rows mostly repeat a place is told to give its times as `by`", {
  hours <- function(set, n) do.call(rbind, lapply(seq_len(n), function(h) cbind(set, hour = h)))
  pairs <- q$primary[rep(1:11, each = 2), ]
  cases <- list(
    # hours of each station, in either set or both (each set has two
    # stations at one place)
    list(primary = hours(q$primary, 3), told = "1500 rows of `primary` share 499 places"),
    list(secondary = hours(q$secondary, 2), told = "1000 rows of `secondary` share 499 places"),
    list(primary = hours(q$primary, 2), secondary = hours(q$secondary, 4),
         told = c("1000 rows of `primary` share 499 places", "2000 rows of `secondary`")),
    # half the rows repeat a place, more than ten of them
    list(primary = pairs, told = "22 rows of `primary` share 11 places"),
    list(primary = pairs[-(1:2), ], told = character(0)),
    # a few stations at one place, or hours given as `by`
    list(primary = rbind(q$primary, q$primary[1:40, ]), told = character(0)),
    list(primary = hours(q$primary, 3), secondary = hours(q$secondary, 3), by = "hour",
         told = character(0)))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    args <- list(at = q$at, primary = q$primary, secondary = q$secondary)
    args[setdiff(names(case), "told")] <- case[setdiff(names(case), "told")]
    r <- conditions_of(do.call(quake_call, args), "gavrel_repeated_places")
    told <- vapply(r$conditions, conditionMessage, "")
    expect_length(told, length(case$told))
    for (j in seq_along(case$told)) expect_match(told[j], case$told[j], fixed = TRUE, info = i)
  }
  r <- conditions_of(quake_call(q$at, hours(q$primary, 3)), "gavrel_repeated_places")
  expect_match(conditionMessage(r$conditions[[1]]), paste(
    "1500 rows of `primary` share 499 places: readings of several times? Give their time",
    "column as `by` to estimate each time apart."), fixed = TRUE)
})

test_that("a distance limit that leaves every query without neighbours warns once", {
  for (case in list(list(list(max_dist_a = 10), "primary neighbour within `max_dist_a` = 10"),
                    list(list(max_dist_b = 10), "secondary neighbour within `max_dist_b` = 10"))) {
    r <- conditions_of(do.call(quake_call, c(list(q$at), case[[1]])), "gavrel_no_neighbours")
    expect_length(r$conditions, 1)
    expect_match(conditionMessage(r$conditions[[1]]), case[[2]], fixed = TRUE)
    expect_match(conditionMessage(r$conditions[[1]]), "unit of `radius` (metres by default)",
                 fixed = TRUE)
  }
  expect_no_warning(quake_call(q$at, max_dist_a = 3e5))
})

test_that("output files: an existing one is kept unless overwrite, a failed job leaves none", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0, steps = 4)
  on.exit(terra::terraOptions(steps = 4, progress = 3))
  grid <- terra::rast(xmin = 170, xmax = 185, ymin = -30, ymax = -15, ncols = 30, nrows = 40,
                      crs = "EPSG:4326", vals = 1)
  folder <- withr::local_tempdir()
  file <- file.path(folder, "estimates.tif")
  writeLines("not a raster", file)
  expect_error(quake_call(grid, filename = file), "set `overwrite = TRUE` to replace it",
               class = "gavrel_argument_error")
  expect_identical(readLines(file), "not a raster")
  expected <- terra::values(quake_call(grid))
  expect_identical(terra::values(quake_call(grid, filename = file, overwrite = TRUE)), expected)
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "estimates.tif")
  # a failure and an interrupt in the second block of rows
  fresh <- file.path(folder, "fresh.tif")
  for (stop_call in list(quote(stop("disk full")), quote(rlang::interrupt()))) {
    trace("raster_block_points", bquote(if (row > 1) .(stop_call)), print = FALSE,
          where = asNamespace("gavrel"))
    ended <- tryCatch(quake_call(grid, filename = fresh), error = function(e) "error",
                      interrupt = function(i) "interrupt")
    suppressMessages(untrace("raster_block_points", where = asNamespace("gavrel")))
    expect_true(ended %in% c("error", "interrupt"))
    expect_false(file.exists(fresh))
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "estimates.tif")
  }
  expect_identical(terra::values(quake_call(grid, filename = fresh)), expected)
  # with groups: every output's file is checked before any work, and written or none
  complete <- hourly_quakes()
  hourly <- file.path(folder, "hourly.tif")
  by_hour <- function(...) {
    suppressMessages(quake_call(grid, complete$primary, complete$secondary, by = "hour", ...))
  }
  writeLines("not a raster", file.path(folder, "hourly_n_b.tif"))
  expect_error(by_hour(filename = hourly), "hourly_n_b.tif\" exists already", fixed = TRUE,
               class = "gavrel_argument_error")
  expect_setequal(list.files(folder, all.files = TRUE, no.. = TRUE),
                  c("estimates.tif", "fresh.tif", "hourly_n_b.tif"))
  trace("raster_block_points", quote(if (row > 1) stop("disk full")), print = FALSE,
        where = asNamespace("gavrel"))
  expect_error(by_hour(filename = hourly, overwrite = TRUE), "disk full")
  suppressMessages(untrace("raster_block_points", where = asNamespace("gavrel")))
  expect_identical(readLines(file.path(folder, "hourly_n_b.tif")), "not a raster")
  expect_setequal(list.files(folder, all.files = TRUE, no.. = TRUE),
                  c("estimates.tif", "fresh.tif", "hourly_n_b.tif"))
  # an interrupt while the files are started, once two of them are
  start <- c("SpatRaster", "character")
  suppressMessages(trace("writeStart", quote(if (grepl("_n_a", filename)) rlang::interrupt()),
                         signature = start, where = asNamespace("terra"), print = FALSE))
  ended <- tryCatch(by_hour(filename = hourly, overwrite = TRUE),
                    interrupt = function(i) "interrupt")
  suppressMessages(untrace("writeStart", signature = start, where = asNamespace("terra")))
  expect_identical(ended, "interrupt")
  expect_setequal(list.files(folder, all.files = TRUE, no.. = TRUE),
                  c("estimates.tif", "fresh.tif", "hourly_n_b.tif"))
  d <- by_hour(filename = hourly, overwrite = TRUE, datatype = "FLT4S")
  expect_identical(terra::datatype(d[["n_b"]]), rep("FLT4S", 3))
  # FLT4S: the doubles of the result in memory, as floats
  floats <- file.path(withr::local_tempdir(), "floats.tif")
  terra::writeRaster(by_hour()[["mag"]], floats, datatype = "FLT4S")
  expect_identical(cell_values(d[["mag"]]), cell_values(terra::rast(floats)))
  expect_error(by_hour(datatype = "FLT16"), "`datatype` must be one of \"INT1U\"",
               class = "gavrel_argument_error")
})

test_that("a file that cannot be written is an error naming it, and leaves nothing", {
  skip_if_not_installed("terra")
  grid <- terra::rast(xmin = 170, xmax = 185, ymin = -30, ymax = -15, ncols = 3, nrows = 4,
                      crs = "EPSG:4326")
  folder <- withr::local_tempdir()
  # a name too long for the folder's file system, which even root cannot write
  long <- file.path(folder, paste0(strrep("a", 252), ".tif"))
  complete <- hourly_quakes()
  for (case in list(list(long, NULL, long), list(sub("tif$", "nc", long), "hour",
                                                  sub("[.]tif$", "_mag.nc", long)))) {
    skip_if(identical(case[[2]], "hour") && !requireNamespace("ncdf4", quietly = TRUE))
    expect_error(suppressMessages(quake_call(grid, complete$primary, complete$secondary,
                                             filename = case[[1]], by = case[[2]])),
                 sprintf("`filename` \"%s\" cannot be written: ", case[[3]]), fixed = TRUE,
                 class = "gavrel_argument_error")
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character(0))
  }
})

test_that("slips users make are told: masked grids, empty secondary sets, file formats", {
  skip_if_not_installed("terra")
  masked <- terra::rast(terra::ext(170, 180, -30, -20), res = 2, crs = "EPSG:4326", vals = NA)
  r <- conditions_of(quake_call(masked), "gavrel_all_masked")
  expect_length(r$conditions, 1)
  expect_true(all(is.na(terra::values(r$value))))
  if (requireNamespace("stars", quietly = TRUE)) {
    r <- conditions_of(quake_call(stars::st_as_stars(masked)), "gavrel_all_masked")
    expect_length(r$conditions, 1)
    expect_true(all(is.na(r$value[[1]])))
  }
  r <- conditions_of(quake_call(q$at, q$primary, q$secondary[0, ]), "gavrel_empty_secondary")
  expect_length(r$conditions, 1)
  expect_identical(r$value, quake_call(q$at, q$primary, NULL))
  grid <- terra::rast(terra::ext(170, 180, -30, -20), res = 2, crs = "EPSG:4326")
  folder <- withr::local_tempdir()
  for (name in c("r.grd", "r.envi", "r.asc", "r", "")) {
    expect_error(quake_call(grid, filename = file.path(folder, name)),
                 "must end in .tif, .tiff, .nc or .img", fixed = TRUE,
                 class = "gavrel_argument_error")
  }
  expect_length(list.files(folder, all.files = TRUE, no.. = TRUE), 0)
  # times are told to convert only where one side is a time
  expect_error(quake_call(q$at, cbind(q$primary, h = 12L), cbind(q$secondary, h = "12"), by = "h"),
               "`primary$h` is integer but `secondary$h` is character: give both the same class.",
               fixed = TRUE, class = "gavrel_argument_error")
  # dates are told to convert with as.Date(), times with as.POSIXct()
  day <- as.Date("2024-05-01")
  hints <- list(list(day, "as.Date()"), list(as.POSIXct(day), "as.POSIXct()"))
  for (hint in hints) {
    expect_error(quake_call(q$at, cbind(q$primary, h = hint[[1]]),
                            cbind(q$secondary, h = format(hint[[1]])), by = "h"),
                 paste0("give both the same class (convert one, e.g. with ", hint[[2]]),
                 fixed = TRUE, class = "gavrel_argument_error")
  }
  # numbers that print alike are told apart in full (no group matches: a
  # warning too)
  expect_warning(
    r <- conditions_of(quake_call(q$at, cbind(q$primary, g = 0.1 + 0.2),
                                  cbind(q$secondary, g = 0.3), by = "g"), "gavrel_unmatched_groups"),
    "`primary` has 0.30000000000000004; `secondary` has 0.29999999999999999.", fixed = TRUE,
    class = "gavrel_secondary_unmatched")
  expect_match(conditionMessage(r$conditions[[1]]), "0.30000000000000004", fixed = TRUE)
  # plurals agree with their counts
  expect_warning(
    r <- conditions_of(quake_call(q$at, rbind(cbind(q$primary, g = 1), cbind(q$primary, g = 2)),
                                  cbind(q$secondary, g = 3), by = "g"), "gavrel_unmatched_groups"),
    class = "gavrel_secondary_unmatched")
  expect_match(conditionMessage(r$conditions[[1]]),
               "2 groups of `g` in `primary` have no secondary rows and are estimated", fixed = TRUE)
})
