# Cross-validation and tuning, against blend_at() on the reduced tables.
test_that("each row equals blend_at() without its fold, leave-one-out or by folds", {
  sets <- cv_sets()
  loo <- do.call(cv_blend, c(sets, cv_args))
  expect_identical(names(loo), c("lon", "lat", estimate_columns, "fold", "mag_observed",
                                 "mag_residual", "depth_observed", "depth_residual"))
  expect_identical(loo$fold, seq_len(150))
  for (i in c(1, 19, 20, 21, 22, 77, 150)) {
    expect_identical(unname(as.matrix(loo[i, estimate_columns])),
                     left_out_estimates(sets, i, i), info = i)
  }
  folds <- spatial_folds(sets$primary, size = 3e5)
  expect_identical(folds, spatial_folds(sets$primary, size = 3e5))
  expect_true(length(unique(folds)) > 3)
  by_fold <- do.call(cv_blend, c(sets, list(folds = paste0("f", folds)), cv_args))
  for (f in unique(folds)[1:4]) {
    rows <- which(folds == f)
    expect_identical(unname(as.matrix(by_fold[rows, estimate_columns])),
                     left_out_estimates(sets, rows, rows), info = f)
  }
  expect_identical(by_fold$fold, paste0("f", folds))
})

test_that("rows at few places, each far more often than k, equal blend_at() without their fold", {
  # every list's k-th ties with dozens of rows at its place, past the first
  # list searched and past a deeper one
  set.seed(31)
  # two of the places a few metres apart, whose rows the search takes in turns
  places <- data.frame(lon = c(runif(6, 170, 180), 175, 175.00003),
                       lat = c(runif(6, -30, -15), -20, -20.00002))
  primary <- places[sample(rep(1:8, 30)), ]
  primary$mag <- rnorm(240)
  primary$depth <- rnorm(240)
  secondary <- data.frame(lon = runif(20, 170, 180), lat = runif(20, -30, -15), mag = rnorm(20),
                          depth = rnorm(20))
  sets <- list(primary = primary, secondary = secondary)
  args <- utils::modifyList(cv_args, list(k_a = 4))
  folds <- sample(rep_len(1:7, 240))
  for (threads in 1:2) {
    loo <- suppressMessages(do.call(cv_blend, c(sets, args, threads = threads)))
    by_fold <- suppressMessages(do.call(cv_blend, c(sets, args, list(folds = folds),
                                                    threads = threads)))
    for (i in c(1, 2, 90, 180, match(c(-20, -20.00002), primary$lat))) {
      expect_identical(unname(as.matrix(loo[i, estimate_columns])),
                       suppressMessages(left_out_estimates(sets, i, i, args)), info = i)
    }
    for (f in 1:3) {
      rows <- which(folds == f)
      expect_identical(unname(as.matrix(by_fold[rows, estimate_columns])),
                       suppressMessages(left_out_estimates(sets, rows, rows, args)), info = f)
    }
    # folds that leave out whole places, as folds by station of a table of hours do
    by_place <- match(primary$lat, unique(primary$lat)) %% 3 + 1
    cv_place <- suppressMessages(do.call(cv_blend, c(sets, args, list(folds = by_place),
                                                     threads = threads)))
    for (f in 1:3) {
      rows <- which(by_place == f)
      expect_identical(unname(as.matrix(cv_place[rows, estimate_columns])),
                       suppressMessages(left_out_estimates(sets, rows, rows, args)), info = f)
    }
    # groups whose rows interleave in the table, each as its own table alone
    days <- list(primary = cbind(primary, day = sample(rep(c("mon", "tue"), 120))),
                 secondary = rbind(cbind(secondary, day = "mon"), cbind(secondary, day = "tue")))
    by_day <- suppressMessages(do.call(cv_blend, c(days, args, by = "day", threads = threads)))
    for (d in c("mon", "tue")) {
      alone <- lapply(days, function(t) t[t$day == d, setdiff(names(t), "day")])
      cv_alone <- suppressMessages(do.call(cv_blend, c(alone, args, threads = threads)))
      expect_identical(as.list(by_day[by_day$day == d, estimate_columns]),
                       as.list(cv_alone[estimate_columns]), info = d)
    }
  }
})

