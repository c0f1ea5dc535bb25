test_that("neighbours agree with the brute force, ties, poles and the antimeridian included", {
  obs <- awkward_points(400, 1)
  at <- awkward_points(150, 2)
  # queries on observations, at the poles and across the antimeridian
  at$lon[1:10] <- obs$lon[1:10]
  at$lat[1:10] <- obs$lat[1:10]
  at$lat[11:12] <- c(90, -90)
  at$lon[13:20] <- c(180, -180, 179.99999, -179.99999)
  at$lat[13:20] <- 0
  for (k in c(1, 5, 17)) {
    for (threads in 1:2) {
      expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k, threads = threads),
                       ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, k),
                       label = sprintf("k = %d, %d threads", k, threads))
    }
  }
})

test_that("clustered stations and a grid of queries agree with the brute force", {
  # most stations in a few tight clusters (one of them of copies), the rest
  # spread out; queries on a grid over the whole sphere and dense in one
  # cluster, so that each search starts from the bound of the ones before it
  set.seed(8)
  centres <- cbind(c(-179.5, 0, 120, 60), c(10, 89.9, -45, 0))
  which_centre <- sample(4, 1500, replace = TRUE)
  spread <- ifelse(which_centre == 4, 0, 0.3)
  obs <- list(lon = c(centres[which_centre, 1] + rnorm(1500) * spread, runif(300, -180, 180)),
              lat = c(pmin(90, pmax(-90, centres[which_centre, 2] + rnorm(1500) * spread)),
                      runif(300, -90, 90)))
  grid <- expand.grid(lon = seq(-180, 180, by = 15), lat = seq(-90, 90, by = 10))
  dense <- expand.grid(lon = -179.5 + seq(-1, 1, by = 0.1), lat = 10 + seq(-1, 1, by = 0.25))
  at <- rbind(grid, dense)
  for (k in c(1, 16)) {
    expected <- ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, k)
    for (threads in 1:2) {
      expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k, threads = threads),
                       expected, label = sprintf("k = %d, %d threads", k, threads))
    }
  }
})

test_that("a fine grid over sparse stations, across the antimeridian and up to a pole, agrees with the brute force", {
  # queries far closer together than the stations, so that runs of them
  # share the stations gathered around the first; the grid's last rows and
  # a repeat of its first rows put copies of queries in the run
  obs <- awkward_points(300, 9)
  at <- expand.grid(lon = c(seq(160, 180, by = 0.5), seq(-179.5, -160, by = 0.5)),
                    lat = c(seq(60, 89.5, by = 0.5), 90, 90))
  at <- rbind(at, at[1:200, ])
  for (case in list(list(k = 1, max_dist = Inf), list(k = 17, max_dist = Inf),
                    list(k = 5, max_dist = 2e6))) {
    expected <- ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, case$k, case$max_dist)
    for (threads in 1:2) {
      expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, case$k,
                                       max_dist = case$max_dist, threads = threads),
                       expected, label = sprintf("k = %d, %d threads", case$k, threads))
    }
  }
})

test_that("finite coordinates far out are accepted and rank as their distances do", {
  obs <- list(lon = c(1e308, 1e308, 10), lat = c(0, 1, 2))
  expect_identical(find_neighbours(obs$lon, obs$lat, c(0, 1e308), c(0, 0), 2),
                   ref_neighbours(obs$lon, obs$lat, c(0, 1e308), c(0, 0), 2))
  # far longitudes round their angles and differences by more than the
  # search's margins: their neighbours and ties still rank as the distances
  # do, up to longitudes so far out that every observation is a candidate
  set.seed(12)
  for (far in c(1e4, 1e8, 1e20, .Machine$double.xmax / 4)) {
    # a pair of stations on either side of each query, tied
    centre <- round(runif(30, -1, 1) * min(far, 1e8))
    apart <- round(runif(30, 0.01, 2), 2)
    lat <- round(runif(30, -60, 60), 1)
    ties <- find_neighbours(c(centre + apart, centre - apart), c(lat, lat), centre, lat, 1)
    expect_identical(ties, ref_neighbours(c(centre + apart, centre - apart), c(lat, lat), centre,
                                          lat, 1), label = format(far))
    obs <- list(lon = c(-far, far, far * runif(298, -1, 1)), lat = runif(300, -90, 90))
    at <- list(lon = c(far, -far, far * runif(98, -1, 1)), lat = runif(100, -90, 90))
    expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, 5, threads = 2),
                     ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, 5), label = format(far))
  }
})

