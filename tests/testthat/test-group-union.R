# `by` searches once over the union of the groups' stations: every group's
# estimates and counts must be those of a call on that group alone.

# Hours of a network whose stations come and go, built to reach every path
# of the union: rows repeated at one place within an hour, stations placed
# symmetrically about the query (0, 45) so that distances tie exactly
# between stations, and hours with few stations, or only far ones, whose
# picks run past the union's first list.
hourly_union <- function() {
  set.seed(3201)
  places <- data.frame(lon = c(runif(36, -2, 2), -0.5, 0.5, -1, 1),
                       lat = c(runif(36, 44, 46), 45, 45, 45, 45))
  reading <- function(rows, hour) {
    data.frame(places[rows, ], t = rnorm(length(rows)), rh = rnorm(length(rows)), hour = hour)
  }
  symmetric <- 37:40
  far <- which(abs(places$lon) > 1.6)
  primary <- rbind(
    reading(sample(40), 1),
    reading(c(sample(36, 25), 5, 5, 40, 37), 2),             # a place twice, ties in own order
    reading(c(rev(symmetric), sample(36, 20)), 3),
    reading(c(3, 17, 30), 4),                                 # fewer stations than k
    reading(far, 5))                                          # missing the nearest stations
  secondary <- rbind(
    reading(sample(40, 30), 1),
    reading(c(symmetric, sample(36, 15), 12, 12), 2),
    reading(c(8, 9), 3),
    reading(rev(far), 5))                                     # hour 4 has no secondary rows
  at <- rbind(data.frame(lon = 0, lat = 45), places[c(5, 38), ],
              data.frame(lon = runif(30, -2.5, 2.5), lat = runif(30, 43.5, 46.5)))
  list(primary = primary, secondary = secondary, at = at)
}

# Each hour's rows of a `by` result against blend_at() on that hour alone
# (which may find no neighbour within a distance limit, and say so).
expect_hours_alone <- function(net, ..., threads) {
  quietly <- function(x) suppressMessages(suppressWarnings(x, classes = "gavrel_no_neighbours"))
  together <- quietly(blend_at(net$at, net$primary, net$secondary, values = c("t", "rh"),
                               by = "hour", threads = threads, ...))
  for (h in unique(net$primary$hour)) {
    secondary <- net$secondary[net$secondary$hour == h, ]
    alone <- quietly(blend_at(net$at, net$primary[net$primary$hour == h, ],
                              if (NROW(secondary)) secondary, values = c("t", "rh"), threads = 1,
                              ...))
    expect_identical(as.list(together[together$hour == h, names(alone)]), as.list(alone),
                     label = sprintf("hour %d of `by` (%s)", h, deparse(list(...))))
  }
  invisible(together)
}

test_that("every group of a `by` call gets the bits and counts of a call on it alone", {
  net <- hourly_union()
  cases <- list(
    list(k_a = 4, k_b = 3),
    list(k_a = 12, k_b = 25),                                 # k beyond some hours' stations
    list(k_a = 6, k_b = 4, max_dist_a = 90e3, max_dist_b = 60e3),
    list(k_a = 6, k_b = 5, min_a = 3, min_b = 4, max_dist_a = 120e3, max_dist_b = 80e3),
    list(k_a = 5, k_b = 4, power_a = 1.5, power_b = 3, flat_secondary = TRUE, blend_slope = 0.5),
    list(k_a = Inf, k_b = Inf, max_dist_a = 90e3, max_dist_b = 60e3))   # every station within
  for (case in cases) {
    for (threads in 1:2) do.call(expect_hours_alone, c(list(net), case, threads = threads))
  }
  # the paths the cases are meant to reach are reached
  r <- expect_hours_alone(net, k_a = 12, k_b = 25, threads = 1)
  expect_true(all(r$n_a[r$hour == 4] == 3) && all(r$n_b[r$hour == 4] == 0))
  expect_true(all(r$n_a[r$hour == 5] == 12))
})

