# The grouped search, every group at once, against a search of each group
# alone: k + 1 of its usable rows, its own row then dropped, as
# cross-validation does; and the secondary rows of the group, none dropped.

# Each row's list (rows of the stacked set, distances), from packed neighbours.
lists_of <- function(near) {
  lapply(seq_along(near$count), function(i) {
    at <- near$start[i] + seq_len(near$count[i])
    list(index = near$index[at], dist = near$dist[at])
  })
}

one_group_at_a_time <- function(a, usable, b, k_a, max_dist_a, k_b, max_dist_b) {
  near_a <- vector("list", length(a$lon))
  near_b <- vector("list", length(a$lon))
  for (g in unique(a$group_index)) {
    rows <- which(a$group_index == g)
    if (!is.null(a$fold)) {
      # each fold's rows from a search of the group's usable rows outside it
      for (f in unique(a$fold[rows])) {
        out <- rows[a$fold[rows] == f]
        pool <- rows[usable[rows] & a$fold[rows] != f]
        found <- lists_of(find_neighbours(a$lon[pool], a$lat[pool], a$lon[out], a$lat[out],
                                          k = k_a, max_dist = max_dist_a, threads = 1))
        for (i in seq_along(out)) {
          near_a[[out[i]]] <- list(index = pool[found[[i]]$index], dist = found[[i]]$dist)
        }
      }
    } else {
      pool <- rows[usable[rows]]
      found <- lists_of(find_neighbours(a$lon[pool], a$lat[pool], a$lon[rows], a$lat[rows],
                                        k = k_a + 1, max_dist = max_dist_a, threads = 1))
      for (i in seq_along(rows)) {
        index <- pool[found[[i]]$index]
        kept <- which(index != rows[i])[seq_len(min(k_a, sum(index != rows[i])))]
        near_a[[rows[i]]] <- list(index = index[kept], dist = found[[i]]$dist[kept])
      }
    }
    if (is.null(b)) next
    rows_b <- which(b$group_index == g)
    found_b <- if (length(rows_b)) {
      lists_of(find_neighbours(b$lon[rows_b], b$lat[rows_b], a$lon[rows], a$lat[rows], k = k_b,
                               max_dist = max_dist_b, threads = 1))
    }
    for (i in seq_along(rows)) {
      near_b[[rows[i]]] <- if (length(rows_b)) {
        list(index = rows_b[found_b[[i]]$index], dist = found_b[[i]]$dist)
      } else {
        list(index = integer(0), dist = numeric(0))
      }
    }
  }
  list(a = near_a, b = if (!is.null(b)) near_b)
}

# Stacked rows of `groups` groups at `places`, each row at places[[g]][r].
stacked_set <- function(lon, lat, place_of, group_of) {
  list(lon = lon[place_of], lat = lat[place_of], val1 = seq_along(place_of) / 10,
       val2 = -seq_along(place_of), group_index = group_of)
}

test_that("the grouped search ranks each group's neighbours as a search of it alone would", {
  set.seed(7)
  lon <- runif(40, 5, 10)
  lat <- runif(40, 45, 50)
  grid <- expand.grid(place = 1:40, group = 1:6)
  full <- stacked_set(lon, lat, grid$place, grid$group)
  # every group at one of three places, each place several times in a group
  copies <- stacked_set(lon, lat, rep(c(1, 1, 2, 3, 1, 2), 5), rep(1:5, each = 6))
  # each group lacks some of the stations
  patchy_rows <- which(runif(240) > 0.4)
  patchy <- lapply(full, `[`, patchy_rows)
  # groups of one and two rows beside larger ones
  small <- stacked_set(lon, lat, c(1, 2, 3, 4:20, 5, 7, 9:30), c(1, 2, 2, rep(3, 17), 4, 4,
                                                                   rep(5, 22)))
  # more than 16 groups, each with places of its own: searched apart
  own <- stacked_set(c(lon, lon + 0.01), c(lat, lat), 1:80, rep(1:20, each = 4))
  cases <- list(
    list(name = "complete groups", a = full, b = patchy, k_a = 5, k_b = 3),
    list(name = "copies of one place", a = copies, b = copies, k_a = 2, k_b = 4),
    list(name = "stations in some groups only", a = patchy, b = full, k_a = 4, k_b = 4),
    list(name = "groups of one or two rows", a = small, b = NULL, k_a = 3),
    list(name = "k beyond a group's rows", a = patchy, b = copies, k_a = 60, k_b = 50),
    list(name = "rows without a reading", a = full, b = NULL, k_a = 4,
         usable = rep(c(TRUE, FALSE, TRUE), 80)),
    list(name = "within a distance", a = patchy, b = full, k_a = 8, k_b = 6,
         max_dist_a = 1.2e5, max_dist_b = 9e4),
    list(name = "groups searched apart", a = own, b = own, k_a = 2, k_b = 2),
    # folds of each group left out whole: the same fold ids in every group,
    # a fold of all of a group, copies of a place in and out of a fold
    list(name = "folds", a = c(patchy, list(fold = rep_len(c(1, 2, 2, 3), length(patchy$lon)))),
         b = full, k_a = 4, k_b = 3, usable = runif(length(patchy$lon)) > 0.2),
    list(name = "folds within a distance",
         a = c(full, list(fold = ifelse(full$group_index == 2, "x", letters[grid$place %% 3 + 1]))),
         b = patchy, k_a = 6, k_b = 2, max_dist_a = 1.5e5),
    list(name = "folds at copies of one place", a = c(copies, list(fold = rep_len(1:2, 30))),
         b = NULL, k_a = 3),
    list(name = "folds of groups searched apart", a = c(own, list(fold = rep_len(1:2, 80))),
         b = own, k_a = 2, k_b = 2)
  )
  for (case in cases) {
    usable <- if (is.null(case$usable)) rep(TRUE, length(case$a$lon)) else case$usable
    max_a <- if (is.null(case$max_dist_a)) Inf else case$max_dist_a
    max_b <- if (is.null(case$max_dist_b)) Inf else case$max_dist_b
    k_b <- if (is.null(case$k_b)) 1 else case$k_b
    expected <- one_group_at_a_time(case$a, usable, case$b, case$k_a, max_a, k_b, max_b)
    for (threads in 1:2) {
      near <- gavrel:::grouped_neighbours(case$a, usable, case$b, max(case$a$group_index),
                                          case$k_a, max_a, k_b, max_b, 6371008.8, threads)
      expect_identical(lists_of(near$a), expected$a, info = paste(case$name, threads))
      if (!is.null(case$b)) {
        expect_identical(lists_of(near$b), expected$b, info = paste(case$name, threads))
      }
    }
  }
})

