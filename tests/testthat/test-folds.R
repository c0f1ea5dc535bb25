# Folds: random ones from a count, and the warning of blocks too small to
# hold more than one point.
test_that("one whole number K gives K random folds, reproducible under set.seed()", {
  sets <- cv_sets()
  set.seed(7)
  drawn <- do.call(cv_blend, c(sets, list(folds = 5), cv_args))
  set.seed(7)
  expect_identical(do.call(cv_blend, c(sets, list(folds = 5), cv_args)), drawn)
  expect_identical(as.vector(table(drawn$fold)), rep(30L, 5))
  expect_identical(do.call(cv_blend, c(sets, list(folds = drawn$fold), cv_args)), drawn)
  set.seed(8)
  expect_false(identical(do.call(cv_blend, c(sets, list(folds = 5), cv_args))$fold, drawn$fold))
  # tune_blend() draws them once, for every row
  set.seed(7)
  grid <- data.frame(power_a = c(1.5, 3))
  tuned <- do.call(tune_blend, c(list(sets$primary, sets$secondary, grid, folds = 5),
                                 cv_args[names(cv_args) != "power_a"]))
  expect_identical(attr(tuned, "folds"), drawn$fold)
  row <- which(tuned$power_a == 1.5)
  expect_identical(c(tuned$rmse_mag[row], tuned$rmse_depth[row]), summary(drawn)$rmse)
  for (k in list(1, 151, 2.5, NA_real_, Inf)) {
    expect_error(do.call(cv_blend, c(sets, list(folds = k), cv_args)),
                 "`folds`, as a number of random folds, must be a whole number from 2 to 150",
                 fixed = TRUE, class = "gavrel_argument_error")
  }
})

test_that("blocks far smaller than the points' spacing warn that `size` is in `radius`'s unit", {
  sets <- cv_sets()
  expect_warning(spatial_folds(sets$primary, size = 300),
                 "`size` is in the unit of `radius` (metres by default)", fixed = TRUE,
                 class = "gavrel_small_blocks")
  expect_no_warning(spatial_folds(sets$primary, size = 3e5))
  # blocks about as large as the spacing leave many points alone, rightly
  expect_no_warning(spatial_folds(sets$primary, size = 3e4))
  # pairs 22 m apart that straddle the edges of 100 km bands: every point
  # is alone, yet the blocks are far larger than the spacing
  edge <- -90 + c(100, 110, 120) * 1e5 / 6371008.8 * 180 / pi
  pairs <- data.frame(lon = 10, lat = rep(edge, each = 2) + c(-1e-4, 1e-4))
  expect_identical(spatial_folds(pairs, size = 1e5), 1:6)
  expect_warning(spatial_folds(pairs, size = 1), class = "gavrel_small_blocks")
})
