# The secondary set's share L, against the estimate that forms it.

# E1 of project_one() with primary values 0 and a secondary set whose
# weighted mean is exactly 1 (one item of weight 1, the others of weight 0):
# E1 = 1 * L + 0 * (1 - L), which is L to the bit.
estimate_of_share <- function(n_a, n_b, slope, intercept) {
  project_one(dist_a = rep(1, n_a), val1_a = rep(0, n_a), val2_a = rep(0, n_a),
              dist_b = c(1, rep(Inf, n_b))[seq_len(n_b)], val1_b = rep(1, n_b),
              val2_b = rep(1, n_b), power_a = 1, power_b = 1, blend_intercept = intercept,
              blend_slope = slope, epsilon = 0)[1]
}

test_that("blend_share() is the estimate's L, bit for bit", {
  cases <- data.frame(
    n_a       = c(16, 16, 16, 1, 1, 250, 3, 0, 5, 16, 40, 16, 1),
    n_b       = c(16, 1, 1, 7, 7, 3, 250, 4, 0, 16, 1, 4, 1),
    slope     = c(-1, -1, 1, -1, 0.3, -1, 2.5, -1, -1, 0, 1, -Inf, Inf),
    intercept = c(0, 0, 0, 0, -2, 0.7, 0, 0, 0, -800, 800, 0, -Inf))
  expected <- vapply(seq_len(nrow(cases)), function(i) {
    with(cases[i, ], estimate_of_share(n_a, n_b, slope, intercept))
  }, numeric(1))
  share <- blend_share(cases$n_a, cases$n_b, cases$intercept, cases$slope)
  expect_identical(share, expected)
  # no secondary set: share 0; no primary set: no estimate, NA
  expect_identical(share[cases$n_b == 0], 0)
  expect_identical(share[cases$n_a == 0], NA_real_)
  # the default keeps a lone secondary reading beside a full primary set out
  expect_equal(blend_share(16, 16), 1 / (exp(1) + 1))
  expect_lt(blend_share(16, 1), 1e-6)
  expect_gt(blend_share(16, 1, blend_slope = 1), 1 - 1e-6)
})

test_that("blend_share() recycles as arithmetic does", {
  expect_identical(blend_share(16L, c(1, 4, 16), c(0.5, 1, -1)),
                   blend_share(c(16, 16, 16), c(1, 4, 16), c(0.5, 1, -1), c(-1, -1, -1)))
  expect_identical(blend_share(numeric(0), 1:3), numeric(0))
  expect_identical(blend_share(1:3, 2, blend_intercept = numeric(0)), numeric(0))
  expect_warning(r <- blend_share(1:2, 1:3),
                 "longer object length is not a multiple of shorter object length", fixed = TRUE)
  expect_identical(r, blend_share(c(1, 2, 1), 1:3))
})

test_that("blend_share() takes the intercept before the slope, as project_one() does", {
  expect_identical(names(formals(blend_share))[3:4], names(formals(project_one))[9:10])
  # positionally: intercept 2, slope 0 gives x = 2 whatever the set sizes
  expect_identical(blend_share(16, 1, 2, 0), estimate_of_share(16, 1, slope = 0, intercept = 2))
  expect_equal(blend_share(16, 1, 2, 0), 1 / (exp(-2) + 1))
})

test_that("blend_share() checks its arguments", {
  counts <- "must hold whole numbers from 0 to 2147483647."
  numbers <- "must be numeric without missing values."
  cases <- list(
    list(list(n_a = -1), paste("`n_a`", counts)),
    list(list(n_a = c(2, 1.5)), paste("`n_a`", counts)),
    list(list(n_a = NA), paste("`n_a`", counts)),
    list(list(n_a = "3"), paste("`n_a`", counts)),
    list(list(n_b = 2^31), paste("`n_b`", counts)),
    list(list(n_b = Inf), paste("`n_b`", counts)),
    list(list(blend_slope = c(1, NA)), paste("`blend_slope`", numbers)),
    list(list(blend_slope = "1"), paste("`blend_slope`", numbers)),
    list(list(blend_intercept = NaN), paste("`blend_intercept`", numbers)))
  expect_argument_errors(blend_share, list(n_a = 4, n_b = 2), cases)
})

test_that("by default a lone secondary station does not take over an estimate", {
  # 16 primary stations at 21 degrees around the query, one secondary at 40
  angle <- seq(0, 2 * pi, length.out = 17)[-17]
  primary <- data.frame(lon = 0.1 * cos(angle), lat = 0.1 * sin(angle), temp = 21, hum = 50)
  secondary <- data.frame(lon = 0.05, lat = 0, temp = 40, hum = 90)
  at <- data.frame(lon = 0, lat = 0)
  r <- blend_at(at, primary, secondary, values = c("temp", "hum"))
  expect_identical(c(r$n_a, r$n_b), c(16L, 1L))
  expect_lt(abs(r$temp - 21), 1e-4)
  expect_gt(blend_at(at, primary, secondary, values = c("temp", "hum"), blend_slope = 1)$temp,
            39.99)
  # cross-validation takes the same default as blend_at()
  cv <- cv_blend(primary, secondary, values = c("temp", "hum"))
  alone <- blend_at(primary[1, c("lon", "lat")], primary[-1, ], secondary,
                    values = c("temp", "hum"))
  expect_identical(unname(as.matrix(cv[1, c("temp", "hum", "n_a", "n_b")])),
                   estimates_of(alone, c("temp", "hum", "n_a", "n_b")))
})
