# Thousands of calls with arguments of every R type, length and awkward
# value: each either returns a result of the documented shape or fails with a
# C++Error condition (or the host's rejection of the argument count).
fuzz_value <- function() {
  n <- sample(0:6, 1)
  numbers <- c(0, 1, -1, 2.5, NA, NaN, Inf, -Inf, 1e308, -1e-308, .Machine$integer.max)
  integers <- c(0L, 1L, -1L, 3L, NA, .Machine$integer.max, -.Machine$integer.max)
  switch(sample(10, 1),
         sample(numbers, n, replace = TRUE),
         sample(integers, n, replace = TRUE),
         sample(c(TRUE, FALSE, NA), n, replace = TRUE),
         sample(c("a", "1", NA), n, replace = TRUE),
         as.list(sample(numbers, n, replace = TRUE)),
         NULL,
         complex(real = sample(numbers, n, replace = TRUE), imaginary = 1),
         as.raw(sample(0:255, n, replace = TRUE)),
         function(x) x,
         new.env())
}

expect_fuzzed_call <- function(routine, n_args, check_result) {
  args <- replicate(n_args + sample(c(0, 0, 0, 0, -1, 1), 1), fuzz_value(), simplify = FALSE)
  outcome <- tryCatch(suppressWarnings(do.call(.Call, c(list(routine), args, PACKAGE = "gavrel"))),
                      error = identity)
  if (inherits(outcome, "error")) {
    ok <- inherits(outcome, "C++Error") ||
      grepl("Incorrect number of arguments", conditionMessage(outcome), fixed = TRUE)
    if (!ok) fail(paste("unexpected error:", conditionMessage(outcome)))
    else succeed()
  } else {
    expect_true(length(args) == n_args && check_result(outcome, args))
  }
}

test_that("random arguments never crash and fail only with C++Error conditions", {
  set.seed(1234)
  for (i in 1:2000) {
    expect_fuzzed_call("_gavrel_haversine_cpp", 5, function(r, a) {
      is.double(r) && is.null(attributes(r)) &&
        length(r) == if (any(lengths(a[1:4]) == 0)) 0 else max(lengths(a[1:4]))
    })
    expect_fuzzed_call("_gavrel_project_one_cpp", 13, function(r, a) {
      is.double(r) && is.null(attributes(r)) && length(r) == 4 &&
        identical(r[3:4], as.double(lengths(a[c(1, 4)])))
    })
    expect_fuzzed_call("_gavrel_project_batch_cpp", 17, function(r, a) {
      is.double(r) && identical(attributes(r), list(dim = c(length(a[[4]]), 2L)))
    })
  }
})

# Every registered routine: arguments of a valid call to start from, and
# the shape that its result must have.
# What an error model reads at three estimates, the last not made.
interval_features <- list(spread = c(0.5, 0, NA), dist_a = c(100, 0, 5), dist_b = c(50, NA, NA),
                          n_a = c(8L, 1L, NA), n_b = c(2L, 0L, NA), group = c(1L, 2L, 1L))

