# Queries that share rows or columns take shared terms of their distances:
# every result must be the one the direct formula gives.

# Runs `code` with the shared coordinates of tables read off by `rule`.
with_grid_rule <- function(rule, code) {
  ns <- asNamespace("gavrel")
  original <- ns$shared_grid
  unlockBinding("shared_grid", ns)
  assign("shared_grid", rule, envir = ns)
  on.exit({
    assign("shared_grid", original, envir = ns)
    lockBinding("shared_grid", ns)
  })
  code
}

# With no shared coordinates read off tables, their distances come from the
# direct formula alone; with a grid read off any table, from the shared
# terms, even where the package would not take them.
without_shared_grid <- function(code) with_grid_rule(function(lon, lat) NULL, code)
with_every_grid <- function(code) {
  with_grid_rule(function(lon, lat) {
    lons <- sort(unique(lon))
    lats <- sort(unique(lat))
    gavrel:::query_grid(lons, lats, match(lon, lons), match(lat, lats))
  }, code)
}

grid_cases <- list(
  "rows and columns of the globe" = list(lon = seq(-179.5, 179.5, 3), lat = seq(-89.5, 89.5, 3)),
  "both poles" = list(lon = seq(-180, 170, 10), lat = c(-90, -89.99, 0, 89.99, 90)),
  "both sides of 180 degrees" = list(lon = c(179.99, 180, -180, -179.99), lat = seq(-60, 60, 2)),
  # one row or column alone shares too little to take the grid path by itself
  "a single row" = list(lon = seq(0, 30, 0.05), lat = 45, shared = FALSE),
  "a single column" = list(lon = -70, lat = seq(-80, 80, 0.25), shared = FALSE),
  "cells with holes" = list(lon = seq(160, 190, 0.5), lat = seq(-40, -10, 0.5), holes = 0.3)
)

grid_points <- function(case) {
  g <- expand.grid(lon = case$lon, lat = case$lat)
  if (!is.null(case$holes)) {
    set.seed(4)
    g <- g[sort(sample(nrow(g), round(nrow(g) * (1 - case$holes)))), ]
  }
  list(lon = g$lon, lat = g$lat)
}

test_that("neighbours of grid cells have the direct formula's distances, on every kind of grid", {
  obs <- awkward_points(3000, 21)
  for (name in names(grid_cases)) {
    at <- grid_points(grid_cases[[name]])
    expect_identical(is.null(shared_grid(at$lon, at$lat)), isFALSE(grid_cases[[name]]$shared),
                     label = name)
    for (threads in 1:2) for (k in c(1, 9)) {
      found <- with_every_grid(
        find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k = k, threads = threads))
      direct <- without_shared_grid(
        find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k = k, threads = threads))
      expect_identical(found, direct, label = paste(name, threads, k))
      q <- rep(seq_along(at$lon), found$count)
      expect_identical(found$dist, haversine(at$lon[q], at$lat[q], obs$lon[found$index],
                                             obs$lat[found$index]), label = name)
    }
  }
})

test_that("queries are taken as a grid only where they fill one, sharing both axes", {
  shared_grid <- gavrel:::shared_grid
  set.seed(12)
  # each query its own longitude, on two latitudes: nothing shared on that axis
  two_latitudes <- list(lon = runif(20000, -180, 180), lat = rep(c(-30, 45), 10000))
  expect_null(shared_grid(two_latitudes$lon, two_latitudes$lat))
  # 100 longitudes and 100 latitudes, each shared by ten queries, filling a tenth of their grid
  sparse <- list(lon = sample(seq(0, 99), 1000, replace = TRUE),
                 lat = sample(seq(-50, 49), 1000, replace = TRUE))
  expect_null(shared_grid(sparse$lon, sparse$lat))
  g <- expand.grid(lon = c(5, -3, 1.5, 0), lat = c(10, 20, -5, 7.25, 8))
  grid <- shared_grid(g$lon, g$lat)
  expect_identical(grid, list(c(-3, 0, 1.5, 5), c(-5, 7.25, 8, 10, 20),
                              match(g$lon, c(-3, 0, 1.5, 5)), match(g$lat, c(-5, 7.25, 8, 10, 20))))
  # a grid with a third of its cells masked, as a land mask leaves one, stays a grid
  cells <- expand.grid(lon = seq(0, 30, 0.5), lat = seq(-40, -10, 0.5))
  kept <- sort(sample(nrow(cells), nrow(cells) * 2 / 3))
  expect_false(is.null(shared_grid(cells$lon[kept], cells$lat[kept])))
})

