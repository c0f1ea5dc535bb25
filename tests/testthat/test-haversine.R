test_that("worked values: antipodes along the equator and through the poles", {
  expect_identical(call_haversine(0, 0, 180, 0, 1), 3.141592653589793)
  expect_identical(call_haversine(0, 90, 0, -90, 1), 3.141592653589793)
  expect_identical(call_haversine(0, 0, 180, 0, 6371), 6371 * pi)
  expect_identical(call_haversine(c(12.5, -70), c(41.9, 18.5), c(12.5, -70), c(41.9, 18.5), 1), c(0, 0))
})

test_that("results equal the formulas evaluated operation by operation", {
  set.seed(20261220)
  n <- 5000
  lon1 <- runif(n, -180, 180)
  lat1 <- runif(n, -90, 90)
  lon2 <- runif(n, -180, 180)
  lat2 <- runif(n, -90, 90)
  # near-coincident and near-antipodal pairs stress the rounding of every step
  lon2[1:500] <- lon1[1:500] + runif(500, -1e-6, 1e-6)
  lat2[1:500] <- lat1[1:500] + runif(500, -1e-6, 1e-6)
  lon2[501:1000] <- lon1[501:1000] + 180 + runif(500, -1e-6, 1e-6)
  lat2[501:1000] <- -lat1[501:1000] + runif(500, -1e-6, 1e-6)
  expect_identical(call_haversine(lon1, lat1, lon2, lat2, 6371008.8),
                   ref_haversine(lon1, lat1, lon2, lat2, 6371008.8))
  # a recycled latitude, whose cosine the worker takes once
  expect_identical(call_haversine(lon1, 47.25, lon2, lat2, 3),
                   ref_haversine(lon1, 47.25, lon2, lat2, 3))
  expect_identical(call_haversine(lon1, lat1, -3, 51.5, 3),
                   ref_haversine(lon1, lat1, -3, 51.5, 3))
})

test_that("long calls with scattered gaps match the formulas for every recycling pattern", {
  set.seed(7)
  n <- 1337
  draw <- function(len, range) {
    x <- runif(len, -range, range)
    x[sample(len, len %/% 10)] <- sample(c(NA, NaN, Inf, -Inf), len %/% 10, replace = TRUE)
    x
  }
  # lengths of lon1, lat1, lon2, lat2: pairwise, one point or one latitude
  # against many, and lengths that do not divide the longest
  patterns <- list(c(n, n, n, n), c(n, 1, n, n), c(1, 1, n, n), c(n, n, 1, 1),
                   c(n, 7, n, 3), c(n, n, n - 1, n), c(1, 1, 1, n))
  for (len in patterns) {
    coords <- list(draw(len[1], 180), draw(len[2], 90), draw(len[3], 180), draw(len[4], 90))
    if (len[2] == 1) coords[[2]] <- 33.3
    # R warns of the NaN that sin(Inf) gives; the worker does not
    expected <- suppressWarnings(do.call(ref_haversine, c(coords, 2)))
    expect_identical(do.call(call_haversine, c(coords, 2)), expected,
                     label = paste(len, collapse = ", "))
  }
})

test_that("shorter vectors recycle by plain modulo, silently", {
  lon1 <- c(0, 10, 20)
  lon2 <- c(5, 15)
  lat2 <- c(-1, 1, 3)
  expect_silent(d <- call_haversine(lon1, 30, lon2, lat2, 1))
  expect_length(d, 3)
  expect_identical(d, call_haversine(lon1, c(30, 30, 30), c(5, 15, 5), lat2, 1))
  expect_identical(d, ref_haversine(lon1, 30, lon2, lat2, 1))
})

test_that("any empty coordinate vector gives an empty result", {
  expect_identical(call_haversine(numeric(0), 1:5, 1:5, 1:5, 1), numeric(0))
  expect_identical(call_haversine(1:5, 1:5, 1:5, numeric(0), 1), numeric(0))
  expect_identical(call_haversine(numeric(0), numeric(0), numeric(0), numeric(0), NA), numeric(0))
})

test_that("NA and NaN coordinates give NA, infinite ones NaN, others unaffected", {
  d <- call_haversine(c(0, NaN, 0, 0, 0, Inf, 0), c(0, 0, NA, 0, 0, 0, 0),
                      c(180, 0, 0, NA, 0, 0, 0), c(0, 0, 0, 0, NaN, 0, -Inf), 1)
  expect_identical(d[1], pi)
  expect_identical(is.na(d), c(FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE))
  # NA, not NaN, for every missing coordinate
  expect_identical(is.nan(d), c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE))
  # a difference that overflows is infinite: NaN as well
  expect_true(is.nan(call_haversine(-1e308, 0, 1e308, 0, 1)))
})

test_that("the haversine term is bounded above at 1 and nowhere else", {
  # antipodes: where the term rounds above 1 the distance is exactly pi * r
  lon <- seq(-180, 180, by = 0.37)
  lat <- seq(-89, 89, length.out = length(lon))
  above <- ref_haversine_term(lon, lat, lon + 180, -lat) > 1
  expect_true(any(above))
  d <- call_haversine(lon, lat, lon + 180, -lat, 1)
  expect_identical(d[above], rep(pi, sum(above)))
  expect_false(anyNA(d))
  # latitudes beyond the pole can round the term below 0: NaN, not clamped
  off <- seq(0.1, 10, by = 0.1)
  below <- ref_haversine_term(0, 90 + off, 180, 90 - off) < 0
  expect_true(any(below))
  expect_true(all(is.nan(call_haversine(0, 90 + off, 180, 90 - off, 1)[below])))
  expect_false(anyNA(call_haversine(0, 90 + off, 180, 90 - off, 1)[!below]))
})

