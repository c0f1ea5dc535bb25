# blend_at()'s estimates by hand: find_neighbours() (or another search of
# its arguments) for each set, then project_batch().
by_hand <- function(at, primary, secondary, k_a, k_b, power_a, power_b, intercept, slope, flat,
                    epsilon, search = find_neighbours) {
  a <- search(primary$lon, primary$lat, at$lon, at$lat, k_a)
  b <- search(secondary$lon, secondary$lat, at$lon, at$lat, k_b)
  project_batch(a$dist, primary$mag[a$index], primary$depth[a$index], a$start, a$count,
                b$dist, secondary$mag[b$index], secondary$depth[b$index], b$start, b$count,
                power_a, power_b, intercept, slope, FALSE, flat, epsilon)
}

test_that("estimates equal project_batch() on find_neighbours(), bit for bit", {
  q <- quake_sets()
  for (flat in c(FALSE, TRUE)) {
    r <- blend_at(q$at, q$primary, q$secondary, k_a = 9, k_b = 5, power_a = 2, power_b = 1.5,
                  blend_intercept = -0.5, blend_slope = 1.2, flat_secondary = flat, epsilon = 1e-6,
                  values = c("mag", "depth"))
    expect_identical(names(r), c("lon", "lat", "mag", "depth", "n_a", "n_b"))
    expected <- by_hand(q$at, q$primary, q$secondary, 9, 5, 2, 1.5, -0.5, 1.2, flat, 1e-6)
    expect_identical(estimates_of(r, c("mag", "depth")), expected)
    expect_identical(r$n_a, rep(9L, nrow(q$at)))
    expect_identical(r$n_b, rep(5L, nrow(q$at)))
  }
  # the primary set alone, with a distance limit that leaves some queries short
  r <- blend_at(q$at, q$primary, k_a = 6, max_dist_a = 2e5, values = c("mag", "depth"))
  a <- find_neighbours(q$primary$lon, q$primary$lat, q$at$lon, q$at$lat, 6, max_dist = 2e5)
  n <- nrow(q$at)
  expected <- project_batch(a$dist, q$primary$mag[a$index], q$primary$depth[a$index], a$start,
                            a$count, numeric(0), numeric(0), numeric(0), integer(n), integer(n),
                            2, 2, 0, -1, TRUE, FALSE, 1e-300)
  expect_identical(estimates_of(r, c("mag", "depth")), expected)
  expect_identical(r$n_a, a$count)
  expect_true(any(r$n_a == 0) && all(is.na(r$mag[r$n_a == 0])))
})

# Four days of hourly readings at six places, each day's rows shuffled: the
# first two places tie exactly for the query (0, 45), and each holds a
# reading of every hour, so that a query's candidates are long runs of ties
# that the rows rank.
tied_days <- function(hours, seed) {
  set.seed(seed)
  places <- data.frame(lon = c(-0.5, 0.5, -1.5, 1.2, 1.8, -1.1),
                       lat = c(45, 45, 44.2, 45.9, 44.6, 45.7))
  do.call(rbind, lapply(1:4, function(day) {
    rows <- sample(rep(seq_len(nrow(places)), hours))
    data.frame(places[rows, ], mag = rnorm(length(rows)), depth = rnorm(length(rows)), day = day)
  }))
}

test_that("readings of many hours at few places rank their ties by row, with and without by", {
  primary <- tied_days(100, 51)
  secondary <- tied_days(50, 52)
  at <- data.frame(lon = c(0, -0.5, runif(8, -2, 2)), lat = c(45, 45, runif(8, 44, 46)))
  blend <- function(primary, secondary, k, ...) {
    blend_at(at, primary, secondary, k_a = k[1], k_b = k[2], values = c("mag", "depth"),
             threads = 2, ...)
  }
  brute_force <- function(primary, secondary, k) {
    by_hand(at, primary, secondary, k[1], k[2], 2, 2, 0, -1, FALSE, 1e-300, ref_neighbours)
  }
  # k within a run of ties, past a day's rows, past all rows
  for (k in list(c(4, 2), c(150, 60), c(700, 400), c(3000, 2000))) {
    whole <- suppressMessages(blend(primary, secondary, k), classes = "gavrel_repeated_places")
    expect_identical(estimates_of(whole, c("mag", "depth")), brute_force(primary, secondary, k))
    expect_identical(whole$n_a, rep(as.integer(min(k[1], nrow(primary))), nrow(at)))
    days <- blend(primary, secondary, k, by = "day")
    for (d in 1:4) {
      expect_identical(estimates_of(days[days$day == d, ], c("mag", "depth")),
                       brute_force(primary[primary$day == d, ], secondary[secondary$day == d, ], k),
                       label = sprintf("day %d, k = (%d, %d)", d, k[1], k[2]))
    }
  }
})