test_that("many equidistant observations are ranked by index", {
  # a ring of points around each pole, all at one distance from it, and
  # copies of one point: the k-th place falls inside a run of ties
  ring <- list(lon = c(seq(-180, 170, by = 10), rep(30, 20)), lat = c(rep(80, 36), rep(-10, 20)))
  for (k in c(3, 36, 40)) {
    expect_identical(find_neighbours(ring$lon, ring$lat, c(0, 30), c(90, -10), k),
                     ref_neighbours(ring$lon, ring$lat, c(0, 30), c(90, -10), k))
  }
})

test_that("many copies of one station, shuffled among others, are ranked by index at any k", {
  # far more tied candidates than an insertion sort orders cheaply, in
  # rows of no order, for queries on the copies, near them and away
  set.seed(41)
  obs <- list(lon = c(rep(5, 1500), runif(300, 0, 10)), lat = c(rep(45, 1500), runif(300, 40, 50)))
  shuffled <- sample(length(obs$lon))
  obs <- lapply(obs, `[`, shuffled)
  at <- list(lon = c(5, 5.001, runif(6, 4.5, 5.5), runif(4, 0, 10)),
             lat = c(45, 45, runif(6, 44.5, 45.5), runif(4, 40, 50)))
  n <- length(obs$lon)
  for (k in c(3, 1600, n - 1, n, n + 7)) {
    expected <- ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, k)
    for (threads in 1:2) {
      expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k, threads = threads),
                       expected, label = sprintf("k = %d, %d threads", k, threads))
    }
  }
})

test_that("a tight cluster searched for all its points, or all but one, agrees with the brute force", {
  # the first search's radius spans far more than the cluster, so that its
  # chords crowd into few buckets; the longer cluster makes a long chord list
  set.seed(42)
  for (n in c(1000, 2500)) {
    obs <- list(lon = 120 + rnorm(n, 0, 1e-3), lat = -30 + rnorm(n, 0, 1e-3))
    at <- list(lon = c(obs$lon[c(1, n)], 120 + rnorm(4, 0, 1e-3), 121),
               lat = c(obs$lat[c(1, n)], -30 + rnorm(4, 0, 1e-3), -30))
    for (k in c(n - 1, n)) {
      expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k, threads = 2),
                       ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, k),
                       label = sprintf("%d points, k = %d", n, k))
    }
  }
})

test_that("max_dist keeps distances up to and including it", {
  obs <- awkward_points(200, 3)
  d <- haversine(10, 20, obs$lon, obs$lat, threads = 1)
  limit <- sort(unique(d))[7]
  r <- find_neighbours(obs$lon, obs$lat, 10, 20, k = 50, max_dist = limit)
  expect_identical(r, ref_neighbours(obs$lon, obs$lat, 10, 20, 50, max_dist = limit))
  expect_identical(r$count, sum(d <= limit))
  expect_identical(max(r$dist), limit)
  # on the unit sphere, with a limit that keeps nothing for some queries
  at <- awkward_points(30, 4)
  expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, 4, max_dist = 0.05, radius = 1),
                   ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, 4, max_dist = 0.05, radius = 1))
})

test_that("a search bounded by a radius, with k = Inf or a k it reaches, agrees with the brute force", {
  # clusters far denser than the rest, so that some queries find hundreds
  # within the radius and others none; a limit equal to an observed distance;
  # far longitudes, whose chords carry a slack; a limit past the antipode
  obs <- awkward_points(600, 11)
  set.seed(12)
  obs$lon <- c(obs$lon, 30 + rnorm(400, sd = 0.2), 720.5 + runif(20))
  obs$lat <- c(obs$lat, -20 + rnorm(400, sd = 0.2), runif(20))
  at <- awkward_points(80, 13)
  at$lon <- c(at$lon, 30 + rnorm(40, sd = 0.3), 0.2, -359.4)
  at$lat <- c(at$lat, -20 + rnorm(40, sd = 0.3), 0.5, 0.5)
  exact_limit <- haversine(at$lon[81], at$lat[81], obs$lon[1000], obs$lat[1000], threads = 1)
  cases <- expand.grid(k = c(Inf, 40), max_dist = c(0, 3e4, exact_limit, 1.5e6, 2.1e7))
  for (i in seq_len(nrow(cases))) {
    k <- cases$k[i]
    max_dist <- cases$max_dist[i]
    expected <- ref_neighbours(obs$lon, obs$lat, at$lon, at$lat, k, max_dist)
    for (threads in 1:2) {
      expect_identical(find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k, max_dist = max_dist,
                                       threads = threads),
                       expected, label = sprintf("k = %s, max_dist = %s, %d threads", k,
                                                 max_dist, threads))
    }
  }
})