test_that("groups with stations of their own, or all with every station, get their own bits", {
  set.seed(77)
  own <- do.call(rbind, lapply(1:20, function(h) {
    data.frame(lon = runif(30, -2, 2), lat = runif(30, 44, 46), t = rnorm(30), rh = rnorm(30),
               hour = h)
  }))
  places <- data.frame(lon = runif(40, -2, 2), lat = runif(40, 44, 46))
  complete <- do.call(rbind, lapply(1:6, function(h) {
    data.frame(places[sample(40), ], t = rnorm(40), rh = rnorm(40), hour = h)
  }))
  at <- data.frame(lon = runif(25, -2.5, 2.5), lat = runif(25, 43.5, 46.5))
  # queries on a grid share terms of their distances, each group its own
  grid <- expand.grid(lon = seq(-2.4, 2.4, by = 0.6), lat = seq(43.6, 46.4, by = 0.4))
  for (net in list(list(primary = own, secondary = complete[complete$hour <= 6, ], at = at),
                   list(primary = own, secondary = own[own$hour %% 2 == 0, ], at = grid),
                   list(primary = complete, secondary = own[own$hour <= 6, ], at = at))) {
    for (threads in 1:2) expect_hours_alone(net, k_a = 5, k_b = 3, threads = threads)
  }
  # groups that share few stations are searched apart, the others over their union
  prepare <- function(table) {
    set <- list(lon = table$lon, lat = table$lat, val1 = table$t, val2 = table$rh,
                group = table$hour)
    prepared_groups(observation_groups(set, NULL, "hour"), workers = 1)$unions[[1]]
  }
  expect_length(prepare(own)$apart, 20)
  expect_null(prepare(complete)$apart)
})

test_that("a group with a small share of the union's stations is searched on its own", {
  # complete hours, and one of a few of their stations (an outage), with a
  # secondary set complete in every hour, or as sparse in another hour
  set.seed(79)
  places <- data.frame(lon = runif(40, -2, 2), lat = runif(40, 44, 46))
  hours <- function(n) {
    do.call(rbind, lapply(1:6, function(h) {
      data.frame(places, t = rnorm(40), rh = rnorm(40), hour = h)[if (h == n) c(7, 30) else 1:40, ]
    }))
  }
  at <- data.frame(lon = runif(25, -2.5, 2.5), lat = runif(25, 43.5, 46.5))
  for (net in list(list(primary = hours(3), secondary = hours(0), at = at),
                   list(primary = hours(3), secondary = hours(5), at = at),
                   list(primary = hours(6), secondary = NULL, at = at))) {
    for (threads in 1:2) expect_hours_alone(net, k_a = 5, k_b = 3, threads = threads)
  }
  prepare <- function(table) {
    set <- list(lon = table$lon, lat = table$lat, val1 = table$t, val2 = table$rh,
                group = table$hour)
    prepared_groups(observation_groups(set, NULL, "hour"), workers = 1)$unions[[1]]
  }
  split <- prepare(hours(3))
  expect_identical(split$groups, list(c(1:2, 4:6), 3L))
  expect_true(isTRUE(split$mixed[[1]]$complete))
  expect_length(split$mixed[[2]]$apart, 1)
})