test_that("estimates made while searching agree at 1 and 2 threads and check their values", {
  q <- quake_sets()
  set.seed(3)
  # enough queries for several chunks, some of them short of min_a
  at <- data.frame(lon = runif(2000, 160, 190), lat = runif(2000, -40, -8))
  estimate <- function(threads) {
    blend_at(at, q$primary, q$secondary, k_a = 7, k_b = 3, max_dist_a = 3e5, min_a = 7,
             values = c("mag", "depth"), threads = threads)
  }
  one <- estimate(1)
  expect_identical(estimate(2), one)
  expect_true(any(one$n_a == 0) && any(one$n_a == 7))
  expect_true(all(is.na(one$mag[one$n_a == 0])) && all(one$n_b[one$n_a == 0] == 0L))
  index <- .Call(`_gavrel_neighbour_index_cpp`, q$primary$lon, q$primary$lat)
  settings <- list(k_a = 3, k_b = 3, max_dist_a = Inf, max_dist_b = Inf, min_a = 1, min_b = 1,
                   power_a = 2, power_b = 2, blend_intercept = 0, blend_slope = 1,
                   primary_only = TRUE, flat_secondary = FALSE, epsilon = 1e-9,
                   radius = 6371008.8, nearest = FALSE)
  expect_error(.Call(`_gavrel_blend_searched_cpp`, index, NULL, 170, -20, NULL,
                     list(val1 = q$primary$mag[-1], val2 = q$primary$depth[-1]), NULL, settings,
                     1L),
               "the primary values need one row per observation")
})

test_that("a query on an observation returns that observation's values", {
  q <- quake_sets()
  at <- q$primary[c(3, 50, 200), c("lon", "lat")]
  r <- blend_at(at, q$primary, values = c("mag", "depth"))
  expect_equal(r$mag, q$primary$mag[c(3, 50, 200)], tolerance = 1e-12)
  expect_equal(r$depth, q$primary$depth[c(3, 50, 200)], tolerance = 1e-12)
})

test_that("queries come as data frames or matrices, observations as tables or sf points", {
  q <- quake_sets()
  expected <- blend_at(q$at, q$primary, q$secondary, values = c("mag", "depth"))
  expect_identical(blend_at(as.matrix(q$at), q$primary, q$secondary, values = c("mag", "depth")),
                   expected)
  renamed <- lapply(q, function(t) stats::setNames(t, c("x", "y", "mag", "depth")[seq_along(t)]))
  from_renamed <- blend_at(renamed$at, renamed$primary, renamed$secondary, coords = c("x", "y"),
                           values = c("mag", "depth"))
  expect_identical(names(from_renamed)[1:2], c("x", "y"))
  expect_identical(estimates_of(from_renamed), estimates_of(expected))
  skip_if_not_installed("sf")
  to_sf <- function(x, crs = 4326) sf::st_as_sf(x, coords = c("lon", "lat"), crs = crs)
  expect_identical(blend_at(q$at, to_sf(q$primary), to_sf(q$secondary),
                            values = c("mag", "depth")), expected)
})

