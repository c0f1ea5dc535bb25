test_that("split_batch() pieces give the whole batch's rows, bit for bit", {
  set.seed(31)
  rows <- 40
  n_items <- 60
  count_a <- sample(0:6, rows, replace = TRUE)
  count_b <- sample(0:6, rows, replace = TRUE)
  # slices that overlap and repeat, and empty queries
  packed <- list(
    dist_a = rexp(n_items), val1_a = rnorm(n_items), val2_a = rnorm(n_items),
    start_a = sample(0:(n_items - 6), rows, replace = TRUE), count_a = count_a,
    dist_b = rexp(n_items), val1_b = rnorm(n_items), val2_b = rnorm(n_items),
    start_b = sample(0:(n_items - 6), rows, replace = TRUE), count_b = count_b)
  estimate <- function(p) {
    project_batch(p$dist_a, p$val1_a, p$val2_a, p$start_a, p$count_a, p$dist_b, p$val1_b,
                  p$val2_b, p$start_b, p$count_b, 2, 1.5, 0.1, 0.9, FALSE, FALSE, 1e-9)
  }
  whole <- estimate(packed)
  for (n_chunks in c(1, 3, 7, 40, 100)) {
    pieces <- split_batch(packed, n_chunks)
    expect_length(pieces, min(n_chunks, rows))
    expect_identical(do.call(rbind, lapply(pieces, estimate)), whole)
    # each piece holds only the items its queries use
    used <- vapply(pieces, function(p) sum(pmax(p$count_a, 0L)), integer(1))
    expect_identical(vapply(pieces, function(p) length(p$dist_a), integer(1)), used)
  }
  # find_neighbours() output splits the same way
  obs <- awkward_points(100, 32)
  found <- find_neighbours(obs$lon, obs$lat, obs$lon[1:9], obs$lat[1:9], 4)
  pieces <- split_batch(found, 2)
  expect_identical(unlist(lapply(pieces, `[[`, "index")), found$index)
  expect_identical(pieces[[2]]$start, c(0L, 4L, 8L, 12L))
  bad <- packed
  bad$start_a[5] <- as.integer(n_items)
  bad$count_a[5] <- 1L
  expect_error(split_batch(bad, 2), paste("`packed`: Query 5's slice (1 item from 60) runs past",
                                          "the end of `packed$dist_a`"),
               fixed = TRUE, class = "gavrel_argument_error")
  expect_error(split_batch(list(a = 1), 2), "`packed` must be a list", fixed = TRUE)
})

test_that("blend_at() over future workers equals the in-process call", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  q <- quake_sets()
  expected <- blend_at(q$at, q$primary, q$secondary, k_a = 5, k_b = 3, values = c("mag", "depth"))
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(blend_at(q$at, q$primary, q$secondary, k_a = 5, k_b = 3, values = c("mag", "depth")), expected)
  expect_identical(blend_at(q$at, q$primary, q$secondary, k_a = 5, k_b = 3, values = c("mag", "depth"), chunk_size = 7,
                            threads = 1), expected)
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  future::plan(future::cluster, workers = cluster)
  expect_identical(blend_at(q$at, q$primary, q$secondary, k_a = 5, k_b = 3, values = c("mag", "depth"), chunk_size = 10),
                   expected)
  # a chunk that fails in its worker (here: a bad thread default there)
  # ends the call with an error that names the chunk
  parallel::clusterEvalQ(cluster, options(gavrel.threads = 0))
  expect_error(blend_at(q$at, q$primary, q$secondary, k_a = 5, k_b = 3, values = c("mag", "depth"), chunk_size = 10),
               "blend_at() failed in a chunk of queries: chunk 1 of 4", fixed = TRUE,
               class = "gavrel_chunk_error")
})

test_that("tune_blend() over future workers equals the in-process call, with no warning", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  q <- quake_sets()
  grid <- expand.grid(power_a = c(1, 2), blend_slope = c(-1, 1))
  expected <- tune_blend(q$primary, q$secondary, grid, k_a = 5, k_b = 3,
                         values = c("mag", "depth"))
  # by groups, a run of them per worker
  hours <- lapply(q[c("primary", "secondary")], function(t) {
    rbind(cbind(t, hour = 1), cbind(t[-(1:9), ], hour = 2), cbind(t[1:40, ], hour = 3))
  })
  tune_by <- function() {
    suppressMessages(tune_blend(hours$primary, hours$secondary, grid, k_a = 5, k_b = 3,
                                values = c("mag", "depth"), by = "hour"))
  }
  expected_by <- tune_by()
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  # jobs this small would stay in this process
  old_options <- options(gavrel.plan_estimates = 0)
  on.exit(options(old_options), add = TRUE)
  expect_no_warning(tuned <- tune_blend(q$primary, q$secondary, grid, k_a = 5, k_b = 3,
                                        values = c("mag", "depth")))
  expect_identical(tuned, expected)
  expect_identical(tune_by(), expected_by)
})