test_that("coordinates outside their ranges are used as they are", {
  expect_equal(call_haversine(10, 20, 30, 40, 1), call_haversine(370, 20, 30, 40, 1), tolerance = 1e-12)
  expect_identical(call_haversine(10, 20, 30, 40, -2), -call_haversine(10, 20, 30, 40, 2))
})

test_that("the result has no attributes and the caller's vectors are untouched", {
  lon1 <- c(a = 1, b = 2)
  lat1 <- matrix(c(3, 4), 1)
  before <- list(lon1, lat1)
  d <- call_haversine(lon1, lat1, 5, 6, 1)
  expect_null(attributes(d))
  expect_identical(list(lon1, lat1), before)
})

test_that("matrix cells equal haversine() of their pair, bit for bit", {
  set.seed(12)
  p <- list(lon = runif(37, -180, 180), lat = runif(37, -90, 90))
  q <- list(lon = runif(23, -180, 180), lat = runif(23, -90, 90))
  p$lon[5] <- NA
  q$lat[c(2, 9)] <- c(NaN, Inf)
  m <- haversine_matrix(p$lon, p$lat, q$lon, q$lat, radius = 3)
  pairs <- expand.grid(i = seq_along(p$lon), j = seq_along(q$lon))
  expect_identical(dim(m), c(37L, 23L))
  expect_identical(c(m), suppressWarnings(ref_haversine(p$lon[pairs$i], p$lat[pairs$i],
                                                        q$lon[pairs$j], q$lat[pairs$j], 3)))
  expect_identical(c(m), haversine(p$lon[pairs$i], p$lat[pairs$i], q$lon[pairs$j], q$lat[pairs$j],
                                   radius = 3))
  # a set against itself: symmetric, zeros on the diagonal
  self <- haversine_matrix(q$lon[-c(2, 9)], q$lat[-c(2, 9)])
  expect_identical(self, t(self))
  expect_identical(diag(self), rep(0, 21))
})

test_that("track steps equal haversine() of consecutive points", {
  set.seed(13)
  lon <- cumsum(runif(500, -1, 1))
  lat <- pmin(pmax(cumsum(runif(500, -1, 1)), -90), 90)
  lat[77] <- NA
  steps <- haversine_seq(lon, lat)
  expect_identical(steps, haversine(lon[-500], lat[-500], lon[-1], lat[-1]))
  expect_identical(sum(is.na(steps)), 2L)
  expect_identical(haversine_seq(lon, lat, pad = TRUE), c(NA, steps))
})

test_that("matrix and track edge cases and errors", {
  expect_identical(haversine_matrix(numeric(0), numeric(0), 1:3, 1:3), matrix(numeric(0), 0, 3))
  expect_identical(haversine_matrix(1:2, 1:2, numeric(0), numeric(0)), matrix(numeric(0), 2, 0))
  expect_identical(haversine_seq(numeric(0), numeric(0)), numeric(0))
  expect_identical(haversine_seq(5, 5), numeric(0))
  expect_identical(haversine_seq(5, 5, pad = TRUE), NA_real_)
  expect_identical(haversine_seq(numeric(0), numeric(0), pad = TRUE), numeric(0))
  errors <- list(
    list(quote(haversine_matrix(1:3, 1:2)), "`lon1` and `lat1` must have the same length, not 3 and 2"),
    list(quote(haversine_matrix(1, 1, 1:2, 1)), "`lon2` and `lat2` must have the same length, not 2 and 1"),
    list(quote(haversine_matrix("a", 1)), "`lon1` must be numeric, not character"),
    list(quote(haversine_matrix(1, 1, 1, list(1))), "`lat2` must be numeric, not list"),
    list(quote(haversine_seq(1:3, c(1, 2))), "`lon` and `lat` must have the same length, not 3 and 2"),
    list(quote(haversine_seq(factor("a"), 1)), "`lon` must be numeric, not factor"),
    list(quote(haversine_seq(1:3, 1:3, pad = NA)), "`pad` must be TRUE or FALSE"),
    # points in one matrix, as other packages take them
    list(quote(haversine_matrix(cbind(1:3, 1:3))),
         "`lat1` is missing: give longitudes and latitudes as two vectors, as in haversine_matrix(x[, 1], x[, 2])"),
    list(quote(haversine_seq(data.frame(lon = 1:3, lat = 1:3))), "`lat` is missing: give longitudes")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, class = "gavrel_argument_error")
  # a matrix over max_cells is refused before any allocation, with the way out
  expect_error(haversine_matrix(1:1e5, rep(0, 1e5)),
               "100000 x 100000 distance matrix has 10000000000 cells, more than `max_cells` (100000000)",
               fixed = TRUE, class = "gavrel_argument_error")
  expect_error(haversine_matrix(1:11, 1:11, max_cells = 120), "use find_neighbours()", fixed = TRUE)
  expect_identical(dim(haversine_matrix(1:11, 1:11, max_cells = 121)), c(11L, 11L))
})