test_that("bad input is an error naming the argument, the column and the first bad row", {
  q <- quake_sets()
  bad_lat <- q$primary
  bad_lat$lat[4] <- NA
  far_lat <- q$secondary
  far_lat$lat[2] <- 95
  text_mag <- q$primary
  text_mag$mag <- as.character(text_mag$mag)
  cases <- list(
    list(list(primary = q$primary[c("lon", "lat", "mag")]), "`primary` has no column \"depth\""),
    list(list(primary = text_mag), "`primary$mag` must be numeric, not character"),
    list(list(primary = bad_lat), "`primary$lat` has a missing or non-finite value at row 4"),
    list(list(secondary = far_lat), "`secondary$lat` must lie within [-90, 90]; row 2 is 95. Tables hold longitude/latitude in degrees: give other coordinates as an sf object with its CRS."),
    list(list(at = data.frame(lon = c(170, 5e5), lat = c(-20, 60))),
         "`at$lon` must lie within [-360, 360]; row 2 is 5e+05. Tables hold longitude/latitude in degrees"),
    list(list(at = data.frame(lon = c(170, Inf), lat = c(-20, -20))),
         "`at$lon` has a missing or non-finite value at row 2"),
    list(list(at = matrix(1:6, 2)), "`at` must be a data frame, a two-column numeric matrix"),
    list(list(primary = list(1, 2)), "`primary` must be a data frame or an sf object"),
    list(list(k_a = 0), "`k_a` must be a single whole number of at least 1"),
    list(list(k_b = 1.5), "`k_b` must be a single whole number of at least 1"),
    list(list(max_dist_b = -3), "`max_dist_b` must be a single non-negative number"),
    list(list(power_a = "2"), "`power_a` must be a single finite non-negative number"),
    list(list(flat_secondary = NA), "`flat_secondary` must be TRUE or FALSE"),
    list(list(values = c("mag", NA)), "`values` must name one or two columns"),
    list(list(threads = -1), "`threads` must be a single whole number of at least 1")
  )
  expect_argument_errors(blend_at, list(at = q$at, primary = q$primary, secondary = q$secondary,
                                        values = c("mag", "depth")), cases)
})

test_that("a batch read through rows equals project_batch() on the gathered values", {
  set.seed(5)
  n <- 300
  obs <- list(val1 = rnorm(50), val2 = c(NA, rnorm(49)))
  count_a <- sample(0:9, n, replace = TRUE)
  count_b <- sample(0:4, n, replace = TRUE)
  row_a <- sample(c(1:50, 51L, NA), sum(count_a), replace = TRUE)  # 51 and NA: no such row
  row_b <- sample(1:50, sum(count_b), replace = TRUE)
  dist_a <- rexp(length(row_a))
  dist_b <- rexp(length(row_b))
  start_a <- as.integer(cumsum(count_a) - count_a)
  start_b <- as.integer(cumsum(count_b) - count_b)
  through_rows <- function(start_a, intercept = -0.2, slope = 0.7) {
    settings <- list(power_a = 2, power_b = 1.5, blend_intercept = intercept,
                     blend_slope = slope, primary_only = FALSE, flat_secondary = FALSE,
                     epsilon = 1e-9, min_a = 1, min_b = 1)
    .Call(`_gavrel_project_row_batch_cpp`,
          list(dist = dist_a, row = row_a, val1 = obs$val1, val2 = obs$val2, start = start_a,
               count = count_a),
          list(dist = dist_b, row = row_b, val1 = obs$val1, val2 = obs$val2, start = start_b,
               count = count_b), settings, 2L)$estimates
  }
  expect_identical(do.call(cbind, through_rows(start_a)),
                   project_batch(dist_a, obs$val1[row_a], obs$val2[row_a], start_a, count_a,
                                 dist_b, obs$val1[row_b], obs$val2[row_b], start_b, count_b,
                                 2, 1.5, -0.2, 0.7, FALSE, FALSE, 1e-9))
  # several blends in one call, each as in a call of its own: the last one's
  # secondary share underflows to 0, so that it alone reads no secondary set
  intercepts <- c(-0.2, 2, -800)
  slopes <- c(0.7, -1, 0)
  expect_identical(through_rows(start_a, intercepts, slopes),
                   do.call(c, lapply(1:3, function(j) through_rows(start_a, intercepts[j], slopes[j]))))
  expect_error(through_rows(start_a, intercepts, slopes[1:2]),
               "the blends need as many slopes as intercepts, at least one", fixed = TRUE)
  start_a[n] <- length(dist_a)
  count_a[n] <- 1L
  expect_error(through_rows(start_a), "a slice of the primary set lies outside its distances")
})

