# A trend on covariates: fitted per group and value, its residuals blended
# and the trend at each query added back; cross-validation refits it
# without the rows it leaves out.

# Readings that rise with a covariate (height), two values, at stations
# around (5, 45), with a secondary network of their own.
trend_net <- function(n_a = 40, n_b = 30, hours = 1) {
  set.seed(5101)
  station <- function(n) data.frame(lon = runif(n, 4, 6), lat = runif(n, 44, 46),
                                    height = runif(n, 0, 2000), soil = runif(n))
  reading <- function(s, h) {
    cbind(s, t = 20 - 0.0065 * s$height + h + rnorm(nrow(s), sd = 0.3),
          rh = 50 + 10 * s$soil + rnorm(nrow(s)), hour = h)
  }
  a <- station(n_a)
  b <- station(n_b)
  list(primary = do.call(rbind, lapply(seq_len(hours), function(h) reading(a, h))),
       secondary = do.call(rbind, lapply(seq_len(hours), function(h) reading(b, h))),
       at = station(12))
}

test_that("the estimate is the blend of the residuals with the trend at the query added", {
  net <- trend_net()
  fit <- function(v) stats::lm(stats::reformulate(c("height", "soil"), v), data = net$primary)
  fits <- list(t = fit("t"), rh = fit("rh"))
  detrended <- function(table) {
    for (v in names(fits)) table[[v]] <- table[[v]] - stats::predict(fits[[v]], table)
    table
  }
  r <- blend_at(net$at, net$primary, net$secondary, values = c("t", "rh"),
                trend = ~ height + soil, k_a = 8, k_b = 6, threads = 1)
  plain <- blend_at(net$at, detrended(net$primary), detrended(net$secondary),
                    values = c("t", "rh"), k_a = 8, k_b = 6, threads = 1)
  for (v in names(fits)) {
    expect_equal(r[[v]], plain[[v]] + unname(stats::predict(fits[[v]], net$at)), tolerance = 1e-12)
  }
  expect_identical(r[c("n_a", "n_b")], plain[c("n_a", "n_b")])
  coefficients <- attr(r, "trend")
  expect_identical(coefficients$value, c("t", "rh"))
  expect_equal(unlist(coefficients[1, -1]), stats::coef(fits$t), tolerance = 1e-12)
  # the trend beats the plain blend where the readings follow the covariate
  cv <- function(...) cv_blend(net$primary, values = "t", k_a = 8, threads = 1, ...)
  expect_lt(sqrt(mean(cv(trend = ~ height)$t_residual^2)), 0.5 * sqrt(mean(cv()$t_residual^2)))
})

test_that("points without columns of covariates are told which is missing", {
  skip_if_not_installed("sf")
  net <- trend_net(hours = 1)
  points <- sf::st_as_sf(net$primary[1:3, c("lon", "lat")], coords = c("lon", "lat"), crs = 4326)
  for (at in list(sf::st_geometry(points), as.matrix(net$primary[1:3, c("lon", "lat")]))) {
    expect_error(blend_at(at, net$primary, values = "t", trend = ~ height, threads = 1),
                 "`at` has no column \"height\"", class = "gavrel_argument_error")
  }
})

