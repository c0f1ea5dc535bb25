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
