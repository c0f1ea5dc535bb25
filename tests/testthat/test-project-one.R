test_that("worked examples: weighted, flat and primary only", {
  weighted <- one_with()
  flat <- one_with(flat_secondary = TRUE)
  primary <- one_with(primary_only = TRUE)
  expect_equal(weighted, c(70 / 3, 11 / 3, 2, 2), tolerance = 1e-14)
  expect_equal(flat, c(30, 29 / 6, 2, 2), tolerance = 1e-14)
  expect_equal(primary, c(40 / 3, 5 / 3, 2, 2), tolerance = 1e-14)
  for (args in list(example_one, utils::modifyList(example_one, list(flat_secondary = TRUE)),
                    utils::modifyList(example_one, list(primary_only = TRUE)))) {
    expect_identical(do.call(call_one, args), c(do.call(ref_estimate, args), 2, 2))
  }
  expect_null(attributes(weighted))
})

test_that("estimates equal the formulas evaluated operation by operation", {
  set.seed(42)
  for (trial in 1:300) {
    # small sets and sets too large for the scratch's inline room
    n_a <- sample(c(1:40, 65:300), 1)
    n_b <- sample(c(0:40, 65:300), 1)
    args <- list(
      dist_a = rexp(n_a), val1_a = rnorm(n_a, 100, 30), val2_a = rnorm(n_a),
      dist_b = rexp(n_b), val1_b = rnorm(n_b, 100, 30), val2_b = rnorm(n_b),
      power_a = runif(1, 0.5, 3.5), power_b = runif(1, 0.5, 3.5),
      blend_intercept = rnorm(1), blend_slope = rnorm(1),
      primary_only = trial %% 7 == 0, flat_secondary = trial %% 2 == 0,
      epsilon = sample(c(0, 1e-9, 0.25), 1)
    )
    expect_identical(do.call(call_one, args), c(do.call(ref_estimate, args), n_a, n_b))
  }
})

test_that("the blend weight is the logistic of the count-ratio term", {
  # with primary values 0 and secondary values 1 at equal weights (shares exact
  # for a power-of-two count), E1 is L itself
  blend_of <- function(n_a, n_b, intercept, slope) {
    call_one(rep(1, n_a), rep(0, n_a), rep(0, n_a), rep(1, n_b), rep(1, n_b), rep(1, n_b),
             0, 0, intercept, slope, FALSE, FALSE, 0)[1]
  }
  expect_equal(blend_of(4, 1, -1, 0.5), 1 / (1 + exp(-1)), tolerance = 1e-15)
  expect_equal(blend_of(4, 1, -1, 0.5), 0.731059, tolerance = 1e-6)
  expect_equal(blend_of(1, 4, 0, 1), 0.622459, tolerance = 1e-6)
  for (n in c(1, 4, 32)) expect_identical(blend_of(n, n, 0.3, -1.1), 1 / (exp(-(-1.1 + 0.3)) + 1))
  expect_identical(blend_of(2, 2, 40, 0), 1)
})

test_that("an empty primary set gives (NA, NA, 0, n_b) and reads nothing", {
  expect_silent(r <- call_one(numeric(0), numeric(0), numeric(0), c(1, 2, 3), numeric(0),
                              numeric(0), NA, NA, NA, NA, TRUE, TRUE, NA))
  expect_identical(r, c(NA_real_, NA_real_, 0, 3))
  expect_identical(call_one(numeric(0), 1, 1, numeric(0), 1, 1, 1, 1, 0, 0, FALSE, FALSE, 0),
                   c(NA_real_, NA_real_, 0, 0))
})

test_that("the secondary set is left unread when it is not in use", {
  primary <- one_with(primary_only = TRUE)
  # primary only, an empty secondary set, and blend weights of 0 or NaN
  expect_silent(r <- one_with(primary_only = TRUE, val1_b = numeric(0), val2_b = 1))
  expect_identical(r, primary)
  expect_silent(r <- one_with(dist_b = numeric(0), val1_b = numeric(0)))
  expect_identical(r, c(primary[1:3], 0))
  expect_silent(r <- one_with(blend_intercept = -800, val1_b = numeric(0), val2_b = numeric(0)))
  expect_identical(r, primary)
  expect_silent(r <- one_with(blend_slope = NaN, val1_b = numeric(0)))
  expect_identical(is.nan(r), c(TRUE, TRUE, FALSE, FALSE))
  expect_silent(r <- one_with(blend_intercept = NA_real_, val1_b = numeric(0)))
  expect_true(all(is.na(r[1:2])))
})

test_that("a blend weight of 1 still multiplies the primary means by 0", {
  r <- one_with(blend_intercept = 40)
  expect_identical(r[1:2], call_one(c(1, 2), c(30, 40), c(5, 7), c(1, 2), c(30, 40), c(5, 7),
                                    1, 1, 0, 0, TRUE, FALSE, 0)[1:2])
  expect_identical(is.nan(one_with(blend_intercept = 40, val1_a = c(Inf, 1))), c(TRUE, FALSE, FALSE, FALSE))
})

