# The tuning score: each component's error scaled by its held-out readings,
# by default, or the weighted mean of the raw errors; and its summary.
test_that("the default score is the mean of each error over its held-out readings' sd", {
  sets <- cv_sets()
  sets$primary$depth[c(5, 40)] <- NA
  folds <- spatial_folds(sets$primary, size = 3e5)
  # the short max_dist_a leaves rows unestimated: each row holds out others
  grid <- data.frame(max_dist_a = c(Inf, 1e5, 1e5), power_a = c(2, 1, 3))
  shared <- cv_args[c("k_b", "blend_slope", "max_dist_b", "values")]
  tuned <- suppressMessages(do.call(tune_blend, c(list(sets$primary, sets$secondary, grid,
                                                       folds = folds), shared)))
  expect_s3_class(tuned, c("gavrel_tune", "data.frame"), exact = TRUE)
  held_out <- integer()
  for (i in seq_len(nrow(grid))) {
    cv <- suppressMessages(do.call(cv_blend, c(sets, list(folds = folds), shared,
                                               as.list(tuned[i, names(grid)]))))
    errors <- summary(cv)$rmse
    readings <- function(v) {
      observed <- cv[[paste0(v, "_observed")]]
      observed[!is.na(observed) & !is.na(cv[[v]])]
    }
    scales <- c(sd(readings("mag")), sd(readings("depth")))
    held_out[i] <- length(readings("depth"))
    expect_identical(c(tuned$sd_mag[i], tuned$sd_depth[i]), scales)
    expect_identical(tuned$score[i], (errors[1] / scales[1] + errors[2] / scales[2]) / 2)
    s <- summary(tuned)[i, ]
    expect_identical(c(s$rmse_mag_scaled, s$rmse_depth_scaled), errors / scales)
  }
  expect_true(length(unique(held_out)) > 1)
  expect_identical(names(tuned), c(names(grid), "rmse_mag", "rmse_depth", "sd_mag", "sd_depth",
                                   "score"))
  expect_identical(names(summary(tuned)),
                   c(names(grid), "rmse_mag", "sd_mag", "rmse_mag_scaled", "rmse_depth",
                     "sd_depth", "rmse_depth_scaled", "score"))
})

test_that("scaled errors rank settings that raw ones, swamped by one unit, do not", {
  sets <- cv_sets()
  grid <- expand.grid(power_a = c(1, 2, 4), k_a = c(2, 8, 16))
  shared <- cv_args[c("k_b", "blend_slope", "max_dist_b", "values")]
  tune <- function(weights) {
    do.call(tune_blend, c(list(sets$primary, sets$secondary, grid, component_weights = weights),
                          shared))
  }
  scaled <- tune(NULL)
  raw <- tune(c(1, 1))
  # depth in km swamps magnitude in the raw mean; the scaled one weighs both
  expect_identical(raw$score, (raw$rmse_mag + raw$rmse_depth) / 2)
  expect_identical(raw$rmse_depth[1], min(raw$rmse_depth))
  expect_false(identical(paste(scaled$power_a, scaled$k_a), paste(raw$power_a, raw$k_a)))
  # readings all alike cannot scale an error: no score
  sets$primary$mag <- 5
  expect_true(all(is.na(tune(NULL)$score)))
})

test_that("tuning by groups pools the errors of each group's own cross-validation", {
  sets <- cv_sets()
  primary <- rbind(cbind(sets$primary, day = "mon"), cbind(sets$primary[-(1:30), ], day = "tue"))
  primary$depth[c(3, 200)] <- NA
  secondary <- rbind(cbind(sets$secondary, day = "mon"), cbind(sets$secondary[1:60, ], day = "tue"))
  grid <- data.frame(power_a = c(1, 3), blend_slope = c(-1, 0.5))
  shared <- list(k_a = 6, k_b = 3, values = c("mag", "depth"), by = "day")
  tuned <- suppressMessages(do.call(tune_blend, c(list(primary, secondary, grid), shared)))
  for (i in seq_len(nrow(grid))) {
    cv <- suppressMessages(do.call(cv_blend, c(list(primary, secondary), shared,
                                               as.list(tuned[i, names(grid)]))))
    expect_identical(c(tuned$rmse_mag[i], tuned$rmse_depth[i]), summary(cv)$rmse)
  }
  expect_identical(attr(tuned, "best")$by, "day")
})

test_that("tuning by groups with folds pools each group's cross-validation by those folds", {
  sets <- cv_sets()
  primary <- rbind(cbind(sets$primary, day = "mon"), cbind(sets$primary[-(1:30), ], day = "tue"),
                   cbind(sets$primary[1:4, ], day = "wed"), cbind(sets$primary[5, ], day = "thu"))
  primary$depth[c(3, 200)] <- NA
  secondary <- rbind(cbind(sets$secondary, day = "mon"), cbind(sets$secondary[1:60, ], day = "tue"),
                     cbind(sets$secondary[1:9, ], day = "sun"))
  grid <- data.frame(power_a = c(1, 3), k_a = c(4, 7))
  shared <- list(k_b = 3, max_dist_a = 8e5, values = c("mag", "depth"), by = "day", threads = 2)
  tuned_by <- function(folds) {
    set.seed(8)
    suppressMessages(do.call(tune_blend, c(list(primary, secondary, grid, folds = folds), shared)))
  }
  # blocks on the sphere, the whole of wednesday in one; and K random folds
  blocks <- spatial_folds(primary, size = 4e5)
  blocks[primary$day == "wed"] <- 1L
  tuned_runs <- list()
  for (folds in list(blocks, 4)) {
    tuned <- tuned_by(folds)
    tuned_runs[[length(tuned_runs) + 1L]] <- tuned
    if (identical(folds, 4)) {
      set.seed(8)
      expect_identical(attr(tuned, "folds"),
                       suppressMessages(do.call(cv_blend, c(list(primary, secondary, folds = 4),
                                                            shared)))$fold)
    }
    for (i in seq_len(nrow(grid))) {
      settings <- c(shared[names(shared) != "by"], as.list(tuned[i, names(grid)]))
      # each day cross-validated alone by its folds, bound in the whole table
      cv <- suppressMessages(do.call(cv_blend, c(list(primary, secondary,
                                                      folds = attr(tuned, "folds"), by = "day"),
                                                 settings)))
      for (day in c("mon", "tue", "wed")) {
        rows <- primary$day == day
        # wednesday, one fold, has no primary neighbours alone
        alone <- suppressWarnings(do.call(cv_blend, c(list(primary[rows, ],
                                                           secondary[secondary$day == day, ],
                                                           folds = attr(tuned, "folds")[rows]),
                                                      settings)), "gavrel_no_neighbours")
        for (column in c("mag", "depth")) cv[[column]][rows] <- alone[[column]]
      }
      expect_identical(c(tuned$rmse_mag[i], tuned$rmse_depth[i]), summary(cv)$rmse,
                       info = paste(length(folds), i))
    }
  }
  # runs of stacked groups over the workers of a plan
  skip_on_cran()
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  old_options <- options(gavrel.plan_estimates = 0)
  on.exit(options(old_options), add = TRUE)
  expect_identical(list(tuned_by(blocks), tuned_by(4)), tuned_runs)
})
