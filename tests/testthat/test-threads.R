# The suite runs at most 2 threads (CRAN's limit); CI runs this file again
# with GAVREL_TEST_THREADS=1,2,3,7. Sizes are chosen to span several chunks
# of each threaded loop, with a partial chunk at the end.
thread_counts <- as.integer(strsplit(Sys.getenv("GAVREL_TEST_THREADS", "1,2"), ",")[[1]])

same_at_every_thread_count <- function(f) {
  results <- lapply(thread_counts, f)
  for (r in results[-1]) expect_identical(r, results[[1]])
}

test_that("distances are identical at every thread count", {
  set.seed(21)
  n <- 40000 + 123
  lon1 <- runif(n, -180, 180)
  lat1 <- runif(n, -90, 90)
  lat1[sample(n, 50)] <- NA
  lon2 <- runif(n, -180, 180)
  lat2 <- runif(n, -90, 90)
  same_at_every_thread_count(function(t) haversine(lon1, lat1, lon2, lat2, threads = t))
  same_at_every_thread_count(function(t) haversine(lon1, 12.5, lon2[1:999], lat2[1:7], threads = t))
  same_at_every_thread_count(function(t) haversine_seq(lon1, lat1, threads = t))
  same_at_every_thread_count(function(t) {
    haversine_matrix(lon1[1:61], lat1[1:61], lon2[1:777], lat2[1:777], threads = t)
  })
  expect_identical(haversine(lon1, lat1, lon2, lat2, threads = max(thread_counts)),
                   call_haversine(lon1, lat1, lon2, lat2, 6371008.8))
})

test_that("neighbours and estimates at points are identical at every thread count", {
  obs <- awkward_points(3000, 22)
  at <- awkward_points(1000 + 77, 23)
  same_at_every_thread_count(function(t) find_neighbours(obs$lon, obs$lat, at$lon, at$lat, 9,
                                                         threads = t))
  primary <- data.frame(lon = obs$lon, lat = obs$lat, val1 = sin(obs$lon), val2 = obs$lat)
  same_at_every_thread_count(function(t) {
    blend_at(data.frame(lon = at$lon, lat = at$lat), primary[1:2000, ], primary[2001:3000, ],
             k_a = 7, k_b = 3, values = c("val1", "val2"), threads = t)
  })
  # intervals, whose bounds span several chunks of their loop
  many <- awkward_points(3 * 4096 + 77, 25)
  same_at_every_thread_count(function(t) {
    blend_at(data.frame(lon = many$lon, lat = many$lat), primary[1:2000, ], primary[2001:3000, ],
             k_a = 7, k_b = 3, values = c("val1", "val2"), level = 0.9, threads = t)
  })
})

test_that("batches are identical at every thread count, and one that may warn keeps its warnings", {
  set.seed(24)
  rows <- 3000 + 55
  n_items <- 5000
  count_a <- sample(0:12, rows, replace = TRUE)
  count_b <- sample(0:12, rows, replace = TRUE)
  args <- list(
    dist_a = rexp(n_items), val1_a = rnorm(n_items), val2_a = rnorm(n_items),
    start_a = vapply(count_a, function(n) sample(0:(n_items - n), 1), integer(1)),
    count_a = count_a,
    dist_b = rexp(n_items), val1_b = rnorm(n_items), val2_b = rnorm(n_items),
    start_b = vapply(pmax(count_b, 0L), function(n) sample(0:(n_items - n), 1), integer(1)),
    count_b = count_b, power_a = 2, power_b = 1.5, blend_intercept = -0.3, blend_slope = 1.1,
    primary_only = FALSE, flat_secondary = FALSE, epsilon = 1e-9)
  for (flat in c(FALSE, TRUE)) {
    args$flat_secondary <- flat
    same_at_every_thread_count(function(t) do.call(project_batch, c(args, threads = t)))
    expect_identical(do.call(project_batch, c(args, threads = max(thread_counts))),
                     do.call(call_batch, args))
  }
  # one slice past the end of val2_b, which project_batch() refuses: the
  # routine behind it runs the whole batch on one thread
  args$val2_b <- args$val2_b[1:(n_items - 1)]
  args$start_b[rows] <- n_items - 3L
  args$count_b[rows] <- 3L
  expect_error(do.call(project_batch, c(args, threads = 2)), "runs past the end of `dist_b`",
               class = "gavrel_argument_error")
  single <- collect_warnings(do.call(call_batch, args))
  expect_true(length(single$warnings) >= 1)
  slices <- function(s) {
    stats::setNames(args[paste0(c("dist", "val1", "val2", "start", "count"), "_", s)],
                    c("dist", "val1", "val2", "start", "count"))
  }
  settings <- args[c("power_a", "power_b", "blend_intercept", "blend_slope", "primary_only",
                     "flat_secondary", "epsilon")]
  for (t in thread_counts) {
    parallel <- collect_warnings(.Call("_gavrel_project_batch_parallel_cpp", slices("a"),
                                       slices("b"), settings, t, PACKAGE = "gavrel"))
    expect_identical(parallel, single)
  }
})

