# The compiled search routines take no argument on trust: whatever R code
# hands them, they answer with a result or an R error, never a crash.

coordinate_message <- function(whose) {
  sprintf("the %s coordinates must be finite, with latitudes within [-90, 90]", whose)
}

test_that("coordinates that are not finite or lie beyond a pole are refused", {
  ex <- search_example()
  bad <- list(c(NaN, 0), c(NA, 0), c(Inf, 0), c(-Inf, 0), c(0, NaN), c(0, NA), c(0, Inf),
              c(0, -Inf), c(0, 90.5), c(0, -91), c(0, 1e308))
  for (point in bad) {
    label <- paste(point, collapse = ", ")
    expect_error(call_index(c(ex$obs$lon, point[1]), c(ex$obs$lat, point[2])),
                 coordinate_message("observation"), fixed = TRUE, class = "C++Error",
                 label = label)
    at_lon <- c(0, point[1])
    at_lat <- c(0, point[2])
    for (max_dist in c(Inf, 1e6)) {
      expect_error(call_with(call_nearest, ex$nearest, at_lon = at_lon, at_lat = at_lat,
                             max_dist = max_dist),
                   coordinate_message("query"), fixed = TRUE, class = "C++Error", label = label)
    }
    expect_error(call_with(call_searched, ex$searched, at_lon = at_lon, at_lat = at_lat,
                           at_grid = NULL),
                 coordinate_message("query"), fixed = TRUE, class = "C++Error", label = label)
  }
  # the poles themselves are points like any other
  poles <- call_with(call_nearest, ex$nearest, at_lon = c(0, 0), at_lat = c(90, -90))
  expect_identical(lengths(poles), c(count = 2L, index = 6L, dist = 6L))
})

test_that("an index must be one the package built and still holds", {
  ex <- search_example()
  pointers <- c(foreign_pointers(ex$index), list(null = NULL, number = 1))
  for (name in names(pointers)) {
    message <- if (name == "restored") "the neighbour index is no longer valid" else
      "the neighbour index must be one that this package built"
    p <- pointers[[name]]
    expect_error(call_with(call_nearest, ex$nearest, index = p), message, fixed = TRUE,
                 class = "C++Error", label = name)
    expect_error(call_with(call_searched, ex$searched, index_a = p), message, fixed = TRUE,
                 class = "C++Error", label = name)
    expect_error(call_with(call_searched, ex$searched, index_b = p), message, fixed = TRUE,
                 class = "C++Error", label = name)
  }
})

test_that("a number of neighbours that is NaN or negative is refused", {
  ex <- search_example()
  for (k in list(NaN, NA, -1, -Inf)) {
    expect_error(call_with(call_nearest, ex$nearest, k = k),
                 "the number of neighbours must be at least 0", fixed = TRUE, class = "C++Error")
    expect_error(searched_with(ex, k_a = k),
                 "the number of neighbours must be at least 0", fixed = TRUE, class = "C++Error")
    expect_error(searched_with(ex, k_b = k),
                 "the number of neighbours must be at least 0", fixed = TRUE, class = "C++Error")
  }
})

test_that("a search that comes back short writes every count and element it returns", {
  ex <- search_example()
  none <- list(count = c(0L, 0L), index = integer(0), dist = numeric(0))
  # a NaN radius makes every distance NaN, which no limit keeps
  for (max_dist in c(Inf, 1e300)) {
    expect_identical(call_with(call_nearest, ex$nearest, max_dist = max_dist, radius = NaN), none,
                     label = paste("max_dist", max_dist))
  }
  # nor does a limit of -Inf, which is no absence of a limit
  expect_identical(call_with(call_nearest, ex$nearest, max_dist = -Inf), none)
  # an infinite radius: the station under the first query is at 0 * Inf, NaN,
  # and is nearest, so that query keeps none; the second keeps three at Inf
  r <- call_with(call_nearest, ex$nearest, radius = Inf)
  expect_identical(r$count, c(0L, 3L))
  expect_identical(r$dist, rep(Inf, 3))
  expect_true(all(r$index %in% seq_along(ex$obs$lon)))
})

test_that("too many neighbours is one condition, raised before an unlimited search", {
  index <- call_index(seq(-180, 180, length.out = 8000), rep(0, 8000))
  expect_error(call_nearest(index, rep(0, 3e5), rep(0, 3e5), NULL, 8000, Inf, 6371, 1L),
               "more than 2147483647 neighbours in all", fixed = TRUE,
               class = "gavrel::TooManyNeighbours")
})

