test_that("worked example in all three modes", {
  weighted <- batch_with()
  expect_identical(attributes(weighted), list(dim = c(3L, 2L)))
  expect_identical(weighted[1, ], one_with()[1:2])
  expect_identical(weighted[2:3, ], matrix(c(NA, 30, NA, 5), 2))
  expect_equal(c(weighted), c(70 / 3, NA, 30, 11 / 3, NA, 5), tolerance = 1e-14)
  flat <- batch_with(flat_secondary = TRUE)
  expect_identical(flat[1, ], one_with(flat_secondary = TRUE)[1:2])
  expect_identical(flat[2:3, ], matrix(c(NA, 50, NA, 8.5), 2))
  primary <- batch_with(primary_only = TRUE)
  expect_identical(primary[1, ], one_with(primary_only = TRUE)[1:2])
  expect_identical(primary[2:3, ], matrix(c(NA, 20, NA, 3), 2))
})

test_that("an empty batch is a 0 x 2 matrix and reads nothing", {
  expect_silent(r <- call_batch(numeric(0), 1, numeric(0), integer(0), integer(0), numeric(0), 1, 1,
                                integer(0), integer(0), NA, NA, NA, NA, TRUE, TRUE, NA))
  expect_identical(r, matrix(numeric(0), 0, 2))
  expect_identical(attributes(r), list(dim = c(0L, 2L)))
})

test_that("rows equal the one-query worker on their slices, bit for bit", {
  set.seed(7)
  for (trial in 1:40) {
    n_items <- 60
    n_rows <- sample(1:25, 1)
    count_a <- sample(0:12, n_rows, replace = TRUE)
    count_b <- sample(-1:12, n_rows, replace = TRUE)
    start_a <- vapply(count_a, function(n) sample(0:(n_items - n), 1), integer(1))
    start_b <- vapply(pmax(count_b, 0L), function(n) sample(0:(n_items - n), 1), integer(1))
    args <- list(
      dist_a = rexp(n_items), val1_a = rnorm(n_items, 50, 10), val2_a = rnorm(n_items),
      start_a = start_a, count_a = count_a,
      dist_b = rexp(n_items), val1_b = rnorm(n_items, 50, 10), val2_b = rnorm(n_items),
      start_b = start_b, count_b = count_b,
      power_a = runif(1, 0.5, 3), power_b = runif(1, 0.5, 3),
      blend_intercept = rnorm(1), blend_slope = rnorm(1),
      primary_only = trial %% 5 == 0, flat_secondary = trial %% 2 == 0, epsilon = 1e-6
    )
    rows <- do.call(call_batch, args)
    slice <- function(x, start, count) x[start + seq_len(max(count, 0))]
    for (k in seq_len(n_rows)) {
      a <- lapply(args[c("dist_a", "val1_a", "val2_a")], slice, start_a[k], count_a[k])
      b <- lapply(args[c("dist_b", "val1_b", "val2_b")], slice, start_b[k], count_b[k])
      one <- do.call(call_one, c(unname(a), unname(b), args[11:17]))
      expect_identical(rows[k, ], one[1:2])
    }
  }
})