test_that("residuals are observed minus estimated, and summaries follow their formulas", {
  sets <- cv_sets()
  sets$primary$depth[5] <- NA
  cv <- suppressMessages(do.call(cv_blend, c(sets, cv_args)))
  expect_identical(cv$mag_residual, sets$primary$mag - cv$mag)
  expect_identical(cv$depth_residual, sets$primary$depth - cv$depth)
  # the row missing a reading is estimated, but its missing value is used
  # for no other row: each value is cross-validated from the rows that have it
  expect_false(is.na(cv$depth[5]))
  for (v in c("mag", "depth")) {
    has <- !is.na(sets$primary[[v]])
    alone <- do.call(blend_at, c(list(sets$primary[6, c("lon", "lat")],
                                      sets$primary[has & seq_len(150) != 6, ], sets$secondary),
                                 utils::modifyList(cv_args, list(values = v))))
    expect_identical(unlist(cv[6, paste0(c("", "n_a_", "n_b_"), v)], use.names = FALSE),
                     unlist(alone[1, c(v, "n_a", "n_b")], use.names = FALSE))
  }
  s <- summary(cv)
  expect_identical(s$component, c("mag", "depth"))
  d <- sets$primary$depth[-5] - cv$depth[-5]
  expect_identical(s$n, c(150L, 149L))
  expect_identical(s$rmse[2], sqrt(mean(d^2)))
  expect_identical(s$mae[2], mean(abs(d)))
  expect_identical(s$me[2], mean(d))
  expect_identical(s$r[2], cor(sets$primary$depth[-5], cv$depth[-5]))
})

test_that("sf observations give an sf result, and threads change nothing", {
  sets <- cv_sets()
  plain <- do.call(cv_blend, c(sets, cv_args, threads = 1))
  expect_identical(do.call(cv_blend, c(sets, cv_args, threads = 2)), plain)
  skip_if_not_installed("sf")
  sets$primary$station <- sprintf("s%03d", seq_len(150))
  as_sf <- lapply(sets, sf::st_as_sf, coords = c("lon", "lat"), crs = 4326)
  r <- do.call(cv_blend, c(as_sf, cv_args))
  expect_s3_class(r, "sf")
  expect_identical(sf::st_geometry(r), sf::st_geometry(as_sf$primary))
  # the attributes of the primary table, then the columns of a table's result
  expect_identical(columns_of(r, names(r)[-length(names(r))]),
                   c(columns_of(sets$primary, "station"),
                     columns_of(plain, names(plain)[-(1:2)])))
})

test_that("the result keeps the primary table's columns; the result's own names win", {
  sets <- cv_sets()
  plain <- do.call(cv_blend, c(sets, cv_args))
  sets$primary$station <- sprintf("s%03d", seq_len(150))
  sets$primary$when <- as.Date("2024-01-01") + 0:149
  kept <- do.call(cv_blend, c(sets, cv_args))
  expect_identical(names(kept), c("lon", "lat", "station", "when", names(plain)[-(1:2)]))
  expect_identical(columns_of(kept, names(sets$primary)[-(3:4)]),
                   columns_of(sets$primary, names(sets$primary)[-(3:4)]))
  expect_identical(columns_of(kept, names(plain)), columns_of(plain, names(plain)))
  # a column named like one of the result's gives way to it, with a
  # warning unless it held the same (the folds of leave-one-out here)
  clash <- sets$primary
  clash$n_a <- 0
  clash$fold <- seq_len(150)
  expect_warning(replaced <- do.call(cv_blend, c(list(clash, sets$secondary), cv_args)),
                 "The result's own columns replace the columns of `primary` named \"n_a\".",
                 fixed = TRUE, class = "gavrel_replaced_columns")
  expect_identical(replaced, kept)
  expect_no_warning(do.call(cv_blend, c(sets, cv_args)))
  # a subset keeps its row names, as blend_at() keeps those of `at`
  part <- sets$primary[-(1:3), ]
  expect_identical(rownames(do.call(cv_blend, c(list(part, sets$secondary), cv_args))),
                   rownames(part))
  if (requireNamespace("sf", quietly = TRUE)) {
    points <- sf::st_as_sf(part, coords = c("lon", "lat"), crs = 4326)
    expect_identical(rownames(do.call(cv_blend, c(list(points, sets$secondary), cv_args))),
                     rownames(part))
  }
})

test_that("argument errors come before any message about the data", {
  sets <- cv_sets()
  sets$primary$mag[3] <- NA
  sets$secondary$depth[4] <- NA
  far_secondary <- sets$secondary
  far_secondary$lat[6] <- 95
  grid <- data.frame(power_a = 1)
  cases <- list(
    list(cv_blend, list(k_a = 0), "`k_a` must be a single whole number"),
    list(cv_blend, list(threads = 0), "`threads` must be a single whole number"),
    list(cv_blend, list(folds = 1), "`folds`, as a number of random folds"),
    list(cv_blend, list(folds = 1:3), "`folds` must have one id per primary row"),
    list(cv_blend, list(secondary = far_secondary), "`secondary$lat` must lie within"),
    list(tune_blend, list(grid = data.frame(k_a = 0)), "`grid` row 1: `k_a`"),
    list(tune_blend, list(grid = grid, threads = 0), "`threads` must be a single whole number"),
    list(tune_blend, list(grid = grid, folds = 151), "`folds`, as a number of random folds"),
    list(tune_blend, list(grid = grid, component_weights = 1), "`component_weights` must be")
  )
  for (case in cases) {
    args <- list(primary = sets$primary, secondary = sets$secondary, values = c("mag", "depth"))
    args[names(case[[2]])] <- case[[2]]
    got <- messages_and_error(do.call(case[[1]], args))
    expect_s3_class(got$error, "gavrel_argument_error")
    expect_match(conditionMessage(got$error), case[[3]], fixed = TRUE)
    expect_identical(got$messages, character(), info = case[[3]])
  }
  # with sound arguments, a message for each set
  got <- messages_and_error(cv_blend(sets$primary, sets$secondary, values = c("mag", "depth")))
  expect_null(got$error)
  messages <- got$messages
  expect_length(messages, 2)
  expect_match(messages[1], "from `secondary`", fixed = TRUE)
  expect_match(messages[2], "from `primary`", fixed = TRUE)
})