test_that("cross-validation equals blend_at() on the table without the rows left out", {
  net <- trend_net(hours = 2)
  net$primary$rh[c(3, 50)] <- NA                      # the values' gaps differ
  net$primary$height[7] <- NA                         # a row without its covariate
  without_fold <- function(rows, ...) {
    held <- net$primary[rows, ]
    r <- suppressMessages(suppressWarnings(
      blend_at(held[c("lon", "lat", "height", "soil")], net$primary[-rows, ], net$secondary,
               values = c("t", "rh"), k_a = 6, k_b = 4, by = "hour", threads = 1, ...),
      classes = "gavrel_queries_without_covariates"))
    # a `by` result has every hour at every query: a row's own hour counts
    r[r$hour == rep(held$hour, times = 2), ]
  }
  cases <- list(list(trend = ~ height), list(trend = ~ height + soil, trend_on = "both"))
  for (case in cases) {
    for (folds in list(NULL, rep(1:4, length.out = nrow(net$primary)))) {
      cv <- suppressMessages(do.call(cv_blend, c(list(net$primary, net$secondary,
                                                      values = c("t", "rh"), k_a = 6, k_b = 4,
                                                      by = "hour", folds = folds, threads = 2),
                                                 case)))
      ids <- if (is.null(folds)) seq_len(nrow(net$primary)) else folds
      for (f in unique(ids)[c(1, 3, 7)]) {
        if (is.na(f)) next
        rows <- which(ids == f)
        alone <- do.call(without_fold, c(list(rows), case))
        expect_identical(cv$t[rows], alone$t, label = sprintf("t, fold %s (%s)", f, deparse(case)))
        expect_identical(cv$rh[rows], alone$rh, label = sprintf("rh, fold %s", f))
      }
      expect_true(is.na(cv$t[7]) && is.na(cv$rh[7]))
      expect_true(all(is.na(unlist(cv[7, c("n_a_t", "n_a_rh")]))))
    }
  }
})

test_that("each group of `by` fits its own trend, as a call on it alone does", {
  net <- trend_net(hours = 3)
  net$primary$t <- net$primary$t + net$primary$hour * net$primary$height / 1000
  r <- blend_at(net$at, net$primary, values = "t", trend = ~ height, by = "hour", k_a = 8,
                threads = 2)
  for (h in 1:3) {
    alone <- blend_at(net$at, net$primary[net$primary$hour == h, ], values = "t",
                      trend = ~ height, k_a = 8, threads = 1)
    expect_identical(r$t[r$hour == h], alone$t)
    expect_identical(unlist(attr(r, "trend")[h, -(1:2)]), unlist(attr(alone, "trend")[1, -1]))
  }
})

test_that("missing covariates leave observations out and give NA at queries, said once", {
  net <- trend_net()
  net$primary$height[1:2] <- c(NA, Inf)
  net$at$height[c(2, 5)] <- c(NA, Inf)
  expect_message(expect_warning(
    r <- blend_at(net$at, net$primary, values = "t", trend = ~ height, threads = 1),
    "2 queries have no value of a covariate of `trend`", class = "gavrel_queries_without_covariates"),
    "Left out 2 observations from `primary`", class = "gavrel_missing_covariates")
  expect_identical(which(is.na(r$t)), c(2L, 5L))
  expect_identical(which(is.na(r$n_a)), c(2L, 5L))
  expect_identical(r$t[-c(2, 5)],
                   blend_at(net$at[-c(2, 5), ], net$primary[-(1:2), ], values = "t",
                            trend = ~ height, threads = 1)$t)
})

test_that("a trend that cannot be used is an argument error that says why", {
  net <- trend_net(hours = 2)
  net$primary$flat <- 1
  few <- net$primary[c(1:2, 41:45), ]
  grid <- if (requireNamespace("terra", quietly = TRUE)) {
    terra::rast(terra::ext(4, 6, 44, 46), res = 0.5, crs = "EPSG:4326")
  }
  cases <- list(
    list(list(trend = "height"), "must be a one-sided formula"),
    list(list(trend = t ~ height), "must be a one-sided formula"),
    list(list(trend = ~ 1), "must name at least one covariate"),
    list(list(trend = ~ height, trend_on = "all"), "must be \"primary\" or \"both\""),
    list(list(trend = ~ depth), "`primary` has no column \"depth\""),
    list(list(trend = ~ height + flat), "collinear \\(flat\\)"),
    list(list(trend = ~ .), "`.` stands for no column"),
    list(list(trend = ~ soil, at = transform(net$at, soil = as.character(soil))),
         "`soil` of `trend` is numeric in `primary` but not in `at`"),
    list(list(trend = ~ height + soil, by = "hour", primary = few),
         "cannot be fitted in group hour = 1: 2 readings for 3 terms"))
  for (case in cases) {
    args <- list(at = net$at, primary = net$primary, values = "t", threads = 1)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(blend_at, args), case[[2]], class = "gavrel_argument_error")
  }
  expect_error(cv_blend(net$primary[1:3, ], values = "t", trend = ~ height + soil, threads = 1),
               "cannot be fitted without fold 1: 2 readings for 3 terms",
               class = "gavrel_argument_error")
  expect_error(blend_at(net$at, net$primary, values = "t", covariates = net$at, threads = 1),
               "`covariates` are read for a `trend`", class = "gavrel_argument_error")
  skip_if(is.null(grid))
  expect_error(blend_at(grid, net$primary, values = "t", trend = ~ height, threads = 1),
               "and \"height\" is not one", class = "gavrel_argument_error")
})

