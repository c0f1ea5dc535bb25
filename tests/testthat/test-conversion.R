# Arguments are converted from the last to the first; each row gives the
# arguments that differ from a valid call and the condition expected.
extent <- function(n) sprintf("Expecting a single value: [extent=%d].", n)
incompatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}

haversine_ok <- list(lon1 = 0, lat1 = 0, lon2 = 1, lat2 = 1, radius = 1)
haversine_with <- function(...) do.call(call_haversine, utils::modifyList(haversine_ok, list(...)))

test_that("bad arguments fail with the conversion messages and condition classes", {
  cases <- list(
    list(call = function() haversine_with(radius = numeric(0)), message = extent(0)),
    list(call = function() haversine_with(radius = list(NULL)[0]), message = extent(0)),
    list(call = function() call_haversine(0, 0, 1, 1, NULL), message = extent(0)),
    list(call = function() haversine_with(radius = c(1, 2)), message = extent(2)),
    list(call = function() haversine_with(radius = "1"), message = incompatible("character", "double")),
    list(call = function() haversine_with(lon1 = "a"), message = incompatible("character", "double")),
    list(call = function() call_haversine(NULL, 0, 1, 1, 1), message = incompatible("NULL", "double")),
    list(call = function() haversine_with(lon1 = list(1)), message = incompatible("list", "double")),
    list(call = function() haversine_with(lat2 = sum), message = incompatible("builtin", "double")),
    # the highest invalid position is the one reported
    list(call = function() haversine_with(lon1 = "a", radius = c(1, 2)), message = extent(2)),
    list(call = function() haversine_with(lon1 = "a", lat2 = list()), message = incompatible("list", "double")),
    list(call = function() one_with(power_a = c(1, 2)), message = extent(2)),
    list(call = function() one_with(primary_only = "yes"), message = incompatible("character", "logical")),
    list(call = function() one_with(flat_secondary = logical(0)), message = extent(0)),
    list(call = function() one_with(epsilon = numeric(0), dist_a = "x"), message = extent(0)),
    list(call = function() one_with(dist_a = "x", val2_b = NULL), message = incompatible("NULL", "double")),
    list(call = function() batch_with(count_b = "1"), message = incompatible("character", "integer")),
    list(call = function() batch_with(start_a = list(0L)), message = incompatible("list", "integer")),
    list(call = function() batch_with(count_b = "1", power_a = 1:2), message = extent(2)),
    list(call = function() batch_with(dist_a = "1", start_a = "0"), message = incompatible("character", "integer"))
  )
  for (case in cases) {
    err <- tryCatch(case$call(), error = identity)
    expect_identical(conditionMessage(err), case$message)
    expect_identical(class(err), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    expect_named(unclass(err), c("message", "call", "cppstack"))
  }
})

test_that("other vector types are coerced by the host", {
  # logical and integer coordinates arrive as doubles, TRUE as 1 and NA as NA
  expect_identical(call_haversine(c(TRUE, FALSE, NA), 0L, 0L, 0L, 1L),
                   call_haversine(c(1, 0, NA), 0, 0, 0, 1))
  expect_identical(call_haversine(0, 0, 180L, 0, TRUE), pi)
  # a double offset vector is coerced to integer
  expect_identical(batch_with(start_a = c(0, 0, 1)), batch_with())
  expect_identical(batch_with(count_a = c(2, 0, 1.9)), batch_with())
})

test_that("flags are true for any non-zero value and for NA", {
  primary_only <- one_with(primary_only = TRUE)
  both <- one_with()
  expect_identical(one_with(primary_only = NA), primary_only)
  expect_identical(one_with(primary_only = 2), primary_only)
  expect_identical(one_with(primary_only = 0), both)
  expect_identical(one_with(primary_only = 0L), both)
  expect_identical(one_with(flat_secondary = NA), one_with(flat_secondary = TRUE))
  expect_identical(batch_with(flat_secondary = NA), batch_with(flat_secondary = TRUE))
  expect_identical(batch_with(primary_only = NA_integer_), batch_with(primary_only = TRUE))
})

test_that("scalars pass NA, NaN and infinities through unchanged", {
  expect_true(is.na(call_haversine(0, 0, 1, 1, NA_real_)))
  expect_true(is.nan(call_haversine(0, 0, 1, 1, NaN)))
  expect_identical(call_haversine(0, 0, 180, 0, Inf), Inf)
  expect_identical(call_haversine(0, 0, 180, 0, -1), -pi)
})