test_that("each tuning row equals cv_blend() with its settings, best first", {
  sets <- cv_sets()
  grid <- expand.grid(power_a = c(1, 3), k_a = c(3, 6), max_dist_a = c(2e5, Inf),
                      flat_secondary = c(FALSE, TRUE))
  for (folds in list(NULL, spatial_folds(sets$primary, size = 3e5))) {
    tuned <- tune_blend(sets$primary, sets$secondary, grid, folds = folds, metric = "mae",
                        component_weights = c(100, 1), k_b = 3, values = c("mag", "depth"))
    expect_identical(names(tuned), c(names(grid), "mae_mag", "mae_depth", "sd_mag", "sd_depth",
                                     "score"))
    expect_false(is.unsorted(tuned$score))
    for (i in c(1, 7, 16)) {
      row <- as.list(tuned[i, names(grid)])
      cv <- do.call(cv_blend, c(sets, list(folds = folds, k_b = 3, values = c("mag", "depth")),
                                row))
      errors <- summary(cv)$mae
      expect_identical(c(tuned$mae_mag[i], tuned$mae_depth[i]), errors)
      expect_identical(tuned$score[i], (100 * errors[1] + errors[2]) / 101)
    }
  }
  best <- attr(tuned, "best")
  expect_identical(best[c("power_a", "k_a", "max_dist_a", "flat_secondary")],
                   as.list(tuned[1, names(grid)]))
  expect_identical(best$k_b, 3)
  at <- data.frame(lon = c(180, 182), lat = c(-20, -25))
  expect_s3_class(do.call(blend_at, c(list(at, sets$primary, sets$secondary), best)),
                  "data.frame")
  # rmse and power_b following power_a, as in cv_blend()
  tuned <- tune_blend(sets$primary, sets$secondary, data.frame(power_a = c(1, 2)),
                      values = c("mag", "depth"), threads = 2)
  cv <- cv_blend(sets$primary, sets$secondary, power_a = tuned$power_a[1],
                 values = c("mag", "depth"))
  expect_identical(c(tuned$rmse_mag[1], tuned$rmse_depth[1]), summary(cv)$rmse)
  # rows that differ in their blend alone are estimated together, at one
  # power and another, with a secondary share that underflows to 0
  grid <- expand.grid(blend_slope = c(-1, 0.5), blend_intercept = c(-800, 0, 1.5),
                      power_a = c(1, 2))
  tuned <- tune_blend(sets$primary, sets$secondary, grid, k_b = 3, values = c("mag", "depth"))
  for (i in seq_len(nrow(grid))) {
    row <- as.list(tuned[i, names(grid)])
    cv <- do.call(cv_blend, c(sets, list(k_b = 3, values = c("mag", "depth")), row))
    expect_identical(c(tuned$rmse_mag[i], tuned$rmse_depth[i]), summary(cv)$rmse, info = i)
  }
})

test_that("bad folds, grids and settings are errors before any work", {
  sets <- cv_sets()
  cases <- list(
    list(list(folds = 1:3), "`folds` must have one id per primary row (150), not 3"),
    list(list(folds = c(NA, rep(1, 149))), "`folds` has a missing value at row 1"),
    list(list(primary = sets$primary[1, ]), "`primary` must hold at least two observations"),
    list(list(grid = data.frame(k = 1)), "`grid` has a column that is not a setting: \"k\""),
    list(list(grid = data.frame(Power_a = 1)),
         "`grid` has a column that is not a setting: \"Power_a\": did you mean `power_a`?"),
    list(list(grid = data.frame(power_a = 1), blend_slop = 2),
         "`...` has an argument that is not a setting: `blend_slop`: did you mean `blend_slope`?"),
    list(list(grid = data.frame(power_a = 1), metrc = "mae"),
         "`...` has an argument that is not a setting: `metrc`: did you mean `metric`?"),
    list(list(grid = data.frame(power_a = 1, power_a = 2, check.names = FALSE)),
         "`grid` has the column \"power_a\" twice"),
    list(list(grid = data.frame(power_a = c(1, NA))), "`grid$power_a` has a missing value at row 2"),
    list(list(grid = data.frame(k_a = c(2, 0))),
         "`grid` row 2: `k_a` must be a single whole number of at least 1"),
    list(list(grid = data.frame(power_a = 1), power_a = 2),
         "`power_a` is both a column of `grid` and fixed in `...`"),
    list(list(grid = data.frame(power_a = 1), kk = 2), "`...` has an argument that is not a setting"),
    list(list(grid = data.frame(power_a = 1), level = 0.9),
         "`...` has an argument that is not a setting: `level`"),
    list(list(metric = "r2"), "`metric` must be \"rmse\" or \"mae\""),
    list(list(component_weights = c(0, 0)), "`component_weights` must be two non-negative")
  )
  expect_argument_errors(tune_blend, list(primary = sets$primary, secondary = sets$secondary,
                                          grid = data.frame(power_a = 1),
                                          values = c("mag", "depth")), cases)
  expect_error(cv_blend(sets$primary, folds = 1:2, values = c("mag", "depth")),
               "`folds` must have one id per primary row", class = "gavrel_argument_error")
  expect_error(spatial_folds(sets$primary, size = 0), "`size` must be a single positive",
               class = "gavrel_argument_error")
})