test_that("covariates read from a raster give a map that equals its cells as a table", {
  skip_if_not_installed("terra")
  net <- trend_net()
  # a height model on a projected grid, the stations' heights read from it
  dem <- terra::rast(terra::ext(560000, 760000, 4860000, 5110000), res = 10000, crs = "EPSG:32631")
  xy <- terra::xyFromCell(dem, seq_len(terra::ncell(dem)))
  terra::values(dem) <- 500 + 0.004 * (xy[, 1] - 560000) + 0.002 * (xy[, 2] - 4860000)
  names(dem) <- "height"
  dem[3] <- NA                                      # a cell without a height
  net$primary$height <- NULL
  r <- blend_at(dem, net$primary, values = "t", trend = ~ height, k_a = 8, threads = 2)
  centres <- as.data.frame(terra::project(xy, from = "EPSG:32631", to = "EPSG:4326"))
  names(centres) <- c("lon", "lat")
  table <- suppressWarnings(
    blend_at(centres, net$primary, values = "t", trend = ~ height, k_a = 8, covariates = dem,
             threads = 1), classes = "gavrel_queries_without_covariates")
  kept <- !is.na(terra::values(dem)[, 1])
  expect_identical(terra::values(r[["t"]])[kept, 1], table$t[kept])
  expect_true(is.na(terra::values(r[["t"]])[3, 1]))
  # the stations' heights come from the raster as a column of them would
  heights <- terra::extract(dem, terra::cellFromXY(dem, terra::project(
    as.matrix(net$primary[c("lon", "lat")]), from = "EPSG:4326", to = "EPSG:32631")))$height
  expect_identical(attr(table, "trend"),
                   attr(blend_at(cbind(centres, height = terra::values(dem)[, 1])[kept, ],
                                 cbind(net$primary, height = heights),
                                 values = "t", trend = ~ height, k_a = 8, threads = 1), "trend"))
  skip_if_not_installed("stars")
  from_stars <- suppressWarnings(
    blend_at(centres, net$primary, values = "t", trend = ~ height, k_a = 8,
             covariates = stars::st_as_stars(dem), threads = 1),
    classes = "gavrel_queries_without_covariates")
  expect_identical(from_stars$t, table$t)
})

test_that("screening compares readings after the trend: a station on a hill is not flagged", {
  set.seed(5102)
  n_a <- 60
  a <- data.frame(lon = runif(n_a, 4, 6), lat = runif(n_a, 44, 46), height = runif(n_a, 0, 2500))
  b <- data.frame(lon = runif(40, 4, 6), lat = runif(40, 44, 46), height = runif(40, 0, 300))
  b$height[1:3] <- 2500                                  # stations on hills among valleys
  reading <- function(s) 20 - 0.0065 * s$height + rnorm(nrow(s), sd = 0.2)
  a$t <- reading(a)
  b$t <- reading(b)
  b$t[4:5] <- b$t[4:5] + 4                               # two faulty stations
  plain <- screen_secondary(a, b, values = "t", threads = 1)
  trended <- screen_secondary(a, b, values = "t", trend = ~ height, threads = 1)
  expect_true(all(plain$flagged[1:3]))
  expect_false(any(trended$flagged[1:3]))
  expect_true(all(trended$flagged[4:5]))
  expect_identical(sum(trended$flagged), 2L)
  # the primary comparison is blend_at()'s estimate with the trend, primary alone
  expect_identical(trended$t_primary,
                   blend_at(b[c("lon", "lat", "height")], a, values = "t", trend = ~ height,
                            threads = 1)$t)
  expect_identical(attr(trended, "trend"), attr(blend_at(b[1, c("lon", "lat", "height")], a,
                                                         values = "t", trend = ~ height,
                                                         threads = 1), "trend"))
})