test_that("grid cells' neighbours are ranked as a full sort ranks them, on either side of short lists", {
  # stations copied in tens, so that chords tie across the lengths at which
  # the found lists change how they are sorted, on a grid of part-filled tiles
  obs <- awkward_points(300, 23)
  obs <- list(lon = rep(obs$lon, 10), lat = rep(obs$lat, 10))
  at <- grid_points(list(lon = seq(-170, 170, 17), lat = seq(-85, 85, 17)))
  for (k in c(6, 7, 60, 64, 65, 130)) {
    found <- with_every_grid(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k = k, threads = 2))
    ranked <- unlist(lapply(seq_along(at$lon), function(i) {
      d <- haversine(at$lon[i], at$lat[i], obs$lon, obs$lat)
      order(d, seq_along(d))[seq_len(k)]
    }))
    expect_identical(found$index, ranked, label = paste("k =", k))
    expect_identical(found, without_shared_grid(
      find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k = k, threads = 1)), label = paste("k =", k))
  }
})

test_that("a chunk whose shared terms outgrow their room forms the rest directly", {
  # a row of 256 columns and thousands of neighbours per cell
  obs <- awkward_points(6000, 22)
  at <- list(lon = seq(-50, 50, length.out = 2048), lat = rep(10, 2048))
  found <- with_every_grid(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k = 5000, threads = 2))
  q <- rep(seq_along(at$lon), found$count)
  expect_identical(found$dist, haversine(at$lon[q], at$lat[q], obs$lon[found$index],
                                         obs$lat[found$index]))
})

test_that("blend_at() on grid cells gives the direct formula's estimates, with and without by", {
  q <- quake_sets()
  hourly <- function(set) {
    set <- set[rep(seq_len(nrow(set)), 2), ]
    set$hour <- rep(1:2, each = nrow(set) / 2)
    set[-seq(1, nrow(set), by = 7), ]
  }
  # most of the globe lies far outside the quakes' area, as meant here
  far_queries_meant(for (name in c("rows and columns of the globe", "cells with holes",
                                   "a single column")) {
    at <- as.data.frame(grid_points(grid_cases[[name]]))
    args <- list(at, q$primary, q$secondary, values = c("mag", "depth"), k_a = 8, k_b = 4,
                 threads = 2)
    expect_identical(with_every_grid(do.call(blend_at, args)),
                     without_shared_grid(do.call(blend_at, args)), label = name)
    args[2:3] <- list(hourly(q$primary), hourly(q$secondary))
    args$by <- "hour"
    expect_identical(with_every_grid(do.call(blend_at, args)),
                     without_shared_grid(do.call(blend_at, args)), label = name)
  })
})

test_that("a lonlat raster gives the estimates of its cell centres as a plain table", {
  skip_if_not_installed("terra")
  q <- quake_sets()
  r <- terra::rast(xmin = 160, xmax = 190, ymin = -42, ymax = -8, ncols = 70, nrows = 45,
                   crs = "EPSG:4326", vals = 1)
  r[sample(terra::ncell(r), 600)] <- NA
  est <- blend_at(r, q$primary, q$secondary, values = c("mag", "depth"), k_a = 8, k_b = 4,
                  threads = 2)
  present <- !is.na(terra::values(r)[, 1])
  centres <- as.data.frame(terra::xyFromCell(r, which(present)))
  names(centres) <- c("lon", "lat")
  direct <- without_shared_grid(blend_at(centres, q$primary, q$secondary,
                                         values = c("mag", "depth"), k_a = 8, k_b = 4,
                                         threads = 2))
  expect_identical(unname(terra::values(est)[present, ]),
                   unname(as.matrix(direct[c("mag", "depth", "n_a", "n_b")])))
})

test_that("the compiled search refuses a grid that is not the queries' own", {
  ex <- search_example()
  good <- list(c(ex$nearest$at_lon[1], 100), c(ex$nearest$at_lat[1], -45), 1:2, 1:2)
  expect_identical(do.call(call_nearest, replace(ex$nearest, "at_grid", list(good))),
                   do.call(call_nearest, ex$nearest))
  cases <- list(
    list(grid = list(good[[1]]), error = "must be NULL or a list"),
    list(grid = replace(good, 3, list(c(1, 2))), error = "values must be doubles and its ids integers"),
    list(grid = replace(good, 3, list(1L)), error = "needs a longitude id per query"),
    list(grid = replace(good, 4, list(c(1L, 3L))), error = "latitude ids must name its values"),
    list(grid = replace(good, 4, list(c(0L, 1L))), error = "latitude ids must name its values"),
    list(grid = replace(good, 3, list(c(2L, 1L))), error = "longitude values must be those of the queries"))
  for (case in cases) {
    expect_error(do.call(call_nearest, replace(ex$nearest, "at_grid", list(case$grid))),
                 case$error, fixed = TRUE)
    expect_error(do.call(call_searched, replace(ex$searched, "at_grid", list(case$grid))),
                 case$error, fixed = TRUE)
  }
})