test_that("one value is cross-validated alone, and values has no default", {
  sets <- cv_sets()
  both <- do.call(cv_blend, c(sets, cv_args))
  one <- do.call(cv_blend, c(sets, utils::modifyList(cv_args, list(values = "depth"))))
  expect_identical(names(one), c("lon", "lat", "mag", "depth", "n_a", "n_b", "fold",
                                 "depth_observed", "depth_residual"))
  expect_identical(one[c("depth", "n_a", "n_b", "depth_residual")],
                   both[c("depth", "n_a", "n_b", "depth_residual")], ignore_attr = TRUE)
  expect_identical(summary(one)$component, "depth")
  missing_values <- "`values` is missing: name one or two value columns of `primary` (its numeric columns: \"mag\", \"depth\")"
  expect_error(cv_blend(sets$primary, sets$secondary), missing_values, fixed = TRUE,
               class = "gavrel_argument_error")
  expect_error(tune_blend(sets$primary, sets$secondary, data.frame(k_a = 4)), missing_values,
               fixed = TRUE, class = "gavrel_argument_error")
  expect_error(tune_blend(sets$primary, sets$secondary, data.frame(k_a = c(4, 2^31)),
                          values = c("mag", "depth")),
               "`grid` row 2: `k_a` must be below 2^31", fixed = TRUE,
               class = "gavrel_argument_error")
})

test_that("by groups are cross-validated alone and summarised pooled or per group", {
  sets <- cv_sets()
  hours <- as.POSIXct("2026-07-01", tz = "UTC") + 3600 * c(1, 0)
  primary <- rbind(cbind(sets$primary, hour = hours[1]),
                   cbind(sets$primary[-(1:40), ], hour = hours[2]),
                   cbind(sets$primary[1, ], hour = hours[1] + 7200))
  primary$mag <- primary$mag + as.numeric(primary$hour) %% 7200 / 1e4
  secondary <- rbind(cbind(sets$secondary, hour = hours[1]),
                     cbind(sets$secondary[-(1:10), ], hour = hours[2]))
  for (folds in list(NULL, 3)) {
    set.seed(9)
    cv <- suppressMessages(do.call(cv_blend, c(list(primary, secondary, folds = folds),
                                               cv_args, by = "hour")))
    set.seed(9)
    drawn <- if (!is.null(folds)) {
      # the groups' folds are drawn group after group, in sorted order
      lapply(sort(hours), function(h) sample(rep_len(1:3, sum(primary$hour == h))))
    }
    for (h in seq_along(hours)) {
      rows <- primary$hour == sort(hours)[h]
      alone <- do.call(cv_blend, c(list(primary[rows, ], secondary[secondary$hour == sort(hours)[h], ],
                                        folds = drawn[[h]]), cv_args))
      expect_identical(columns_of(cv[rows, ], c(estimate_columns, "mag_residual")),
                       columns_of(alone, c(estimate_columns, "mag_residual")))
    }
    # the hour with one station cannot be cross-validated
    expect_true(is.na(cv$mag[nrow(primary)]) && cv$n_a[nrow(primary)] == 0L)
  }
  per_hour <- summary(cv, by = TRUE)
  expect_identical(names(per_hour)[1:2], c("hour", "component"))
  expect_identical(per_hour$n[per_hour$hour == hours[2]], c(110L, 110L))
  expect_identical(summary(cv)$n, c(260L, 260L))
  as_read <- secondary
  as_read$hour <- format(as_read$hour)
  expect_error(do.call(cv_blend, c(list(primary, as_read), cv_args, by = "hour")),
               "`primary$hour` is POSIXct but `secondary$hour` is character", fixed = TRUE,
               class = "gavrel_argument_error")
})