fuzz_routines <- function() {
  ex <- search_example()
  n_obs <- length(ex$obs$lon)
  pairs <- list(lon1 = c(0, 10), lat1 = c(0, 5), lon2 = c(1, 2, 3), lat2 = c(4, 5, 6),
                radius = 6371)
  row_batch <- list(set_a = list(dist = c(1, 2), row = c(1L, 2L), val1 = c(10, 20),
                                val2 = c(1, 3), start = c(0L, 0L, 1L), count = c(2L, 0L, 1L)),
                    set_b = list(dist = c(1, 2), row = c(2L, 1L), val1 = c(30, 40),
                                 val2 = c(5, 7), start = c(0L, 0L, 1L), count = c(2L, 2L, 1L)),
                    settings = list(power_a = 1, power_b = 1, blend_intercept = c(0, 1),
                                    blend_slope = c(0, 2), primary_only = FALSE,
                                    flat_secondary = FALSE, epsilon = 0, min_a = 1, min_b = 1),
                    threads = 1L)
  recycled <- function(r, a) {
    is.double(r) && is.null(attributes(r)) &&
      length(r) == if (any(lengths(a[1:4]) == 0)) 0 else max(lengths(a[1:4]))
  }
  batch <- function(r, a) is.double(r) && identical(attributes(r), list(dim = c(length(a[[4]]), 2L)))
  columns_of <- function(x, n) {
    is.list(x) && length(x) >= 2 && length(x) %% 2 == 0 &&
      all(vapply(x, function(v) is.double(v) && is.null(attributes(v)) && length(v) == n, NA))
  }
  counts_of <- function(x, n) is.integer(x) && length(x) == n && !anyNA(x) && all(x >= 0)
  list(
    `_gavrel_haversine_cpp` = list(args = pairs, ok = recycled),
    `_gavrel_project_one_cpp` = list(args = example_one, ok = function(r, a) {
      is.double(r) && is.null(attributes(r)) && length(r) == 4 &&
        identical(r[3:4], as.double(lengths(a[c(1, 4)])))
    }),
    `_gavrel_project_batch_cpp` = list(args = example_batch, ok = batch),
    `_gavrel_haversine_parallel_cpp` = list(args = c(pairs, threads = 1L), ok = recycled),
    `_gavrel_haversine_matrix_cpp` = list(args = c(pairs, threads = 1L), ok = function(r, a) {
      is.double(r) && identical(attributes(r), list(dim = lengths(a[c(1, 3)], use.names = FALSE)))
    }),
    `_gavrel_haversine_seq_cpp` = list(
      args = list(lon = c(0, 1, 2), lat = c(0, 1, 2), radius = 6371, pad = TRUE, threads = 1L),
      ok = function(r, a) {
        steps <- max(length(a[[1]]) - 1, 0)
        is.double(r) && is.null(attributes(r)) && length(r) %in% c(steps, steps + 1)
      }),
    `_gavrel_project_batch_parallel_cpp` = list(
      args = list(set_a = batch_set(example_batch, "a"), set_b = batch_set(example_batch, "b"),
                  settings = batch_settings(example_batch), threads = 1L),
      ok = function(r, a) {
        is.double(r) && identical(attributes(r), list(dim = c(length(a[[1]]$start), 2L)))
      }),
    `_gavrel_neighbour_index_cpp` = list(args = list(lon = ex$obs$lon, lat = ex$obs$lat),
                                         ok = function(r, a) typeof(r) == "externalptr"),
    `_gavrel_nearest_neighbours_cpp` = list(args = ex$nearest, ok = function(r, a) {
      identical(names(r), c("count", "index", "dist")) && counts_of(r$count, length(a[[2]])) &&
        all(r$count <= n_obs) && is.integer(r$index) && is.double(r$dist) &&
        length(r$index) == sum(r$count) && length(r$dist) == sum(r$count) &&
        all(r$index >= 1 & r$index <= n_obs)
    }),
    `_gavrel_project_row_batch_cpp` = list(args = row_batch, ok = function(r, a) {
      n <- length(a[[1]]$start)
      identical(names(r), c("estimates", "count_a", "count_b")) && columns_of(r$estimates, n) &&
        counts_of(r$count_a, n) && counts_of(r$count_b, n)
    }),
    `_gavrel_blend_searched_cpp` = list(args = ex$searched, ok = function(r, a) {
      n <- length(a[[3]])
      identical(names(r), c("estimates", "count_a", "count_b")) && columns_of(r$estimates, n) &&
        counts_of(r$count_a, n) && counts_of(r$count_b, n)
    }),
    `_gavrel_blend_groups_cpp` = list(args = ex$grouped, ok = function(r, a) {
      n <- length(a[[3]]) * suppressWarnings(as.integer(a[[6]]))
      identical(names(r), c("estimates", "count_a", "count_b")) && columns_of(r$estimates, n) &&
        length(r$estimates) == 2 && counts_of(r$count_a, n) && counts_of(r$count_b, n)
    }),
    `_gavrel_blend_apart_cpp` = list(args = ex$apart, ok = function(r, a) {
      n <- length(a[[3]]) * length(a[[1]])
      identical(names(r), c("estimates", "count_a", "count_b")) && columns_of(r$estimates, n) &&
        length(r$estimates) == 2 && counts_of(r$count_a, n) && counts_of(r$count_b, n)
    }),
    `_gavrel_station_union_cpp` = list(
      args = list(lon = c(ex$obs$lon, ex$obs$lon[1:5]), lat = c(ex$obs$lat, ex$obs$lat[1:5]),
                  val1 = seq_len(n_obs + 5), val2 = -seq_len(n_obs + 5), rows = c(seq_len(n_obs), 1:5),
                  sizes = c(n_obs, 5L)),
      ok = function(r, a) {
        n <- length(a[[1]])
        identical(names(r), c("lon", "lat", "start", "group", "row", "val1", "val2")) &&
          is.integer(r$start) && length(r$start) == length(r$lon) + 1L &&
          r$start[length(r$start)] == n && setequal(r$row, seq_len(n)) &&
          all(r$group >= 0L & r$group < length(a[[6]])) && length(r$val1) == n
      }),
    `_gavrel_complete_union_cpp` = list(
      args = list(lon = rep(ex$obs$lon, 2), lat = rep(ex$obs$lat, 2), val1 = seq_len(2 * n_obs),
                  val2 = -seq_len(2 * n_obs), rows = seq_len(2 * n_obs), sizes = c(n_obs, n_obs)),
      ok = function(r, a) {
        is.null(r) || (identical(names(r), c("lon", "lat", "val1", "val2")) &&
                         length(r$lat) == length(r$lon) &&
                         identical(dim(r$val1), c(length(a[[6]]), length(r$lon))) &&
                         identical(dim(r$val2), dim(r$val1)))
      }),
    `_gavrel_group_positions_cpp` = list(
      args = list(x = c(1, 2.5, 7, 3, -0), keys = c(0, 1, 3, 7)),
      ok = function(r, a) {
        is.integer(r) && length(r) == length(a[[1]]) &&
          all(is.na(r) | (r >= 1L & r <= length(a[[2]])))
      }),
    `_gavrel_group_rows_cpp` = list(
      args = list(positions = c(1L, NA, 2L, 1L, 3L), keys = c("a", "b", "c")),
      ok = function(r, a) {
        is.list(r) && length(r) == length(a[[2]]) && all(vapply(r, is.integer, logical(1))) &&
          sum(lengths(r)) <= length(a[[1]])
      }),
    `_gavrel_group_neighbours_cpp` = list(
      args = list(index = ex$index, n_groups = 2L,
                  members = list(start = 0:n_obs, group = rep_len(0:1, n_obs), row = seq_len(n_obs),
                                 fold = rep_len(1:4, n_obs)),
                  at_lon = c(0, 10, 20), at_lat = c(0, 5, -5),
                  queries = list(start = c(0L, 2L, 3L, 4L), group = c(0L, 1L, 1L, 0L),
                                 fold = c(1L, 0L, 2L, 3L)),
                  search = list(k = 3, max_dist = Inf, radius = 6371008.8), threads = 1L),
      ok = function(r, a) {
        identical(names(r), c("count", "row", "dist")) && is.integer(r$count) &&
          length(r$count) == length(a[[6]]$group) && sum(r$count) == length(r$row) &&
          is.integer(r$row) && is.double(r$dist) && length(r$dist) == length(r$row)
      }),
    `_gavrel_blend_share_cpp` = list(
      args = list(n_a = c(16, 0, 3), n_b = c(1, 4, 0), blend_slope = c(-1, 1, 2),
                  blend_intercept = c(0, 0.5, -1)),
      ok = function(r, a) is.double(r) && is.null(attributes(r)) && length(r) == length(a[[1]])),
    `_gavrel_error_terms_cpp` = list(
      args = list(features = interval_features, floors = list(dist = c(10, 20), spread = c(0.1, 1)),
                  settings = list(blend_intercept = 0, blend_slope = -1)),
      ok = function(r, a) is.double(r) && identical(dim(r), c(length(a[[1]]$spread), 5L))),
    `_gavrel_interval_bounds_cpp` = list(
      args = list(features = interval_features, estimate = c(1, 2, NA),
                  model = list(floor_dist = c(10, 20), floor_spread = c(0.1, 1),
                               intercept = c(0, 1), slopes = c(0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                               lowest = c(-1, -1), highest = c(1, 1), lower = c(1, 2),
                               upper = c(2, NA)),
                  settings = list(blend_intercept = 0, blend_slope = -1), threads = 1L),
      ok = function(r, a) {
        identical(names(r), c("lower", "upper")) && is.double(r$lower) &&
          length(r$lower) == length(a[[2]]) && length(r$upper) == length(a[[2]])
      }),
    `_gavrel_raster_cells_cpp` = list(
      args = list(xs = c(0.5, 1.5, 2.5), ys = c(89.5, 90.5), mask = c(1, NA, 3, 4, 5, NaN),
                  lonlat = TRUE, threads = 1L),
      ok = function(r, a) {
        n <- sum(r$present)
        identical(names(r), c("lon", "lat", "lon_id", "lat_id", "present", "unlocated")) &&
          is.logical(r$present) && !anyNA(r$present) &&
          length(r$present) == length(a[[1]]) * length(a[[2]]) && is.double(r$lon) &&
          length(r$lon) == n && length(r$lat) == n && is.numeric(r$unlocated) &&
          (is.null(r$lon_id) && is.null(r$lat_id) ||
             length(r$lon_id) == n && length(r$lat_id) == n)
      }),
    `_gavrel_layer_buffer_cpp` = list(
      args = list(columns = list(c(1.5, 2.5), 3:4), present = c(TRUE, FALSE, TRUE),
                  n_layers = 2L, threads = 1L),
      ok = function(r, a) {
        is.double(r) && is.null(attributes(r)) && length(r) == length(a[[2]]) * a[[3]]
      }),
    `_gavrel_blocks_in_order_cpp` = list(
      args = list(parts = list(list(v = c(1.5, 2.5, 3.5, 4.5), n = 1:4), list(v = c(5.5, 6.5), n = 5:6)),
                  part_of = c(1L, 2L, 1L), place = c(2L, 1L, 1L), block = 2),
      ok = function(r, a) {
        is.list(r) && identical(names(r), c("v", "n")) && is.double(r$v) && is.integer(r$n) &&
          all(lengths(r) == length(a[[2]]) * a[[4]])
      }),
    `_gavrel_trend_fits_cpp` = list(
      args = list(x = cbind(1, c(0, 1, 2, 3, 5)), y = c(1, 2, 2, 4, 5), group_start = c(0L, 3L, 5L),
                  group_rows = c(1L, 2L, 4L, 3L, 5L), cell = c(1L, 2L, 0L, 3L, 0L),
                  fit_group = c(1L, 1L, 2L), fit_cell = c(-1L, 2L, -1L), threads = 1L),
      ok = function(r, a) {
        is.list(r) && identical(names(r), c("coefficients", "status", "term")) &&
          identical(dim(r$coefficients), c(ncol(a[[1]]), length(a[[6]]))) &&
          is.integer(r$status) && length(r$status) == length(a[[6]])
      }))
}

# A hostile value for an argument whose valid value is `valid`: any R value,
# an awkward number or vector of them, the valid value with one element
# made awkward, or an external pointer (the package's own indexes among
# them). Thread counts stay within what a test may start.
hostile_value <- function(name, valid, pointers) {
  if (name == "threads") {
    return(sample(list(1L, 2L, 0L, -1L, NA_integer_, NaN, 2.5, "2", NULL, integer(0), 1:2), 1)[[1]])
  }
  numbers <- c(NaN, NA, Inf, -Inf, 90.5, -91, 1e308, 2^31, 1e10, .Machine$integer.max, -1, 0)
  awkward <- c(as.list(numbers), list(NA_integer_, -1L, numeric(0), integer(0), logical(0)))
  switch(sample(5, 1),
         fuzz_value(),
         sample(awkward, 1)[[1]],
         sample(pointers, 1)[[1]],
         rep(sample(numbers, 1), sample(0:8, 1)),
         if (is.numeric(valid) && length(valid) > 0) {
           `[<-`(valid, sample(length(valid), 1), sample(numbers, 1))
         } else {
           sample(pointers, 1)[[1]]
         })
}

# Evaluates a call with its warnings muffled, up to a few: a huge count
# warns for every item read beyond a vector, so the call is then ended by an
# error of class "many_warnings" from the handler, as options(warn = 2) would.
with_few_warnings <- function(expr) {
  warned <- 0
  withCallingHandlers(expr, warning = function(w) {
    warned <<- warned + 1
    if (warned > 20) {
      stop(structure(class = c("many_warnings", "error", "condition"),
                     list(message = "many warnings", call = NULL)))
    }
    invokeRestart("muffleWarning")
  })
}

# A call of a routine with some of its valid arguments replaced, now and
# then one too many or too few. The outcome is a result of the routine's
# shape, a C++Error condition, the host's refusal of the argument count, or
# the end of a call that warns without end; anything else is described.
hostile_call_problem <- function(routine, valid, pointers) {
  args <- valid$args
  for (name in sample(names(args), sample(min(3, length(args)), 1))) {
    args[name] <- list(hostile_value(name, args[[name]], pointers))
  }
  extra <- sample(c(-1, 1, 0, 0, 0, 0, 0, 0), 1)
  if (extra < 0) args <- args[-length(args)]
  if (extra > 0) args <- c(args, list(0))
  outcome <- tryCatch(
    with_few_warnings(do.call(.Call, c(list(routine), unname(args), PACKAGE = "gavrel"))),
    error = identity)
  if (inherits(outcome, "error")) {
    if (inherits(outcome, c("C++Error", "many_warnings")) ||
        grepl("Incorrect number of arguments", conditionMessage(outcome), fixed = TRUE)) {
      return(NULL)
    }
    return(paste(routine, "failed with", conditionMessage(outcome)))
  }
  if (length(args) != length(valid$args) || !valid$ok(outcome, args)) {
    return(paste(routine, "returned a result of the wrong shape"))
  }
  NULL
}

test_that("every registered routine answers hostile arguments with a result or an R error", {
  routines <- fuzz_routines()
  registered <- vapply(getDLLRegisteredRoutines("gavrel")$.Call, `[[`, "", "name")
  expect_setequal(names(routines), registered)
  ex <- search_example()
  small <- call_index(c(0, 10, 20), c(0, 0, 0))
  pointers <- c(foreign_pointers(ex$index), list(ex$index, small))
  set.seed(4321)
  for (routine in names(routines)) {
    problems <- unlist(lapply(1:300, function(i) {
      hostile_call_problem(routine, routines[[routine]], pointers)
    }))
    expect_identical(problems, NULL, label = routine)
  }
  # and arguments drawn at random, for the routines the test above does not draw for
  for (i in 1:100) {
    for (routine in setdiff(names(routines), names(routines)[1:3])) {
      expect_fuzzed_call(routine, length(routines[[routine]]$args),
                         function(r, a) routines[[routine]]$ok(r, a))
    }
  }
})