test_that("special values run through the arithmetic", {
  # which NaN a result carries is not fixed, so NA and NaN both count
  nan_estimates <- function(r) is.na(r[1:2])
  cases <- list(
    # a NA distance spoils both estimates; a NA value only its own component
    list(r = one_with(dist_a = c(NA, 2)), nan = c(TRUE, TRUE)),
    list(r = one_with(dist_b = c(1, NA)), nan = c(TRUE, TRUE)),
    list(r = one_with(dist_b = c(1, NA), primary_only = TRUE), nan = c(FALSE, FALSE)),
    list(r = one_with(val1_a = c(NaN, 20)), nan = c(TRUE, FALSE)),
    list(r = one_with(val2_b = c(NaN, 7), flat_secondary = TRUE), nan = c(FALSE, TRUE)),
    # a zero distance without epsilon: an infinite weight and NaN shares
    list(r = one_with(dist_a = c(0, 2)), nan = c(TRUE, TRUE)),
    # every weight 0: 0 / 0
    list(r = one_with(dist_a = c(Inf, Inf)), nan = c(TRUE, TRUE)),
    # a negative distance to a fractional power
    list(r = one_with(dist_a = c(-1, 2), power_a = 0.5), nan = c(TRUE, TRUE))
  )
  for (case in cases) expect_identical(nan_estimates(case$r), case$nan)
  # power 0: every weight is 1 / (1 + epsilon), even for NA, NaN and infinite
  # distances (R's NA is a signalling NaN, for which pow(NA, 0) is NaN in glibc)
  for (power_b in c(0, -0)) {
    expect_identical(one_with(dist_a = c(NA, Inf), dist_b = c(NaN, NA), power_a = 0, power_b = power_b),
                     one_with(dist_a = c(5, 6), dist_b = c(7, 8), power_a = 0, power_b = 0))
  }
  # epsilon makes a zero distance weigh 1 / epsilon; a negative power weighs it 0
  expect_equal(one_with(dist_a = c(0, 1), epsilon = 0.5, primary_only = TRUE)[1:2],
               c(10 * 2 + 20 / 1.5, 2 * 1 + 3 / 1.5) / (2 + 1 / 1.5), tolerance = 1e-15)
  expect_identical(one_with(dist_a = c(0, 2), power_a = -1, primary_only = TRUE)[1:2], c(20, 3))
})

test_that("short value vectors warn once per read past their end, in read order", {
  # primary: item 1 reads val1_a past its end; item 2 reads both
  r <- collect_warnings(call_one(c(1, 2, 3), 10, c(1, 3), c(1, 2), c(30, 40), c(5, 7),
                                 1, 1, 0, 0, FALSE, FALSE, 0))
  expect_identical(r$warnings, c(oob(1, 1), oob(2, 1), oob(2, 2)))
  expect_true(all(is.na(r$value[1:2])))
  expect_identical(r$value[3:4], c(3, 2))
  # secondary, in both modes
  for (flat in c(FALSE, TRUE)) {
    r <- collect_warnings(one_with(dist_b = c(1, 2, 3), val2_b = 5, flat_secondary = flat))
    expect_identical(r$warnings, c(oob(1, 1), oob(2, 2), oob(2, 1)))
  }
  # longer value vectors are fine: their extra elements are ignored
  expect_silent(r <- one_with(val1_a = c(10, 20, 99), val2_b = c(5, 7, 99)))
  expect_identical(r, one_with())
})

test_that("a large short value vector is read up to its end and no further", {
  n <- 200000
  dist <- rep(1, n)
  r <- collect_warnings(call_one(dist, rep(1, n - 2), rep(1, n), dist, rep(1, n), rep(1, n - 1),
                                 1, 1, 0, 0, FALSE, FALSE, 0))
  expect_identical(r$warnings, c(oob(n - 2, n - 2), oob(n - 1, n - 2), oob(n - 1, n - 1)))
})

test_that("a distance of exactly 1 weighs 1 / (1 + epsilon) for every power, NA and NaN included", {
  # pow(1, y) is 1 for every y; glibc would give NaN for R's NA (a signalling NaN)
  base <- one_with(dist_a = c(1, 1), dist_b = c(1, 1), power_a = 3, power_b = 3, epsilon = 0.25)
  for (power in list(NA_real_, NaN, Inf, -2.5)) {
    r <- one_with(dist_a = c(1, 1), dist_b = c(1, 1), power_a = power, power_b = power, epsilon = 0.25)
    expect_identical(r, base, label = format(power))
    for (flat in c(FALSE, TRUE)) {
      rows <- batch_with(dist_a = c(1, 1), dist_b = c(1, 1), power_a = power, power_b = power,
                         epsilon = 0.25, flat_secondary = flat)
      expect_identical(rows[1, ], one_with(dist_a = c(1, 1), dist_b = c(1, 1), power_a = 3,
                                           power_b = 3, epsilon = 0.25, flat_secondary = flat)[1:2])
    }
  }
})