test_that("random folds more than a group's rows are told: that group is left out one by one", {
  sets <- cv_sets()
  day <- rbind(cbind(sets$primary, day = 1), cbind(sets$primary[1:3, ], day = 2),
               cbind(sets$primary[4:7, ], day = 3), cbind(sets$primary[8, ], day = 4))
  set.seed(3)
  told <- conditions_of(cv_blend(day, values = "mag", folds = 5, by = "day", k_a = 2),
                        "gavrel_folds_leave_one_out")
  expect_length(told$conditions, 1)
  expect_s3_class(told$conditions[[1]], "message")
  # the group of one row has its own message; one of five rows takes five folds
  expect_match(conditionMessage(told$conditions[[1]]),
               "2 groups of `day` have fewer rows than `folds` = 5: 2 and 3 are cross-validated leave-one-out.",
               fixed = TRUE)
  expect_identical(sort(told$value$fold[day$day == 3]), 1:4)
  set.seed(3)
  expect_identical(suppressMessages(cv_blend(day, values = "mag", folds = 5, by = "day", k_a = 2)),
                   told$value)
  # groups as large as the folds, or none, say nothing
  expect_length(conditions_of(cv_blend(day[day$day != 2 & day$day != 3, ], values = "mag",
                                       folds = 5, by = "day", k_a = 2),
                              "gavrel_folds_leave_one_out")$conditions, 0)
  expect_length(conditions_of(cv_blend(sets$primary, values = "mag", folds = 5, k_a = 2),
                              "gavrel_folds_leave_one_out")$conditions, 0)
})

test_that("cross-validation and tuning tell what users would miss", {
  sets <- cv_sets()
  # other packages' argument names, in every function that takes settings
  expect_argument_errors(cv_blend, c(sets, list(values = c("mag", "depth"))), list(
    list(list(nfold = 5), "`nfold` is not an argument here: use `folds`"),
    list(list(k = 5), "`k` is not an argument here: use `k_a`"),
    list(list(power = 3), "`power` is not an argument here: use `power_a`")))
  expect_error(cv_blend(sets$primary, sets$secondary, 5, values = "mag"),
               "Every argument must be named after the ones this function takes in order.",
               fixed = TRUE, class = "gavrel_argument_error")
  expect_argument_errors(tune_blend, c(sets, list(grid = data.frame(k_a = 4), values = "mag")),
                         list(list(list(nmax = 3), "`nmax`: use `k_a`"),
                              list(list(grid = data.frame(idp = 2)), "\"idp\": use `power_a`")))
  expect_error(blend_at(sets$primary[1:3, 1:2], sets$primary, values = "mag", max_dist = 5),
               "`max_dist` is not an argument here: use `max_dist_a`", fixed = TRUE,
               class = "gavrel_argument_error")
  # distance limits that leave nothing to estimate warn, as blend_at() does
  apart <- sets$primary[-(20:22), ]
  r <- conditions_of(cv_blend(apart, sets$secondary, values = "mag", max_dist_a = 10),
                     "gavrel_no_neighbours")
  expect_length(r$conditions, 1)
  expect_match(conditionMessage(r$conditions[[1]]),
               "No query has a primary neighbour within `max_dist_a` = 10", fixed = TRUE)
  # and so do folds that leave none: every row in one fold
  r <- conditions_of(cv_blend(apart, sets$secondary, values = "mag",
                              folds = rep("all", nrow(apart))), "gavrel_no_neighbours")
  expect_length(r$conditions, 1)
  expect_match(conditionMessage(r$conditions[[1]]),
               "No held-out observation has a primary neighbour outside its fold", fixed = TRUE)
  expect_true(all(is.na(r$value$mag)))
  r <- conditions_of(tune_blend(apart, sets$secondary, data.frame(max_dist_a = c(Inf, 10)),
                                values = "mag"), "gavrel_no_neighbours")
  expect_length(r$conditions, 1)
  expect_match(conditionMessage(r$conditions[[1]]),
               "1 grid row (2) estimates no held-out observation", fixed = TRUE)
  # two hours of each station without `by` are told once, and not with it
  twice <- rbind(cbind(sets$primary, hour = 1), cbind(sets$primary, hour = 2))
  repeated <- function(x) grep("300 rows of `primary` share 147 places", x, fixed = TRUE)
  told <- messages_and_error(cv_blend(twice, sets$secondary, values = "mag"))$messages
  expect_length(repeated(told), 1)
  told <- messages_and_error(tune_blend(twice, sets$secondary, data.frame(k_a = c(4, 6)),
                                        values = "mag"))$messages
  expect_length(repeated(told), 1)
  told <- messages_and_error(cv_blend(twice, cbind(sets$secondary, hour = 1), by = "hour",
                                      values = "mag"))$messages
  expect_length(grep("share", told), 0)
  # a by job's messages come once, and a group of one row is told
  day <- rbind(cbind(sets$primary, day = 1), cbind(sets$primary[1, ], day = 2),
               cbind(sets$primary, day = 3))
  secondary <- cbind(sets$secondary, day = 1)
  secondary$depth[1:5] <- NA
  told <- messages_and_error(tune_blend(day, secondary, data.frame(k_a = c(4, 6)), by = "day",
                                        values = c("mag", "depth")))$messages
  expect_length(grep("groups of `day` in `primary` have no secondary rows", told), 1)
  expect_length(grep("1 group of `day` has one primary row, which cannot be cross-validated", told),
                1)
})