test_that("k beyond the observations gives all of them, and none gives counts of 0", {
  obs <- awkward_points(12, 5)
  r <- find_neighbours(obs$lon, obs$lat, c(0, 100), c(0, -45), k = 1e6)
  expect_identical(r, ref_neighbours(obs$lon, obs$lat, c(0, 100), c(0, -45), 12))
  expect_identical(r$count, c(12L, 12L))
  empty <- find_neighbours(numeric(0), numeric(0), c(0, 100, 5), c(0, -45, 5), k = 3)
  expect_identical(empty, list(start = integer(3), count = integer(3), index = integer(0),
                               dist = numeric(0)))
  none <- find_neighbours(obs$lon, obs$lat, numeric(0), numeric(0), k = 3)
  expect_identical(none, list(start = integer(0), count = integer(0), index = integer(0),
                              dist = numeric(0)))
})

test_that("bad arguments are errors that name them", {
  ok <- list(lon = c(0, 1, 2), lat = c(0, 1, 2), at_lon = 0, at_lat = 0, k = 2)
  cases <- list(
    list(list(lon = c("0", "1", "2")), "`lon` must be numeric, not character"),
    list(list(lat = c(0, 1)), "`lon` and `lat` must have the same length, not 3 and 2"),
    list(list(lat = c(0, NA, 2)), "`lat` has a missing or non-finite value at row 2"),
    list(list(at_lon = Inf), "`at_lon` has a missing or non-finite value at row 1"),
    list(list(lat = c(0, 90.5, -91)), "`lat` must lie within [-90, 90]; row 2 is 90.5"),
    list(list(at_lat = -90.01), "`at_lat` must lie within [-90, 90]; row 1 is -90.01"),
    list(list(k = 0), "`k` must be a single whole number of at least 1"),
    list(list(k = 2.5), "`k` must be a single whole number of at least 1, or Inf for every observation within `max_dist`"),
    list(list(k = -Inf), "`k` must be a single whole number of at least 1"),
    list(list(k = NA), "`k` must be a single whole number of at least 1"),
    list(list(k = c(1, 2)), "`k` must be a single whole number of at least 1"),
    list(list(max_dist = -1), "`max_dist` must be a single non-negative number"),
    list(list(max_dist = NA_real_), "`max_dist` must be a single non-negative number"),
    list(list(radius = 0), "`radius` must be a single positive finite number"),
    list(list(threads = 0), "`threads` must be a single whole number of at least 1"),
    # a result that could not be indexed is refused before the search
    list(list(at_lon = rep(0, 3e5), at_lat = rep(0, 3e5), lon = 1:8000, lat = rep(0, 8000),
              k = 8000), "More than 2147483647 neighbours in all")
  )
  expect_argument_errors(find_neighbours, ok, cases)
})

test_that("a million queries, taken in patches of the sphere, keep their own neighbours", {
  obs <- awkward_points(50, 6)
  set.seed(7)
  n <- 2^20 + 5
  at <- list(lon = runif(n, -180, 180), lat = runif(n, -90, 90))
  r <- find_neighbours(obs$lon, obs$lat, at$lon, at$lat, k = 2)
  expect_identical(r$start, seq.int(0L, by = 2L, length.out = n))
  # queries at both ends of the input order
  picked <- c(1:3, n - 2:0)
  expected <- ref_neighbours(obs$lon, obs$lat, at$lon[picked], at$lat[picked], 2)
  for (j in seq_along(picked)) {
    items <- r$start[picked[j]] + 1:2
    expect_identical(r$index[items], expected$index[2 * j - 1:0])
    expect_identical(r$dist[items], expected$dist[2 * j - 1:0])
  }
})