test_that("short row vectors and slices past their ends warn once per failing read", {
  cases <- list(
    # count_a, count_b and start_b are read for every row, in that order
    list(args = list(count_a = 2L, count_b = 2L, start_b = 0L),
         warnings = c(oob(1, 1), oob(1, 1), oob(1, 1), oob(2, 1), oob(2, 1), oob(2, 1))),
    list(args = list(count_b = c(2L, 2L), primary_only = TRUE), warnings = oob(2, 2)),
    # a primary position past dist_a warns in both passes, past a value vector once
    list(args = list(start_a = c(0L, 0L, 2L)), warnings = c(oob(2, 2), oob(2, 2), oob(2, 2), oob(2, 2))),
    list(args = list(val1_a = 10, start_a = c(0L, 0L, 0L)), warnings = oob(1, 1)),
    # a secondary position past dist_b: twice weighted, once flat
    list(args = list(dist_b = 1), warnings = c(oob(1, 1), oob(1, 1), oob(1, 1), oob(1, 1))),
    list(args = list(dist_b = 1, flat_secondary = TRUE), warnings = c(oob(1, 1), oob(1, 1))),
    list(args = list(val2_b = 5, flat_secondary = TRUE), warnings = c(oob(1, 1), oob(1, 1))),
    # rows that read no secondary item raise nothing for its vectors
    list(args = list(dist_b = numeric(0), val1_b = numeric(0), primary_only = TRUE), warnings = character()),
    list(args = list(dist_b = numeric(0), blend_intercept = -1000), warnings = character()),
    list(args = list(count_b = c(0L, 2L, -3L), dist_b = numeric(0)), warnings = character()),
    list(args = list(count_a = c(0L, 0L, 0L), dist_a = numeric(0), dist_b = numeric(0)), warnings = character())
  )
  for (case in cases) {
    r <- collect_warnings(do.call(batch_with, case$args))
    expect_identical(r$warnings, case$warnings, info = deparse(case$args))
    expect_identical(dim(r$value), c(3L, 2L))
  }
  # entries past the number of rows are ignored
  expect_silent(r <- batch_with(count_a = c(2L, 0L, 1L, 9L), count_b = c(2L, 2L, 1L, 9L), start_b = c(0L, 0L, 1L, -4L)))
  expect_identical(r, batch_with())
})

test_that("offsets and counts anywhere in the integer range never read outside a vector", {
  big <- .Machine$integer.max
  # positions are formed in 64 bits: past the end, not wrapped around
  r <- collect_warnings(batch_with(start_a = c(big, 0L, 1L), count_a = c(2L, 0L, 1L), primary_only = TRUE))
  expect_identical(r$warnings[1:2], c(oob(big, 2), oob("2147483648", 2)))
  expect_length(r$warnings, 8)
  expect_true(all(is.na(r$value[1, ])))
  # negative and NA offsets read nothing and warn nothing
  for (start in c(-1L, -big, NA_integer_)) {
    expect_silent(r <- batch_with(start_a = c(start, 0L, 1L), start_b = c(0L, 0L, start)))
    expect_true(all(is.na(r[c(1, 3), ])))
    expect_true(all(is.na(r[2, ])))
  }
  # a huge count over a short vector warns for each read and stops at the count
  r <- collect_warnings(call_batch(1, 1, 1, 0L, 3L, 1, 1, 1, 0L, 0L, 1, 1, 0, 0, FALSE, FALSE, 0))
  expect_identical(r$warnings, c(oob(1, 1), oob(2, 1), oob(1, 1), oob(1, 1), oob(1, 1), oob(2, 1), oob(2, 1), oob(2, 1)))
})

test_that("negative and NA counts are used as they come", {
  # the secondary set unused: a negative primary count gives (0, 0)
  expect_identical(batch_with(count_a = c(-2L, 0L, 1L), primary_only = TRUE)[1, ], c(0, 0))
  expect_identical(batch_with(count_a = c(NA, 0L, 1L), count_b = c(0L, 2L, 1L))[1, ], c(0, 0))
  # one secondary item: e = 1, so x = n_a * slope + intercept and the row is (T1 L, T2 L)
  r <- batch_with(count_a = c(-3L, 0L, 1L), count_b = c(1L, 2L, 1L), blend_slope = -0.5)
  l <- 1 / (exp(-(-3 * -0.5 + 0)) + 1)
  expect_identical(r[1, ], c(30 * l, 5 * l))
  # more secondary items: a negative ratio to a fractional power is NaN
  expect_true(all(is.nan(batch_with(count_a = c(-1L, 0L, 1L))[1, ])))
  # a secondary count below 1 leaves the primary slice alone
  expect_identical(batch_with(count_b = c(NA, 2L, 1L))[1, ], batch_with(primary_only = TRUE)[1, ])
})

test_that("overlapping and repeated slices are computed independently", {
  r <- batch_with(start_a = c(0L, 0L, 0L), count_a = c(2L, 2L, 1L), start_b = c(0L, 0L, 0L))
  expect_identical(r[1, ], r[2, ])
  expect_identical(r[1, ], one_with()[1:2])
})

