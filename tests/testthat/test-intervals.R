covered <- function(r, v) r[[paste0(v, "_lower")]] <= r[[v]] & r[[v]] <= r[[paste0(v, "_upper")]]

test_that("intervals leave the estimates' bits alone and contain them", {
  q <- quake_sets()
  p_gaps <- q$primary
  p_gaps$mag[1:20] <- NA
  p_gaps$depth[30:40] <- NA
  cases <- list(
    two = list(primary = q$primary, secondary = q$secondary, values = c("mag", "depth")),
    one = list(primary = q$primary, secondary = q$secondary, values = "mag"),
    gaps = list(primary = p_gaps, secondary = q$secondary, values = c("mag", "depth")),
    primary_only = list(primary = q$primary, secondary = NULL, values = c("depth", "mag")),
    trend = list(primary = q$primary, secondary = q$secondary, values = "depth",
                 trend = ~ lat))
  for (name in names(cases)) {
    args <- c(list(q$at), cases[[name]], k_a = 8, k_b = 4)
    plain <- suppressMessages(do.call(blend_at, args))
    r <- suppressMessages(do.call(blend_at, c(args, level = 0.9)))
    values <- cases[[name]]$values
    expect_identical(lapply(r[names(plain)], identity), lapply(plain, identity), info = name)
    expect_named(r, append(names(plain), gavrel:::interval_names(values),
                           after = 2L + length(values)), info = name)
    for (v in values) expect_true(all(covered(r, v)), info = paste(name, v))
  }
  # one value's interval is the same beside another value (same gaps)
  two <- blend_at(q$at, q$primary, q$secondary, k_a = 8, k_b = 4, values = c("mag", "depth"),
                  level = 0.9)
  one <- blend_at(q$at, q$primary, q$secondary, k_a = 8, k_b = 4, values = "depth", level = 0.9)
  expect_identical(one$depth_lower, two$depth_lower)
  expect_identical(one$depth_upper, two$depth_upper)
  # a level near 0 shrinks them toward the estimate, a wider one widens them
  widths <- vapply(c(1e-6, 0.5, 0.9, 0.99), function(level) {
    r <- blend_at(q$at, q$primary, q$secondary, k_a = 8, k_b = 4, values = "mag", level = level)
    mean(r$mag_upper - r$mag_lower)
  }, numeric(1))
  expect_true(all(diff(widths) > 0))
  expect_lt(widths[1], 0.02 * widths[3])
})

test_that("intervals cover their level out of sample, and follow skewed errors", {
  set.seed(3)
  n <- 900
  lon <- runif(n, 0, 4)
  lat <- runif(n, 0, 4)
  # a smooth field with errors that are skewed and larger in the east
  obs <- data.frame(lon = lon, lat = lat,
                    v = sin(lon) + cos(lat) + (rexp(n) - 1) * (0.1 + 0.3 * lon / 4))
  train <- obs[1:600, ]
  test <- obs[601:n, ]
  r <- blend_at(test[c("lon", "lat")], train, values = "v", k_a = 12, level = 0.8)
  inside <- test$v >= r$v_lower & test$v <= r$v_upper
  expect_gt(mean(inside), 0.72)
  expect_lt(mean(inside), 0.88)
  # skewed to the right: more room above the estimate than below it
  expect_gt(mean(r$v_upper - r$v), 1.3 * mean(r$v - r$v_lower))
  # wider where the errors are larger
  width <- r$v_upper - r$v_lower
  expect_gt(mean(width[test$lon > 3]), 1.5 * mean(width[test$lon < 1]))
})

test_that("cross-validated intervals come from models fitted without their fold", {
  q <- quake_sets()
  cv <- cv_blend(q$primary, q$secondary, k_a = 8, k_b = 4, values = c("mag", "depth"),
                 folds = 5, level = 0.9)
  set.seed(1)
  plain <- cv_blend(q$primary, q$secondary, k_a = 8, k_b = 4, values = c("mag", "depth"),
                    folds = cv$fold)
  expect_identical(lapply(cv[names(plain)], identity), lapply(plain, identity))
  expect_true(all(covered(cv, "mag") & covered(cv, "depth")))
  errors <- summary(cv)
  expect_named(errors, c("component", "n", "rmse", "mae", "me", "r", "coverage",
                         "interval_score"))
  expect_true(all(errors$coverage > 0.8 & errors$coverage < 0.97))
  inside <- cv$mag_observed >= cv$mag_lower & cv$mag_observed <= cv$mag_upper
  width <- cv$mag_upper - cv$mag_lower
  outside <- pmax(cv$mag_lower - cv$mag_observed, 0) + pmax(cv$mag_observed - cv$mag_upper, 0)
  expect_equal(errors$coverage[1], mean(inside))
  expect_equal(errors$interval_score[1], mean(width + 20 * outside))
  # leave-one-out: each row's model is fitted to the other rows alone, so
  # a row's own residual does not widen its interval
  loo <- cv_blend(q$primary[1:120, ], values = "mag", k_a = 8, level = 0.9)
  far <- q$primary[1:120, ]
  far$mag[7] <- far$mag[7] + 50
  loo_far <- cv_blend(far, values = "mag", k_a = 8, level = 0.9)
  expect_identical(loo_far$mag[7], loo$mag[7])
  expect_lt(loo_far$mag_upper[7] - loo_far$mag_lower[7],
            2 * (loo$mag_upper[7] - loo$mag_lower[7]))
})