test_that("groups of one row each give NA rows in cross-validation and an error in tuning", {
  sets <- cv_sets()
  alone <- cbind(sets$primary[1:4, ], day = 1:4)
  secondary <- cbind(sets$secondary, day = 1)
  for (values in list("mag", c("mag", "depth"))) {
    cv <- suppressMessages(cv_blend(alone, secondary, values = values, by = "day"))
    expect_identical(nrow(cv), 4L)
    expect_true(all(is.na(cv$mag)) && all(cv$n_a == 0L) && all(cv$n_b == 0L))
  }
  gappy <- alone
  gappy$depth[2] <- NA
  cv <- suppressMessages(cv_blend(gappy, secondary, values = c("mag", "depth"), by = "day"))
  expect_true(all(is.na(cv$depth)) && all(cv$n_a_depth == 0L))
  told <- messages_and_error(tune_blend(alone, secondary, data.frame(k_a = c(2, 3)),
                                        values = "mag", by = "day"))
  expect_s3_class(told$error, "gavrel_argument_error")
  expect_match(conditionMessage(told$error), "Every group of `day` has one primary row",
               fixed = TRUE)
})

test_that("groups and their folds come in the same order in every locale", {
  sets <- cv_sets()
  primary <- rbind(cbind(sets$primary, site = "a"), cbind(sets$primary[-1, ], site = "B"))
  secondary <- cbind(sets$secondary, site = rep(c("a", "B"), length.out = nrow(sets$secondary)))
  in_locale <- function(collate) {
    withr::local_collate(collate)
    set.seed(4)
    list(blend = blend_at(sets$primary[1:3, c("lon", "lat")], primary, secondary,
                          values = "mag", by = "site")$site,
         cv = suppressMessages(cv_blend(primary, secondary, folds = 3, values = "mag",
                                        by = "site"))$fold,
         summary = summary(suppressMessages(cv_blend(primary, secondary, values = "mag",
                                                     by = "site")), by = TRUE)$site)
  }
  c_order <- in_locale("C")
  expect_identical(c_order$blend, rep(c("B", "a"), each = 3))
  expect_identical(c_order$summary, c("B", "a"))
  expect_identical(in_locale("C.UTF-8"), c_order)
})

test_that("an empty secondary set is told as blend_at() tells it, and the primary set used alone", {
  sets <- cv_sets()
  alone <- do.call(cv_blend, c(list(sets$primary, NULL), cv_args))
  no_readings <- sets$secondary
  no_readings[c("mag", "depth")] <- NA_real_
  told <- c("gavrel_empty_secondary", "gavrel_no_neighbours")
  first_classes <- function(conditions) vapply(conditions, function(c) class(c)[1], "")
  for (secondary in list(sets$secondary[0, ], no_readings)) {
    # told once, and not blamed on `max_dist_b`
    r <- suppressMessages(conditions_of(do.call(cv_blend, c(list(sets$primary, secondary),
                                                            cv_args)), told))
    expect_identical(first_classes(r$conditions), "gavrel_empty_secondary")
    expect_identical(r$value$mag, alone$mag)
    r <- suppressMessages(conditions_of(do.call(blend_at, c(list(sets$primary[1:3, 1:2],
                                                                 sets$primary, secondary),
                                                            cv_args)), told))
    expect_identical(first_classes(r$conditions), "gavrel_empty_secondary")
  }
  # nor a secondary set in no group of the primary's
  grouped <- list(cbind(sets$primary, h = "a"), cbind(sets$secondary, h = "b"))
  told <- c("gavrel_secondary_unmatched", "gavrel_no_neighbours")
  for (fun in list(cv_blend, function(...) blend_at(sets$primary[1:3, 1:2], ...))) {
    r <- suppressMessages(conditions_of(do.call(fun, c(grouped, cv_args, by = "h")), told))
    expect_identical(first_classes(r$conditions), "gavrel_secondary_unmatched")
  }
  told <- c("gavrel_empty_secondary", "gavrel_no_neighbours")
  r <- conditions_of(tune_blend(sets$primary, sets$secondary[0, ], data.frame(power_a = 1:2),
                                values = "mag"), told)
  expect_identical(first_classes(r$conditions), "gavrel_empty_secondary")
})