test_that("groups at every station of their union in its order share one search, bit for bit", {
  # two places tie in distance from the query (0, 45), one of them twice
  # in each hour, so that k = 1 and 2 take the hours' first rows there
  set.seed(78)
  places <- data.frame(lon = c(-0.5, 0.5, runif(20, -2, 2), 0.5),
                       lat = c(45, 45, runif(20, 44, 46), 45))
  hours <- function(order = function(h) seq_len(nrow(places)), shift = 0) {
    do.call(rbind, lapply(1:5, function(h) {
      rows <- order(h)
      data.frame(places[rows, ], t = rnorm(length(rows)) + shift, rh = rnorm(length(rows)),
                 hour = h)
    }))
  }
  at <- rbind(data.frame(lon = 0, lat = 45),
              data.frame(lon = runif(20, -2.5, 2.5), lat = runif(20, 43.5, 46.5)))
  complete <- hours()
  with_na <- complete
  with_na$rh[c(3, 30)] <- NA                             # read as NA where it is a neighbour
  shuffled <- hours(function(h) if (h == 3) c(2, 1, 23, 3:22) else seq_len(nrow(places)))
  one_short <- hours(function(h) if (h == 4) 1:22 else seq_len(nrow(places)))
  # places that differ from the first hour's in their bits alone: a zero's
  # sign, or a latitude's last bit
  signed_zero <- complete
  signed_zero$lon[signed_zero$lon == places$lon[3]] <- 0
  signed_zero$lon[2 * nrow(places) + 3] <- -0
  nudged <- complete
  nudged$lat[nrow(places) + 5] <- nudged$lat[nrow(places) + 5] * (1 + .Machine$double.eps)
  cases <- list(
    list(net = list(primary = complete, secondary = hours(shift = 1), at = at), complete = TRUE),
    list(net = list(primary = complete, secondary = NULL, at = at), complete = TRUE),
    list(net = list(primary = shuffled, secondary = complete, at = at), complete = FALSE),
    list(net = list(primary = complete, secondary = one_short, at = at), complete = FALSE),
    list(net = list(primary = with_na, secondary = with_na, at = at), complete = TRUE,
         na_rm = FALSE),
    list(net = list(primary = complete, secondary = signed_zero, at = at), complete = FALSE),
    list(net = list(primary = nudged, secondary = complete, at = at), complete = FALSE))
  for (case in cases) {
    for (k in 1:2) {
      for (threads in 1:2) {
        expect_hours_alone(case$net, k_a = k, k_b = 3, na_rm = isTRUE(case$na_rm),
                           threads = threads)
        expect_hours_alone(case$net, k_a = k + 3, k_b = k, flat_secondary = TRUE,
                           na_rm = isTRUE(case$na_rm), threads = threads)
      }
    }
    # the one search of the union is taken where every hour ranks its stations as it does
    set <- function(table) {
      if (!is.null(table)) {
        list(lon = table$lon, lat = table$lat, val1 = table$t, val2 = table$rh,
             group = table$hour)
      }
    }
    union <- prepared_groups(observation_groups(set(case$net$primary), set(case$net$secondary),
                                                "hour"), workers = 1)$unions[[1]]
    expect_identical(isTRUE(union$complete), case$complete)
  }
})

test_that("groups whose rows lie anywhere in their tables keep each group's own row order", {
  # the hours' rows interleaved, with a value missing in some rows of
  # every hour: each value is estimated from its own rows
  net <- hourly_union()
  net$primary$rh[!duplicated(net$primary$hour)] <- NA
  net$secondary$rh[c(2, 9, 31)] <- NA
  set.seed(3202)
  net$primary <- net$primary[sample(nrow(net$primary)), ]
  net$secondary <- net$secondary[sample(nrow(net$secondary)), ]
  for (threads in 1:2) {
    expect_hours_alone(net, k_a = 4, k_b = 3, threads = threads)
    expect_hours_alone(net, k_a = 12, k_b = 25, na_rm = FALSE, threads = threads)
  }
})

test_that("ties between stations of different groups fall as each group alone ranks them", {
  # four stations at one distance from the query, each hour's rows in its
  # own order: k = 1 takes each hour's first of them
  at <- data.frame(lon = 0, lat = 45)
  ring <- data.frame(lon = c(-0.5, 0.5, 0, 0), lat = c(45, 45, 45.2, 44.8))
  ring$lat[3:4] <- 45  # the symmetric pair along the parallel, twice: rows at one place
  ring$lon[3:4] <- c(0.5, -0.5)
  hours <- do.call(rbind, lapply(1:4, function(h) {
    order <- list(1:4, 4:1, c(2, 3, 1, 4), c(3, 1, 4, 2))[[h]]
    data.frame(ring[order, ], t = order + 10 * h, rh = -order, hour = h)
  }))
  for (k in 1:3) {
    r <- blend_at(at, hours, k_a = k, values = c("t", "rh"), by = "hour", threads = 1)
    for (h in 1:4) {
      alone <- blend_at(at, hours[hours$hour == h, ], k_a = k, values = c("t", "rh"), threads = 1)
      expect_identical(as.list(r[r$hour == h, names(alone)]), as.list(alone))
    }
  }
  r <- blend_at(at, hours, k_a = 1, values = c("t", "rh"), by = "hour", threads = 1)
  expect_identical(r$t, c(11, 24, 32, 43))
})