test_that("groups have their own scale, and a group too small for a model says so", {
  q <- quake_sets()
  calm <- q$primary
  stormy <- q$primary
  stormy$mag <- stormy$mag + rnorm(nrow(stormy), sd = 2)
  days <- rbind(cbind(calm, day = "calm"), cbind(stormy, day = "stormy"),
                cbind(calm[1:2, ], day = "short"))
  for (model in c("pooled", "group")) {
    expect_warning(
      r <- blend_at(q$at, days, values = "mag", k_a = 8, by = "day", level = 0.9,
                    error_model = model),
      "37 estimates have no interval: too few cross-validated residuals", fixed = TRUE,
      class = "gavrel_intervals_not_fitted")
    width <- split(r$mag_upper - r$mag_lower, r$day)
    expect_true(all(is.na(width$short)))
    expect_gt(mean(width$stormy), 3 * mean(width$calm))
    # each group's estimates are its call's alone; with models of their own,
    # its intervals too (the groups' search differs from one group's)
    alone <- blend_at(q$at, calm, values = "mag", k_a = 8, level = 0.9)
    expect_identical(r$mag[r$day == "calm"], alone$mag)
    if (model == "group") {
      expect_identical(r$mag_lower[r$day == "calm"], alone$mag_lower)
      expect_identical(r$mag_upper[r$day == "calm"], alone$mag_upper)
    }
  }
  # with one group, pooled and group models are one model
  pooled <- blend_at(q$at, days[days$day == "calm", ], values = "mag", k_a = 8, by = "day",
                     level = 0.9)
  own <- blend_at(q$at, days[days$day == "calm", ], values = "mag", k_a = 8, by = "day",
                  level = 0.9, error_model = "group")
  expect_identical(own, pooled)
  # too few observations for any cross-validation
  expect_warning(
    r <- blend_at(data.frame(lon = q$primary$lon[1] + c(0, 0.1, 0.2), lat = q$primary$lat[1]),
                  q$primary[1, ], values = "mag", level = 0.9),
    "3 estimates have no interval: `primary` must hold at least two observations.",
    fixed = TRUE, class = "gavrel_intervals_not_fitted")
  expect_true(all(is.na(r$mag_lower)) && all(!is.na(r$mag)))
})

test_that("a group's own model reads that group alone, whichever queries use the secondary set", {
  set.seed(1)
  places <- function(n, g) data.frame(lon = runif(n, 5, 7), lat = runif(n, 50, 52), g = g)
  primary <- rbind(places(2, "a"), places(150, "b"), places(60, "c"))
  primary$v <- sin(3 * primary$lon) + rnorm(nrow(primary), sd = ifelse(primary$g == "c", 1, 0.3))
  secondary <- places(150, "b")
  secondary$v <- sin(3 * secondary$lon) + 0.2
  at <- data.frame(lon = runif(40, 5, 7), lat = runif(40, 50, 52))
  call <- function(p, ...) {
    suppressMessages(blend_at(at, p, secondary, values = "v", level = 0.9, max_dist_b = 6000,
                              ...))
  }
  # some queries of "b" use the secondary set, and no query of "c" has one
  expect_warning(r <- call(primary, by = "g", error_model = "group"),
                 "40 estimates have no interval: too few cross-validated residuals", fixed = TRUE,
                 class = "gavrel_intervals_not_fitted")
  b <- r[r$g == "b", ]
  expect_true(any(b$n_b > 0) && any(b$n_b == 0))
  alone <- call(primary[primary$g == "b", ])
  expect_identical(b$v_lower, alone$v_lower)
  expect_identical(b$v_upper, alone$v_upper)
  # pooled: every estimated query of a fitted group has its interval
  expect_warning(r <- call(primary, by = "g"), "40 estimates have no interval",
                 class = "gavrel_intervals_not_fitted")
  expect_false(anyNA(r$v_lower[r$g != "a"]))
})

