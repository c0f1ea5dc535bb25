# What blend_at() tells of its queries once it ends: those far outside the
# observations' area.
europe <- function(n = 60) {
  set.seed(53)
  data.frame(lon = runif(n, 6, 15), lat = runif(n, 47, 55), t = rnorm(n))
}

far_notes <- function(expr) conditions_of(expr, "gavrel_far_queries")

test_that("queries far outside the observations' area are told once, with how far", {
  obs <- europe()
  near <- data.frame(lon = runif(15, 6, 15), lat = runif(15, 47, 55))
  # longitude and latitude swapped in five of them: Africa and Arabia
  swapped <- rbind(near, data.frame(lon = near$lat[1:5], lat = near$lon[1:5]))
  r <- far_notes(blend_at(swapped, obs, values = "t", threads = 1))
  expect_length(r$conditions, 1)
  expect_match(conditionMessage(r$conditions[[1]]),
               "^5 queries lie far outside the observations' area, up to [0-9,]+ km beyond it")
  expect_identical(r$value, suppressWarnings(blend_at(swapped, obs, values = "t", threads = 2)))
  one <- far_notes(blend_at(swapped[16, ], obs, values = "t", radius = 6371, threads = 1))
  expect_match(conditionMessage(one$conditions[[1]]),
               "^1 query lies far outside .* in the unit of `radius` beyond it: its estimates")
  # a map a good way past the network, a small cluster's surroundings, and
  # stations round the globe are quiet
  wide <- expand.grid(lon = seq(2, 19), lat = seq(44, 58))
  cluster <- obs[1:3, ]
  cluster[c("lon", "lat")] <- list(c(8, 8.1, 8.05), c(50, 50.05, 50.1))
  around <- expand.grid(lon = seq(4, 12), lat = seq(47, 53))
  globe <- data.frame(lon = runif(200, -180, 180), lat = runif(200, -80, 80), t = rnorm(200))
  for (call in list(quote(blend_at(wide, obs, values = "t", threads = 1)),
                    quote(blend_at(around, cluster, values = "t", threads = 1)),
                    quote(blend_at(swapped, globe, values = "t", threads = 1)))) {
    expect_length(far_notes(eval(call))$conditions, 0)
  }
})

test_that("a raster's far cells are counted over all its blocks, and over its groups once", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  obs <- europe()
  obs <- rbind(cbind(obs, day = 1), cbind(obs, day = 2))
  # more cells than a block holds: Europe and Africa
  grid <- terra::rast(terra::ext(-20, 40, -35, 60), ncols = 600, nrows = 475, crs = "EPSG:4326")
  centres <- terra::xyFromCell(grid, seq_len(terra::ncell(grid)))
  table <- data.frame(lon = centres[, 1], lat = centres[, 2])
  told <- far_notes(blend_at(table, obs[obs$day == 1, ], values = "t", threads = 2))
  r <- far_notes(blend_at(grid, obs, values = "t", by = "day", threads = 2))
  expect_length(r$conditions, 1)
  expect_identical(conditionMessage(r$conditions[[1]]), conditionMessage(told$conditions[[1]]))
})