test_that("a tuning row with a trend scores as cv_blend() with its settings", {
  net <- trend_net(hours = 2)
  grid <- data.frame(k_a = c(4, 10), power_a = c(1, 2.5))
  quietly <- function(x) suppressMessages(x, classes = "gavrel_repeated_places")
  for (by in list(NULL, "hour")) {
    tuned <- quietly(tune_blend(net$primary, net$secondary, grid = grid, values = c("t", "rh"),
                        trend = ~ height + soil, folds = rep(1:3, length.out = 80), by = by,
                        k_b = 5, threads = 1))
    for (r in seq_len(nrow(tuned))) {
      cv <- quietly(cv_blend(net$primary, net$secondary, values = c("t", "rh"), trend = ~ height + soil,
                     folds = rep(1:3, length.out = 80), by = by, k_a = tuned$k_a[r],
                     power_a = tuned$power_a[r], k_b = 5, threads = 1))
      expect_equal(tuned$rmse_t[r], sqrt(mean(cv$t_residual^2)), tolerance = 1e-12)
      expect_equal(tuned$rmse_rh[r], sqrt(mean(cv$rh_residual^2)), tolerance = 1e-12)
    }
  }
  expect_error(tune_blend(net$primary, grid = grid, values = "t", covariates = net$at),
               "`covariates` are read for a `trend`", class = "gavrel_argument_error")
})

test_that("trend_values gives each value's trend after the estimates, in tables and rasters", {
  net <- trend_net(hours = 2)
  r <- blend_at(net$at, net$primary, values = c("t", "rh"), trend = ~ height, by = "hour",
                trend_values = TRUE, k_a = 8, threads = 1)
  expect_identical(names(r)[-(1:5)], c("t", "rh", "t_trend", "rh_trend", "n_a", "n_b"))
  coefficients <- attr(r, "trend")
  for (h in 1:2) {
    rows <- r$hour == h
    beta <- unlist(coefficients[coefficients$hour == h & coefficients$value == "t", 3:4])
    expect_equal(r$t_trend[rows], unname(beta[1] + beta[2] * net$at$height), tolerance = 1e-12)
  }
  plain <- blend_at(net$at, net$primary, values = c("t", "rh"), trend = ~ height, by = "hour",
                    k_a = 8, threads = 1)
  expect_identical(r[names(plain)], plain, ignore_attr = TRUE)
  expect_error(blend_at(net$at, net$primary, values = "t", trend_values = TRUE, threads = 1),
               "`trend_values` adds the values of a `trend`", class = "gavrel_argument_error")
  skip_if_not_installed("terra")
  dem <- terra::rast(terra::ext(4, 6, 44, 46), res = 0.25, crs = "EPSG:4326")
  terra::values(dem) <- seq(0, 2000, length.out = terra::ncell(dem))
  names(dem) <- "height"
  map <- blend_at(dem, net$primary[net$primary$hour == 1, ], values = "t", trend = ~ height,
                  trend_values = TRUE, counts = FALSE, k_a = 8, threads = 1)
  expect_identical(names(map), c("t", "t_trend"))
  centres <- stats::setNames(as.data.frame(terra::xyFromCell(dem, seq_len(terra::ncell(dem)))),
                             c("lon", "lat"))
  table <- blend_at(centres, net$primary[net$primary$hour == 1, ], values = "t",
                    trend = ~ height, trend_values = TRUE, counts = FALSE, covariates = dem,
                    k_a = 8, threads = 1)
  expect_identical(terra::values(map[["t_trend"]])[, 1], table$t_trend)
  expect_identical(terra::values(map[["t"]])[, 1], table$t)
})