test_that("summary() gives the errors per value of any column of the primary table", {
  sets <- cv_sets()
  sets$primary$station <- rep(c("b", "a", "c"), length.out = nrow(sets$primary))
  sets$primary$month <- rep(1:2, each = 75)
  cv <- do.call(cv_blend, c(sets, cv_args))
  for (column in c("station", "month")) {
    per <- summary(cv, by = column)
    keys <- sort(unique(sets$primary[[column]]))
    expect_identical(names(per)[1:2], c(column, "component"))
    expect_identical(per[[column]], rep(keys, each = 2))
    for (key in keys) {
      alone <- summary(structure(cv[cv[[column]] == key, ], class = class(cv),
                                 values = attr(cv, "values")))
      rownames(alone) <- NULL
      part <- per[per[[column]] == key, -1]
      rownames(part) <- NULL
      expect_identical(part, alone)
    }
  }
  # a station whose readings are all alike, or that has one row, has no correlation
  cv$station[1:2] <- "same"
  cv$mag_observed[1:2] <- 4.5
  cv$station[3] <- "alone"
  per <- expect_no_warning(summary(cv, by = "station"))
  expect_identical(per$r[per$station %in% c("alone", "same") & per$component == "mag"],
                   c(NA_real_, NA_real_))
  expect_false(anyNA(per$r[per$component == "depth" & per$station == "same"]))
  # TRUE without `by` groups, and FALSE, pool every row
  expect_identical(summary(cv, by = TRUE), summary(cv))
  expect_identical(summary(cv, by = FALSE)$n, c(150L, 150L))
  expect_error(summary(cv, by = "place"),
               "`object` has no column \"place\"; its columns are: lon, lat, station, month, mag,",
               fixed = TRUE, class = "gavrel_argument_error")
  expect_error(summary(cv, by = NA), "`by` must be TRUE, FALSE or the name of one column.",
               fixed = TRUE, class = "gavrel_argument_error")
})

test_that("many groups stacked into one search give each group's own cross-validation", {
  set.seed(11)
  stations <- data.frame(lon = runif(30, 170, 180), lat = runif(30, -30, -15))
  hourly <- function(hours, share, own) {
    table <- hourly_readings(stations, hours, share, own)
    table$depth[runif(nrow(table)) < 0.1] <- NA
    table
  }
  outage <- function(table) table[table$hour != 5 | cumsum(table$hour == 5) <= 3, ]
  cases <- list(
    list(name = "shared stations", primary = hourly(20, 0.7, FALSE),
         secondary = hourly(22, 0.6, FALSE)),
    list(name = "places of their own", primary = hourly(18, 0.7, TRUE),
         secondary = hourly(18, 0.6, TRUE)),
    # an hour of 3 stations, searched on its own, the others over their union
    list(name = "an outage hour", primary = outage(hourly(20, 0.7, FALSE)),
         secondary = hourly(22, 0.6, FALSE)))
  args <- list(k_a = 5, k_b = 3, max_dist_b = 6e5, values = c("mag", "depth"))
  for (case in cases) {
    # an hour of one row, and a secondary hour without primary rows
    primary <- case$primary[!(case$primary$hour == 3 & duplicated(case$primary$hour)), ]
    for (threads in 1:2) {
      cv <- suppressMessages(do.call(cv_blend, c(list(primary, case$secondary), args,
                                                 by = "hour", threads = threads)))
      for (h in unique(primary$hour)) {
        rows <- primary$hour == h
        if (sum(rows) == 1L) {
          expect_true(is.na(cv$mag[rows]) && cv$n_a_mag[rows] == 0L, info = case$name)
          next
        }
        alone <- suppressMessages(do.call(cv_blend, c(
          list(primary[rows, ], case$secondary[case$secondary$hour == h, ]), args,
          threads = threads)))
        # the counts are per value where the whole table's values have
        # gaps of their own, which an hour alone may not
        own <- c("mag", "depth", "mag_residual", "depth_residual")
        expect_identical(columns_of(cv[rows, ], own), columns_of(alone, own),
                         info = paste(case$name, h, threads))
      }
    }
  }
})

test_that("secondary groups without primary rows, before or among the primary's, are left out", {
  set.seed(4)
  primary <- data.frame(lon = runif(12), lat = runif(12), hour = rep(c(2, 4, 6), each = 4),
                        mag = rnorm(12), depth = rnorm(12))
  # hours 1, 3 and 7 have no primary rows: they sort before, among and after
  # the primary's, and each group's own secondary rows must stay its own
  secondary <- data.frame(lon = runif(10), lat = runif(10),
                          hour = c(1, 2, 3, 3, 4, 1, 6, 7, 2, 4), mag = rnorm(10),
                          depth = rnorm(10))
  args <- list(k_a = 3, k_b = 2, values = c("mag", "depth"), threads = 1)
  cv <- suppressMessages(do.call(cv_blend, c(list(primary, secondary, by = "hour"), args)))
  own <- c("mag", "depth", "n_a", "n_b", "mag_residual", "depth_residual")
  for (h in unique(primary$hour)) {
    rows <- primary$hour == h
    alone <- do.call(cv_blend, c(list(primary[rows, ], secondary[secondary$hour == h, ]), args))
    expect_identical(columns_of(cv[rows, ], own), columns_of(alone, own), info = h)
  }
  grid <- data.frame(k_a = 2:3)
  tuned <- suppressMessages(tune_blend(primary, secondary, grid, by = "hour", k_b = 2,
                                       values = c("mag", "depth"), threads = 1))
  for (k_a in grid$k_a) {
    errors <- summary(suppressMessages(cv_blend(primary, secondary, by = "hour", k_a = k_a,
                                                k_b = 2, values = c("mag", "depth"),
                                                threads = 1)))$rmse
    expect_identical(unlist(tuned[tuned$k_a == k_a, c("rmse_mag", "rmse_depth")],
                            use.names = FALSE), errors)
  }
})