test_that("a `by` result repeats the query table's columns, with their classes, per group", {
  q <- quake_sets()
  n <- nrow(q$at)
  at <- cbind(q$at, site = factor(sprintf("s%02d", seq_len(n))),
              day = as.Date("2024-05-01") + seq_len(n), label = sprintf("q%d", seq_len(n)),
              stringsAsFactors = FALSE)
  days <- rbind(cbind(q$primary, day_of = 1), cbind(q$primary, day_of = 2))
  r <- blend_at(at, days, values = c("mag", "depth"), by = "day_of", threads = 1)
  for (g in 1:2) {
    rows <- r$day_of == g
    expect_identical(lapply(r[rows, names(at)], identity), as.list(at), label = paste("group", g))
  }
})

test_that("results keep the query table's columns, and one value gives that estimate alone", {
  q <- quake_sets()
  at <- cbind(site = sprintf("s%02d", seq_len(nrow(q$at))), q$at, height = 2)
  r <- blend_at(at, q$primary, q$secondary, values = c("mag", "depth"))
  expect_identical(names(r), c("site", "lon", "lat", "height", "mag", "depth", "n_a", "n_b"))
  expect_identical(r[1:4], at, ignore_attr = "row.names")
  expect_identical(names(blend_at(unname(as.matrix(q$at)), q$primary,
                                  values = c("mag", "depth")))[1:2], c("lon", "lat"))
  # one value alone has the bits it has beside the other
  pair <- blend_at(q$at, q$primary, q$secondary, values = c("mag", "depth"))
  alone <- blend_at(q$at, q$primary, q$secondary, values = "depth")
  expect_identical(names(alone), c("lon", "lat", "depth", "n_a", "n_b"))
  expect_identical(alone, pair[-3])
  cases <- list(
    list(list(values = character(0)), "`values` must name one or two columns"),
    list(list(values = c("mag", "mag")), "`values` names \"mag\" twice: name it once"),
    list(list(values = c("n_b", "depth")), "`values` names \"n_b\", a name the result gives a count"),
    list(list(values = c("mag", "n_a_mag")), "`values` names \"n_a_mag\", a name the result"),
    list(list(values = c("mag", "lat")), "`values` names \"lat\", a coordinate column of `at`"),
    list(list(at = cbind(q$at, n_a = 1)), "`at` has a column \"n_a\", a name the result gives"),
    list(list(nmax = 8), "`nmax` is not an argument here: use `k_a` (and `k_b` for the secondary set)"),
    list(list(idp = 2), "`idp` is not an argument here: use `power_a` (and `power_b`)"),
    list(list(maxdist = 1e5), "`maxdist` is not an argument here: use `max_dist_a` (and `max_dist_b`)"),
    list(list(newdata = q$at), "`newdata` is not an argument here: use `at`"),
    # a misspelt setting names the one meant: case, a letter or two, or two near ones
    list(list(radious = 1), "`radious` is not an argument here: did you mean `radius`?"),
    list(list(k_A = 8), "`k_A` is not an argument here: did you mean `k_a`?"),
    list(list(byy = "day"), "`byy` is not an argument here: did you mean `by`?"),
    list(list(value = "mag"), "`value` is not an argument here: did you mean `values`?"),
    list(list(k_c = 8), "`k_c` is not an argument here: did you mean `k_a` or `k_b`?"),
    list(list(weights = 1), "`weights` is not an argument here.")
  )
  expect_argument_errors(blend_at, list(at = q$at, primary = q$primary, secondary = q$secondary,
                                        values = c("mag", "depth")), cases)
  # a question ends the message; a hint that is not one ends in a full stop
  message_of <- function(...) {
    conditionMessage(tryCatch(blend_at(q$at, q$primary, values = "mag", ...), error = identity))
  }
  expect_identical(message_of(k_A = 8), "`k_A` is not an argument here: did you mean `k_a`?")
  expect_identical(message_of(idp = 2), "`idp` is not an argument here: use `power_a` (and `power_b`).")
  # settings are taken by name only: a count after the sets is not `k_a`,
  # and the usage has no argument that only raises an error
  expect_error(blend_at(q$at, q$primary, q$secondary, 8, values = c("mag", "depth")),
               "Every argument must be named after the ones this function takes in order.",
               fixed = TRUE, class = "gavrel_argument_error")
  for (f in list(blend_at, cv_blend)) {
    expect_false(any(c("k", "power", "max_dist") %in% names(formals(f))))
  }
  expect_identical(names(formals(blend_at))[1:4], c("at", "primary", "secondary", "..."))
  expect_identical(names(formals(cv_blend))[1:3], c("primary", "secondary", "..."))
  # no default names: the error lists the columns that could serve
  expect_error(blend_at(q$at, cbind(q$primary, hour = 1), by = "hour"),
               "`values` is missing: name one or two value columns of `primary` (its numeric columns: \"mag\", \"depth\")",
               fixed = TRUE, class = "gavrel_argument_error")
})