test_that("secondary groups of numbers, times and dates are found as match() finds them", {
  # groups between, before and beyond the primary's, rows out of order, 0
  # against -0, integers against doubles, and instants in other zones
  utc <- as.POSIXct("2026-03-29", tz = "UTC") + 3600 * c(0, 1, 2, 5)
  cases <- list(
    list(keys = c(-2, 0, 1.5, 3), b = c(3, -0, 2, 1.5, 1.5, -3, 4, 0, -2)),
    list(keys = c(1, 2, 4), b = c(4L, 4L, 3L, 1L, 2L, 0L, 5L)),
    list(keys = utc, b = as.POSIXct(format(utc[c(4, 2, 2, 1)] + c(0, 0, 1, 0),
                                           tz = "Europe/Paris"), tz = "Europe/Paris")),
    list(keys = as.Date("2026-01-01") + c(0, 2), b = as.Date("2026-01-01") + c(2, 1, 0, 2)),
    list(keys = c("a", "c"), b = c("c", "b", "a")))
  for (case in cases) {
    values <- group_values(case$keys, case$b, "hour")
    found <- suppressMessages(suppressWarnings(secondary_groups(case$keys, case$b, "hour"),
                                               classes = "gavrel_secondary_unmatched"))
    expect_identical(found, match(values$b, values$a), label = deparse(case$b))
  }
})

test_that("the union keeps a group's rows at one place apart, and -0 apart from 0", {
  union <- station_union(list(list(lon = c(1, 1, 0), lat = c(2, 2, 3), val1 = 1:3, val2 = 4:6),
                              list(lon = c(-0, 1), lat = c(3, 2), val1 = 7:8, val2 = 9:10)))
  expect_identical(union$lon, c(1, 1, 0, -0))
  # station 1 is both groups' (rows 1 and 5), 2 and 3 the first's, 4 the second's
  expect_identical(union[c("start", "group", "row")],
                   list(start = c(0L, 2L, 3L, 4L, 5L), group = c(0L, 1L, 0L, 0L, 1L),
                        row = c(1L, 5L, 2L, 3L, 4L)))
  expect_identical(union$val1, c(1, 8, 2, 3, 7))
})

test_that("a `by` job under a future plan of 2 workers gives the in-process result", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  net <- hourly_union()
  call <- function() {
    suppressMessages(blend_at(net$at, net$primary, net$secondary, k_a = 6, k_b = 4,
                              values = c("t", "rh"), by = "hour", threads = 1))
  }
  expected <- call()
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(call(), expected)
  # a worker's run of one group at every station, or at one, is one set
  # whose values have a row per group and a column per station
  set.seed(79)
  places <- data.frame(lon = runif(12, -2, 2), lat = runif(12, 44, 46))
  hours <- function(places, n_hours, shift = 0) {
    do.call(rbind, lapply(seq_len(n_hours), function(h) {
      data.frame(places, t = rnorm(nrow(places)) + shift, rh = rnorm(nrow(places)), hour = h)
    }))
  }
  nets <- list(list(primary = hours(places, 2), secondary = hours(places[1:7, ], 2, 1)),
               list(primary = hours(places[4, ], 3), secondary = hours(places[1, ], 3)))
  for (complete in nets) {
    expect_hours_alone(c(complete, list(at = net$at)), k_a = 3, k_b = 2, threads = 1)
  }
  # each worker is sent its own groups' rows alone
  prepared <- prepared_groups(observation_groups(
    list(lon = net$primary$lon, lat = net$primary$lat, val1 = net$primary$t,
         val2 = net$primary$rh, group = net$primary$hour), NULL, "hour"), workers = 2)
  expect_identical(vapply(prepared$unions, function(u) u$a$groups, integer(1)), c(3L, 2L))
  expect_identical(sum(vapply(prepared$unions, function(u) length(u$a$val1), integer(1))),
                   nrow(net$primary))
})