test_that("folds within groups, stacked into one search, give each group's own cross-validation", {
  set.seed(21)
  stations <- data.frame(lon = runif(24, 170, 180), lat = runif(24, -30, -15))
  hourly <- function(hours, share, own) {
    table <- hourly_readings(stations, hours, share, own)
    table$block <- table$station %% 4
    table
  }
  with_gaps <- function(table) {
    table$depth[runif(nrow(table)) < 0.15] <- NA
    table$mag[runif(nrow(table)) < 0.05] <- NA
    table
  }
  # hours of one row and of two, and an hour whose rows are all of one fold;
  # hour 2 is the secondary's alone
  edited <- function(table) {
    table <- table[table$hour != 2 & !(table$hour == 3 & duplicated(table$hour)) &
                     !(table$hour == 4 & cumsum(table$hour == 4) > 2), ]
    table$block[table$hour == 5] <- 9
    table
  }
  shared <- hourly(20, 0.7, FALSE)
  cases <- list(
    list(name = "shared stations", primary = edited(shared), secondary = hourly(22, 0.6, FALSE)),
    list(name = "stations of their own", primary = edited(hourly(20, 0.8, TRUE)),
         secondary = hourly(20, 0.6, TRUE), max_dist_a = 5e5),
    list(name = "readings missing, in km", primary = with_gaps(edited(shared)),
         secondary = with_gaps(hourly(22, 0.6, FALSE)), radius = 6371.0088, max_dist_a = 900),
    list(name = "no secondary set", primary = edited(shared), secondary = NULL))
  own <- c("mag", "depth", "fold", "mag_residual", "depth_residual")
  for (case in cases) {
    km <- !is.null(case$radius)
    args <- list(k_a = 5, k_b = 3, max_dist_b = if (km) 600 else 6e5, values = c("mag", "depth"),
                 max_dist_a = if (is.null(case$max_dist_a)) Inf else case$max_dist_a,
                 radius = if (km) case$radius else 6371008.8)
    primary <- case$primary
    hours <- sort(unique(primary$hour))
    # blocks of stations, by id or by name; K random folds; each hour a fold
    # of its own, which leaves no primary neighbour anywhere
    for (folds in list(primary$block, as.character(primary$block), 3, primary$hour)) {
      for (threads in 1:2) {
        set.seed(5)
        told <- conditions_of(do.call(cv_blend, c(list(primary, case$secondary, folds = folds),
                                                  args, by = "hour", threads = threads)),
                              "condition")
        cv <- told$value
        info <- paste(case$name, class(folds), length(folds), folds[2], threads)
        classes <- vapply(told$conditions, function(c) class(c)[1], "")
        # folds that leave no primary neighbour anywhere are warned of, as a
        # distance that leaves none is
        expect_identical(classes, c(
          if (identical(folds, 3)) "gavrel_folds_leave_one_out",
          if (anyNA(primary$depth)) rep("gavrel_missing_values", 2),
          if (!is.null(case$secondary)) "gavrel_unmatched_groups", "gavrel_single_row_groups",
          if (identical(folds, primary$hour)) "gavrel_no_neighbours"), info = info)
        if (length(folds) == 1L) {
          # drawn as today: group after group in sorted order, each group's own K
          set.seed(5)
          drawn <- integer(nrow(primary))
          for (h in hours) {
            n <- sum(primary$hour == h)
            drawn[primary$hour == h] <- sample(rep_len(seq_len(min(folds, n)), n))
          }
          expect_identical(cv$fold, drawn, info = info)
        }
        bound <- cv
        per_hour <- summary(cv, by = TRUE)
        for (h in hours) {
          rows <- primary$hour == h
          if (sum(rows) == 1L) {
            expect_true(is.na(cv$mag[rows]) && all(cv[rows, grep("^n_", names(cv))] == 0L),
                        info = info)
            next
          }
          secondary <- case$secondary[case$secondary$hour == h, ]
          alone <- suppressWarnings(suppressMessages(do.call(cv_blend, c(
            list(primary[rows, ], if (!is.null(secondary) && nrow(secondary)) secondary,
                 folds = cv$fold[rows]), args, threads = threads))), "gavrel_no_neighbours")
          # counts per value where the whole table's gaps differ, which an
          # hour alone may not
          for (column in grep("^n_", names(cv), value = TRUE)) {
            both <- sub("_(mag|depth)$", "", column)
            bound[[column]][rows] <- if (is.null(alone[[column]])) alone[[both]] else alone[[column]]
          }
          for (column in own) bound[[column]][rows] <- alone[[column]]
          at <- which(per_hour$hour == h)
          expect_identical(per_hour[at, -1], `rownames<-`(summary(alone), at),
                           info = paste(info, h))
        }
        expect_identical(cv, bound, info = info)
      }
    }
  }
})