test_that("a settings list that is no named list, or lacks an entry, is refused by name", {
  ex <- search_example()
  cases <- list(
    list(settings = NULL, message = "the settings must be a named list"),
    list(settings = unname(search_settings), message = "the settings must be a named list"),
    list(settings = search_settings[names(search_settings) != "epsilon"],
         message = "the settings lack `epsilon`"),
    list(settings = search_settings[names(search_settings) != "min_b"],
         message = "the settings lack `min_b`"),
    list(settings = search_settings[names(search_settings) != "radius"],
         message = "the settings lack `radius`"))
  for (case in cases) {
    expect_error(call_with(call_searched, ex$searched, settings = case$settings), case$message,
                 fixed = TRUE, class = "C++Error")
  }
  # an entry of the wrong kind fails as that argument would
  expect_error(searched_with(ex, power_a = c(1, 2)), "Expecting a single value: [extent=2].",
               fixed = TRUE, class = "Rcpp::not_compatible")
})

test_that("the grouped routine refuses members that do not describe its union", {
  ex <- search_example()
  call_grouped <- function(...) {
    .Call("_gavrel_blend_groups_cpp", ..., PACKAGE = "gavrel")
  }
  members <- ex$grouped$members_a
  with_members <- function(...) {
    m <- members
    m[names(list(...))] <- list(...)
    call_with(call_grouped, ex$grouped, members_a = m)
  }
  n <- length(members$row)
  cases <- list(
    list(list(start = members$start[-1]), "must have a start per station of the index"),
    list(list(start = c(1L, members$start[-1])), "must start at 0 and end at the rows"),
    list(list(start = replace(members$start, 3, 0L)), "must not start a station before"),
    list(list(group = replace(members$group, 2, 0L)), "must name each group of a station once"),
    list(list(group = replace(members$group, 1, 2L)), "must name each group of a station once"),
    list(list(group = replace(members$group, 1, -1L)), "must name each group of a station once"),
    list(list(row = replace(members$row, n, 0L)), "must have rows within the entries"),
    list(list(row = replace(members$row, n, n + 1L)),
         "must have rows within the entries"),
    list(list(row = replace(members$row, n, NA_integer_)), "must have rows within the entries"),
    list(list(val2 = members$val2[-1]), "must have two values per entry"))
  for (case in cases) {
    expect_error(do.call(with_members, case[[1]]), paste("the primary members", case[[2]]),
                 fixed = TRUE, class = "C++Error")
  }
  expect_error(call_with(call_grouped, ex$grouped, members_b = members[-2]),
               "the secondary members lack `group`", fixed = TRUE, class = "C++Error")
  expect_error(call_with(call_grouped, ex$grouped, n_groups = 1L),
               "each group of a station once", fixed = TRUE, class = "C++Error")
})

test_that("the row batch and the search-and-estimate routine share one counts rule", {
  ex <- search_example()
  at <- list(at_lon = c(ex$obs$lon[c(5, 9)], 100, 0), at_lat = c(ex$obs$lat[c(5, 9)], -45, 0))
  call_rows <- function(...) .Call("_gavrel_project_row_batch_cpp", ..., PACKAGE = "gavrel")
  for (case in list(c(min_a = 1, min_b = 1, max_dist = Inf), c(min_a = 3, min_b = 2, max_dist = 900),
                    c(min_a = 2, min_b = 2, max_dist = 1200), c(min_a = 0, min_b = 0, max_dist = 600))) {
    s <- search_settings
    s[c("min_a", "min_b", "max_dist_a", "max_dist_b")] <- as.list(case[c(1, 2, 3, 3)])
    near <- lapply(c(a = s$k_a, b = s$k_b), function(k) {
      found <- call_nearest(ex$index, at$at_lon, at$at_lat, NULL, k, case[["max_dist"]], s$radius, 1L)
      c(found, list(start = as.integer(cumsum(found$count) - found$count)))
    })
    searched <- call_with(call_searched, ex$searched, at_lon = at$at_lon, at_lat = at$at_lat,
                          at_grid = list(at$at_lon, at$at_lat, 1:4, 1:4), settings = s)
    set <- function(near, val1, val2) {
      list(dist = near$dist, row = near$index, val1 = val1, val2 = val2, start = near$start,
           count = near$count)
    }
    rows <- call_rows(set(near$a, ex$obs$lon, ex$obs$lat), set(near$b, ex$obs$lat, ex$obs$lon),
                      s, 1L)
    expect_identical(rows, searched, label = paste(names(case), case, collapse = " "))
    expect_true(all(rows$count_b[rows$count_a == 0] == 0L))
    # the same search can tell each set's nearest distance, and nothing else changes
    s$nearest <- TRUE
    with_nearest <- call_with(call_searched, ex$searched, at_lon = at$at_lon, at_lat = at$at_lat,
                              at_grid = list(at$at_lon, at$at_lat, 1:4, 1:4), settings = s)
    expect_identical(with_nearest[1:3], searched)
    first <- function(near) ifelse(near$count > 0, near$dist[near$start + 1], NA_real_)
    expect_identical(with_nearest$nearest_a, first(near$a))
    expect_identical(with_nearest$nearest_b, ifelse(searched$count_a > 0, first(near$b), NA_real_))
  }
})