test_that("the thread count is checked, and its default comes from one place", {
  for (bad in list(0, -1, NA, 1.5, "2", c(1, 2), NULL)) {
    expect_error(haversine(0, 0, 1, 1, threads = bad),
                 "`threads` must be a single whole number of at least 1", fixed = TRUE,
                 class = "gavrel_argument_error")
  }
  withr::with_options(list(gavrel.threads = 3), {
    expect_identical(suppressMessages(gavrel_threads()),
                     min(3L, as.integer(parallelly::availableCores())))
  })
  withr::with_options(list(gavrel.threads = 0), {
    expect_error(gavrel_threads(), "getOption(\"gavrel.threads\")", fixed = TRUE)
  })
  withr::with_options(list(gavrel.threads = NULL), {
    expect_identical(gavrel_threads(), as.integer(min(parallelly::availableCores(), 8L)))
  })
})

test_that("threads above the cores are capped at them, with a message", {
  # the cores are what parallelly finds, here told to find two
  withr::local_options(parallelly.availableCores.custom = function() 2L)
  capped <- conditions_of(haversine(0, 0, 1, 1, threads = 5), "gavrel_threads_capped")
  expect_identical(capped$value, haversine(0, 0, 1, 1, threads = 2))
  expect_length(capped$conditions, 1)
  expect_s3_class(capped$conditions[[1]], "message")
  expect_match(conditionMessage(capped$conditions[[1]]),
               "`threads` = 5 is more than the 2 cores available: using 2 threads.", fixed = TRUE)
  expect_length(conditions_of(haversine(0, 0, 1, 1, threads = 2), "gavrel_threads_capped")$conditions, 0)
  withr::with_options(list(gavrel.threads = 4), {
    option <- conditions_of(gavrel_threads(), "gavrel_threads_capped")
    expect_identical(option$value, 2L)
    expect_match(conditionMessage(option$conditions[[1]]), "`getOption(\"gavrel.threads\")` = 4",
                 fixed = TRUE)
  })
  expect_identical(conditions_of(blend_at(data.frame(lon = 0, lat = 0),
                                          data.frame(lon = 1:3, lat = 0, v = 1:3), values = "v",
                                          threads = 3), "gavrel_threads_capped")$value$v,
                   blend_at(data.frame(lon = 0, lat = 0), data.frame(lon = 1:3, lat = 0, v = 1:3),
                            values = "v", threads = 2)$v)
})

test_that("a process forked after threads have run computes on its own thread", {
  skip_on_os("windows")
  x <- seq(-170, 170, length.out = 40000)
  before <- haversine(x, x / 2, -x, x / 3, threads = 2)
  forked <- parallel::mclapply(1:2, function(i) haversine(x, x / 2, -x, x / 3, threads = 2),
                               mc.cores = 2)
  for (r in forked) expect_identical(r, before)
})