test_that("flat mode scales a single item's values by its powered distance", {
  d <- 3
  r <- call_batch(1, 2, 4, 0L, 1L, d, 10, 20, 0L, 1L, 1, 1.5, 0, 0, FALSE, TRUE, 0.25)
  l <- 1 / (exp(-0) + 1)
  expect_identical(r[1, ], c((1 / (1 / (d^1.5 + 0.25))) * 10 * l + 2 * (1 - l),
                             4 * (1 - l) + 20 * (1 / (1 / (d^1.5 + 0.25))) * l))
})

test_that("a set longer than the kept weights forms them twice, with the same bits", {
  # the batch keeps at most 2^19 weights; one more item takes the two-pass path
  set.seed(15)
  for (n in c(2^19, 2^19 + 1)) {
    d <- rexp(n)
    v1 <- rnorm(n)
    v2 <- rnorm(n)
    one <- call_one(d, v1, v2, d[1:3], v1[1:3], v2[1:3], 1.7, 1.3, 0.2, 0.8, FALSE, FALSE, 1e-9)
    rows <- call_batch(d, v1, v2, c(0L, 0L), c(as.integer(n), 3L), d, v1, v2, c(0L, 0L),
                       c(3L, as.integer(n)), 1.7, 1.3, 0.2, 0.8, FALSE, FALSE, 1e-9)
    expect_identical(rows[1, ], one[1:2])
    swapped <- call_one(d[1:3], v1[1:3], v2[1:3], d, v1, v2, 1.7, 1.3, 0.2, 0.8, FALSE, FALSE, 1e-9)
    expect_identical(rows[2, ], swapped[1:2])
  }
})

test_that("the R functions refuse bad slices before any read, with one error", {
  past <- "Query 1's slice (5000 items from 0) runs past the end of `dist_a`, `val1_a` and `val2_a` (the shortest holds 2 items)."
  cases <- list(
    list(list(count_a = c(NA, 0L, 1L)), "`count_a` has a missing value at query 1."),
    list(list(count_b = c(2L, -1L, 1L)), "`count_b` must not be negative: query 2 has -1."),
    list(list(start_a = c(0L, -3L, 1L)), "`start_a` must not be negative: query 2 has -3."),
    list(list(start_b = c(0L, 0L, NA)), "`start_b` has a missing value at query 3."),
    list(list(start_a = c(0, 0.5, 1)),
         "`start_a` must hold whole numbers within R's integer range: query 2 has 0.5."),
    list(list(count_b = c(2, 2^40, 1)),
         "`count_b` must hold whole numbers within R's integer range: query 2 has 1099511627776."),
    list(list(count_a = c("2", "0", "1")), "`count_a` must be a vector of whole numbers."),
    list(list(count_b = c(2L, 2L)), "`count_b` must have one entry per query (3), not 2."),
    list(list(start_b = c(0L, 0L, 1L, 0L)), "`start_b` must have one entry per query (3), not 4."),
    # a huge count over a short vector: one error, at once
    list(list(count_a = c(5000L, 0L, 1L)), past),
    list(list(count_a = c(.Machine$integer.max, 0L, 1L)), "Query 1's slice (2147483647 items"),
    list(list(val2_b = 5), "Query 1's slice (2 items from 0) runs past the end of `dist_b`, `val1_b` and `val2_b` (the shortest holds 1 item)."))
  expect_argument_errors(project_batch, c(example_batch, threads = 1), cases)
  # the same checks for the functions that take packed slices
  packed <- example_batch[packed_names]
  for (fun in list(split_batch, unpack_neighbours)) {
    bad <- packed
    bad$count_a[2] <- -1L
    expect_error(if (identical(fun, split_batch)) fun(bad, 2) else fun(bad),
                 "`packed$count_a` must not be negative: query 2 has -1.", fixed = TRUE,
                 class = "gavrel_argument_error")
    bad <- packed
    bad$start_b[3] <- 2L
    expect_error(if (identical(fun, split_batch)) fun(bad, 2) else fun(bad),
                 "`packed`: Query 3's slice (1 item from 2) runs past the end of `packed$dist_b`",
                 fixed = TRUE, class = "gavrel_argument_error")
  }
  # whole doubles are counts as integers are
  doubles <- example_batch
  doubles[c("start_a", "count_a")] <- lapply(doubles[c("start_a", "count_a")], as.double)
  expect_identical(do.call(project_batch, c(doubles, threads = 1)), batch_with())
})