test_that("observations repeated at their places give no intervals, and say why", {
  q <- quake_sets()
  twins <- rbind(q$primary, q$primary)
  expect_warning(
    r <- suppressMessages(blend_at(q$at, twins, values = "mag", level = 0.9)),
    paste("37 estimates have no interval: most cross-validated residuals of their group are",
          "0"), fixed = TRUE, class = "gavrel_intervals_not_fitted")
  expect_true(all(is.na(r$mag_lower)) && !anyNA(r$mag))
})

test_that("intervals are the same bits at any thread count, over workers and on rasters", {
  q <- quake_sets()
  call <- function(...) {
    blend_at(q$at, q$primary, q$secondary, k_a = 8, k_b = 4, values = c("mag", "depth"),
             level = 0.9, ...)
  }
  expected <- call(threads = 1)
  expect_identical(call(threads = 2), expected)
  cv <- function(threads) {
    cv_blend(q$primary, q$secondary, values = "mag", level = 0.9, threads = threads)
  }
  expect_identical(cv(2), cv(1))
  skip_if_not_installed("terra")
  grid <- terra::rast(terra::ext(165, 188, -38, -10), res = 2, crs = "EPSG:4326")
  r <- blend_at(grid, q$primary, q$secondary, k_a = 8, k_b = 4, values = "mag", level = 0.9,
                threads = 2)
  expect_named(r, c("mag", "mag_lower", "mag_upper", "n_a", "n_b"))
  centres <- as.data.frame(terra::xyFromCell(grid, seq_len(terra::ncell(grid))))
  names(centres) <- c("lon", "lat")
  table <- blend_at(centres, q$primary, q$secondary, k_a = 8, k_b = 4, values = "mag",
                    level = 0.9, threads = 1)
  expect_identical(terra::values(r[["mag_upper"]])[, 1], table$mag_upper)
  # the bounds are in the value's unit
  r <- blend_at(grid, q$primary, values = "mag", level = 0.9, units = c(mag = "Richter"))
  expect_identical(terra::units(r), c("Richter", "Richter", "Richter", "", ""))
  skip_on_cran()
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(call(chunk_size = 10), expected)
})

test_that("interval settings are checked before the data", {
  q <- quake_sets()
  for (level in list(0, 1, 90, NA, "0.9", c(0.5, 0.9))) {
    expect_error(blend_at(q$at, q$primary, values = "mag", level = level),
                 "`level` must be NULL or a single number between 0 and 1, such as 0.9.",
                 fixed = TRUE, class = "gavrel_argument_error")
  }
  expect_error(cv_blend(q$primary, values = "mag", level = 0.9, error_model = "per group"),
               '`error_model` must be "pooled" or "group".', fixed = TRUE,
               class = "gavrel_argument_error")
  at <- q$at
  at$mag_upper <- 1
  expect_error(blend_at(at, q$primary, values = "mag", level = 0.9), "mag_upper", fixed = TRUE,
               class = "gavrel_argument_error")
})

test_that("terms few rows show stay out of the model, and scales stay within the observations'", {
  set.seed(2)
  n <- 200
  f <- list(spread = rexp(n), dist_a = rexp(n, 1e-4), dist_b = rep(NA_real_, n),
            n_a = rep(8L, n), n_b = rep(0L, n))
  # twenty estimates used the secondary set, whose errors happen to be small
  f$n_b[1:20] <- 2L
  f$dist_b[1:20] <- f$dist_a[1:20] / 2
  residual <- rnorm(n) * ifelse(f$n_b > 0, 0.01, 1)
  settings <- list(blend_intercept = 0, blend_slope = -1)
  m <- gavrel:::fit_error_model(residual, f, rep(1L, n), 1L, 0.9, TRUE, settings)
  expect_identical(m$slopes[1, 3:4], c(0, 0))
  # a query far from every station gets a scale the model gives the
  # observations at one end of their range, not one beyond it
  far <- lapply(f, `[`, 1:2)
  far$dist_a <- c(1e9, 1e12)
  far$n_b <- c(0L, 0L)
  bounds <- gavrel:::error_bounds(m, c(0, 0), far, c(1L, 1L), settings, 1L)
  expect_identical(bounds$upper[1], bounds$upper[2])
  x <- gavrel:::error_terms(f, m$floors, settings)
  ends <- exp(m$intercept + range(drop(x %*% m$slopes[1, ]))) * m$upper
  expect_true(any(abs(bounds$upper[1] - ends) < 1e-12 * ends))
})