test_that("a query table's own row names are kept; a long table of groups numbers its rows", {
  q <- quake_sets()
  some <- q$at[c(5, 2, 9), ]
  expect_identical(row.names(blend_at(some, q$primary, values = "mag")), c("5", "2", "9"))
  twice <- rbind(cbind(q$primary, day = 1), cbind(q$primary, day = 2))
  expect_identical(row.names(blend_at(some, twice, values = "mag", by = "day")), as.character(1:6))
  skip_if_not_installed("sf")
  sites <- sf::st_as_sf(cbind(q$at, site = seq_len(nrow(q$at))), coords = c("lon", "lat"),
                        crs = 4326)
  expect_identical(row.names(blend_at(sites[c(5, 2, 9), ], q$primary, values = "mag")),
                   c("5", "2", "9"))
})

test_that("a data.table `at` or `primary` comes back as a data.table", {
  skip_if_not_installed("data.table")
  q <- quake_sets()
  at <- cbind(q$at, site = seq_len(nrow(q$at)))
  plain <- blend_at(at, q$primary, q$secondary, values = c("mag", "depth"), k_a = 6, k_b = 3)
  r <- blend_at(data.table::as.data.table(at), q$primary, q$secondary,
                values = c("mag", "depth"), k_a = 6, k_b = 3)
  expect_true(data.table::is.data.table(r))
  expect_identical(as.data.frame(r), plain)
  # a data.table of its own, that takes new columns by reference
  expect_silent(data.table::set(r, j = "twice", value = 2 * r$mag))
  expect_identical(r$twice, 2 * plain$mag)
  sets <- cv_sets()
  cv <- cv_blend(sets$primary, sets$secondary, values = c("mag", "depth"), k_a = 6, k_b = 3)
  cv_table <- cv_blend(data.table::as.data.table(sets$primary), sets$secondary,
                       values = c("mag", "depth"), k_a = 6, k_b = 3)
  expect_identical(class(cv_table), c("gavrel_cv", "data.table", "data.frame"))
  expect_identical(as.list(cv_table), as.list(cv))
  expect_identical(summary(cv_table), summary(cv))
  screened <- screen_secondary(sets$primary, data.table::as.data.table(sets$secondary),
                               values = "mag", k_a = 6, k_b = 3)
  tuned <- tune_blend(sets$primary, sets$secondary, data.table::data.table(power_a = 1:2),
                      values = "mag", k_a = 6, k_b = 3)
  # each a data.table of its own, to which `:=`, as a user's code calls it,
  # adds a column in place without a warning
  for (x in list(cv_table, screened, tuned)) {
    user <- list2env(list(x = x), parent = globalenv())
    expect_silent(evalq(x[, twice := 2], user))
    expect_identical(user$x$twice, rep(2, nrow(x)))
  }
})
