# Settings and arguments that make no sense are argument errors, told in
# the words of the call.

non_negative <- function(name) sprintf("`%s` must be a single finite non-negative number.", name)

settings_cases <- list(
  list(list(epsilon = Inf), non_negative("epsilon")),
  list(list(epsilon = -1e-300), non_negative("epsilon")),
  list(list(epsilon = NaN), non_negative("epsilon")),
  list(list(epsilon = c(0, 1)), non_negative("epsilon")),
  list(list(power_a = -1), non_negative("power_a")),
  list(list(power_a = Inf), non_negative("power_a")),
  list(list(power_a = NA_real_), non_negative("power_a")),
  list(list(power_a = "2"), non_negative("power_a")),
  list(list(power_b = -Inf), non_negative("power_b")),
  list(list(power_a = 2, power_b = -0.5), non_negative("power_b"))
)

test_that("infinite or negative powers and epsilon are argument errors of every estimate", {
  q <- quake_sets()
  expect_argument_errors(blend_at, list(at = q$at, primary = q$primary, secondary = q$secondary,
                                        values = c("mag", "depth")), settings_cases)
  sets <- cv_sets()
  expect_argument_errors(cv_blend, c(sets, list(values = c("mag", "depth"))), settings_cases)
  # tune_blend(): in the grid, per row, and in the settings every row shares
  tuned <- c(sets, list(grid = data.frame(k_a = c(4, 6)), values = c("mag", "depth")))
  expect_argument_errors(tune_blend, tuned, lapply(settings_cases, function(case) {
    list(case[[1]], paste("`grid` row 1:", case[[2]]))
  }))
  expect_argument_errors(tune_blend, tuned, list(
    list(list(grid = data.frame(power_a = c(1, Inf))),
         paste("`grid` row 2:", non_negative("power_a"))),
    list(list(grid = data.frame(power_a = 2, power_b = c(1, 2, -1))),
         paste("`grid` row 3:", non_negative("power_b"))),
    list(list(grid = data.frame(epsilon = c(0, -1))),
         paste("`grid` row 2:", non_negative("epsilon")))))
  # zero is a setting: equal weights, or no guard against distance 0
  flat <- blend_at(q$at, q$primary, values = "mag", power_a = 0, epsilon = 0, k_a = 3)
  expect_false(anyNA(flat$mag))
})

test_that("haversine() checks its arguments as the other shapes do; none takes a bad radius", {
  radius <- "`radius` must be a single positive finite number"
  cases <- list(
    list(list(lon1 = "a"), "`lon1` must be numeric, not character"),
    list(list(lat1 = factor("a")), "`lat1` must be numeric, not factor"),
    list(list(lon2 = NA), "`lon2` must be numeric, not logical"),
    list(list(lat2 = list(1)), "`lat2` must be numeric, not list"),
    list(list(radius = NA_real_), radius),
    list(list(radius = NA), radius),
    list(list(radius = c(1, 2)), radius),
    list(list(radius = "1"), radius),
    # as find_neighbours() takes it: negative distances, or none at all
    list(list(radius = -6371), radius),
    list(list(radius = 0), radius),
    list(list(radius = Inf), radius))
  expect_argument_errors(haversine, list(lon1 = 0, lat1 = 0, lon2 = 1, lat2 = 1), cases)
  expect_argument_errors(haversine_matrix, list(lon1 = 0, lat1 = 0),
                         list(list(list(radius = -1), radius)))
  expect_argument_errors(haversine_seq, list(lon = 0:1, lat = 0:1),
                         list(list(list(radius = NaN), radius)))
  # valid input keeps its values, recycling and integers included
  lon <- c(-9.14, 10.75, 36.82, NA, Inf)
  expect_identical(haversine(lon, 38.72, 1:5, c(59.91, -1.29), radius = 6371, threads = 1),
                   call_haversine(lon, 38.72, 1:5, c(59.91, -1.29), 6371))
})

test_that("split_batch() refuses missing counts", {
  packed <- pack_neighbours(
    list(data.frame(dist = c(1, 2), val1 = c(10, 20), val2 = c(1, 3)), NULL),
    list(NULL, data.frame(dist = 1, val1 = 30, val2 = 5)))
  found <- find_neighbours(c(0, 1, 2), c(0, 0, 0), c(0.5, 1.5), c(0, 0), k = 2, threads = 1)
  no_count <- function(x, column, row) {
    x[[column]][row] <- NA_integer_
    x
  }
  missing_at <- function(column, row) sprintf("`packed$%s` has a missing value at query %d.", column, row)
  expect_argument_errors(split_batch, list(n_chunks = 2), list(
    list(list(packed = no_count(packed, "count_a", 2)), missing_at("count_a", 2)),
    list(list(packed = no_count(packed, "count_b", 1)), missing_at("count_b", 1)),
    list(list(packed = no_count(found, "count", 1)), missing_at("count", 1))))
})

test_that("a column a table lacks is told with the columns it has", {
  q <- quake_sets()
  wide <- q$primary
  for (i in 1:12) wide[[paste0("extra", i)]] <- i
  expect_argument_errors(blend_at, list(at = q$at, primary = q$primary, values = c("mag", "depth")),
                         list(
    list(list(values = c("mag", "dpth")),
         "`primary` has no column \"dpth\"; its columns are: lon, lat, mag, depth."),
    list(list(at = data.frame(x = 1, y = 2)), "`at` has no column \"lon\"; its columns are: x, y."),
    list(list(by = "hour"),
         "`primary` has no column \"hour\"; its columns are: lon, lat, mag, depth."),
    list(list(secondary = q$secondary[c("lon", "lat")]),
         "`secondary` has no column \"mag\"; its columns are: lon, lat."),
    list(list(primary = wide, values = "magnitude"),
         paste("`primary` has no column \"magnitude\"; its columns are: lon, lat, mag, depth,",
               "extra1, extra2, extra3, extra4, extra5, extra6, ... and 6 more."))))
})