test_that("the grouped search refuses malformed rows at its boundary", {
  lon <- c(1, 2, 3)
  lat <- c(4, 5, 6)
  index <- gavrel:::neighbour_index(list(lon = lon, lat = lat))
  members <- list(start = 0:3, group = c(0L, 0L, 1L), row = 1:3, fold = 1:3)
  queries <- list(start = 0:3, group = c(0L, 0L, 1L), fold = c(1L, 0L, 3L))
  call <- function(m = members, q = queries, k = 2) {
    .Call(gavrel:::`_gavrel_group_neighbours_cpp`, index, 2L, m, lon, lat, q,
          list(k = k, max_dist = Inf, radius = 1), 1L)
  }
  expect_identical(call()$count, c(1L, 2L, 0L))
  cases <- list(
    list(m = list(start = 0:2, group = c(0L, 0L), row = 1:2, fold = 1:2),
         msg = "start per place"),
    list(m = list(start = c(0L, 2L, 1L, 3L), group = c(0L, 1L, 1L), row = 1:3, fold = 1:3),
         msg = "before the one before"),
    list(m = list(start = c(0L, 2L, 2L, 3L), group = c(1L, 0L, 1L), row = 1:3, fold = 1:3),
         msg = "in rising order"),
    list(m = list(start = 0:3, group = c(0L, 2L, 1L), row = 1:3, fold = 1:3),
         msg = "within the groups"),
    list(m = list(start = 0:3, group = c(0L, 0L, 1L), row = c(1L, 0L, 3L), fold = 1:3),
         msg = "rows of at least 1"),
    list(m = list(start = 0:3, group = c(0L, 0L, 1L), row = 1:3, fold = 1:2),
         msg = "a group and a fold per row"),
    list(m = list(start = 0:3, group = c(0L, 0L, 1L), row = 1:3, fold = c(1L, 4L, 3L)),
         msg = "folds from 0 to the queries' count"),
    list(m = list(start = 0:3, group = c(0L, 0L, 1L), row = 1:3), msg = "lack `fold`"),
    list(m = list(start = 0:3, group = c(0L, 0L, 1L), row = 1:3, fold = c(1L, 2L, 2L)),
         msg = "folds of one group each"),
    list(q = list(start = 0:3, group = c(0L, 0L, 1L), fold = c(1L, 0L, 2L)),
         msg = "leave out folds of their own group"),
    list(q = list(start = 0:3, group = c(0L, 0L, 1L), fold = c(1L, -1L, 3L)),
         msg = "folds from 0 to the queries' count"),
    list(q = list(start = c(1L, 1L, 2L, 3L), group = c(0L, 0L, 1L), fold = 1:3),
         msg = "must start at 0"),
    list(k = NaN, msg = "at least 0")
  )
  for (case in cases) {
    args <- case[names(case) != "msg"]
    expect_error(do.call(call, args), case$msg, fixed = TRUE, info = case$msg)
  }
})
