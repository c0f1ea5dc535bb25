# Calls ended early by a jump out of R (out of a bounds warning, or out of a
# poll that meets a time limit or a handler's error) must release what they
# hold (handles, scratch weights, the RNG scope, threads) before the jump goes
# on with its condition.

cells_in_use <- function() {
  gc()
  sum(gc()[, 1])
}

# Resident memory in kB, where the system tells it and the allocator is the
# ordinary one (AddressSanitizer holds freed memory back in quarantine).
resident_kb <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status) || grepl("asan", Sys.getenv("LD_PRELOAD"))) return(NA_real_)
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Calls that keep 20000 primary weights, then warn in the secondary set.
n <- 20000
aborting_calls <- list(
  one = function() {
    call_one(rep(1, n), rep(1, n), rep(1, n), c(1, 2), 1, c(1, 2), 1, 1, 0, 0, FALSE, FALSE, 0)
  },
  batch = function() {
    call_batch(rep(1, n), rep(1, n), rep(1, n), 0L, as.integer(n), c(1, 2), 1, c(1, 2), 0L, 2L,
               1, 1, 0, 0, FALSE, FALSE, 0)
  }
)

# Whether the entry points still open and close the RNG scope: the outermost
# scope writes .Random.seed back when it closes, so it reappears after a call.
rng_scope_closes <- function() {
  had_seed <- exists(".Random.seed", envir = globalenv())
  if (had_seed) seed <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) assign(".Random.seed", seed, envir = globalenv()))
  suppressWarnings(rm(".Random.seed", envir = globalenv()))
  call_haversine(0, 0, 1, 1, 1)
  exists(".Random.seed", envir = globalenv())
}

abort_by_handler <- function(call) {
  tryCatch(call(), warning = function(w) conditionMessage(w))
}

abort_by_warn_option <- function(call) {
  old <- options(warn = 2)
  on.exit(options(old))
  tryCatch(call(), error = function(e) conditionMessage(e))
}

test_that("a jump out of a bounds warning ends the call with that condition", {
  for (call in aborting_calls) {
    expect_identical(abort_by_handler(call), oob(1, 1))
    expect_match(abort_by_warn_option(call), oob(1, 1), fixed = TRUE)
  }
})

test_that("a thousand aborted calls leak neither R objects nor memory", {
  for (name in names(aborting_calls)) {
    for (abort in list(abort_by_handler, abort_by_warn_option)) {
      call <- aborting_calls[[name]]
      # a first round makes what R creates lazily (compiled code, caches)
      for (round in 1:2) {
        cells <- cells_in_use()
        rss <- resident_kb()
        for (i in 1:1000) abort(call)
      }
      cell_growth <- cells_in_use() - cells
      rss_growth <- resident_kb() - rss
      # a leaked handle per call would add at least 1000 cells
      expect_lt(cell_growth, 100)
      # 1000 leaked weight arrays would hold 160 MB; the allocator alone,
      # which keeps freed blocks of this size in its heap, has grown the
      # resident set by up to 16 MB without any leak
      if (!is.na(rss_growth)) expect_lt(rss_growth, 48000)
      expect_true(rng_scope_closes())
    }
  }
  expect_identical(one_with(), c(70 / 3, 11 / 3, 2, 2), tolerance = 1e-14)
})

test_that("a jump out of a conversion's warning frees the arguments converted before it", {
  # the latitudes are converted first, to a copy of a million doubles
  lat <- seq_len(1e6)
  calls <- list(original = function() call_haversine(1i, 0, 0, lat, 1),
                # haversine() refuses a complex coordinate itself: its routine is
                # called as haversine() calls it
                own = function() .Call("_gavrel_haversine_parallel_cpp", 1i, 0, 0, lat, 1, 1L,
                                       PACKAGE = "gavrel"))
  for (name in names(calls)) {
    for (abort in list(abort_by_handler, abort_by_warn_option)) {
      expect_match(abort(calls[[name]]), "imaginary parts discarded in coercion", fixed = TRUE)
      cells <- cells_in_use()
      for (i in 1:20) abort(calls[[name]])
      expect_lt(cells_in_use() - cells, 1e5, label = name)
    }
  }
  expect_true(rng_scope_closes())
})

test_that("the package's own routines leave .Random.seed as it was", {
  ex <- search_example()
  calls <- list(
    parallel = function() haversine(0, 0, 1, 1, threads = 1),
    index = function() call_index(ex$obs$lon, ex$obs$lat),
    nearest = function() do.call(call_nearest, ex$nearest),
    searched = function() do.call(call_searched, ex$searched),
    batch = function() project_batch(1, 1, 1, 0L, 1L, 1, 1, 1, 0L, 1L, 1, 1, 0, 0, epsilon = 0,
                                     threads = 1))
  had_seed <- exists(".Random.seed", envir = globalenv())
  if (had_seed) seed <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) assign(".Random.seed", seed, envir = globalenv()))
  for (name in names(calls)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
    calls[[name]]()
    expect_false(exists(".Random.seed", envir = globalenv()), label = name)
  }
})

# Calls of the routines that poll R, each of which would take seconds.
long_calls <- local({
  set.seed(3)
  obs <- data.frame(lon = runif(2e4, -180, 180), lat = runif(2e4, -90, 90), v = runif(2e4),
                    w = runif(2e4))
  queries <- data.frame(lon = runif(4e5, -180, 180), lat = runif(4e5, -90, 90))
  list(
    blend_at = function(threads) {
      blend_at(queries[1:2e5, ], obs, obs, values = c("v", "w"), k_a = 50, k_b = 50,
               threads = threads)
    },
    find_neighbours = function(threads) {
      find_neighbours(obs$lon, obs$lat, queries$lon, queries$lat, k = 50, threads = threads)
    },
    haversine_matrix = function(threads) {
      haversine_matrix(queries$lon[1:6000], queries$lat[1:6000], max_cells = Inf,
                       threads = threads)
    })
})

# What ends `call()` under a time limit (`limit`, as setTimeLimit() takes it):
# what one of the handlers in `...` returns, an error, or "interrupt".
ended_by_time_limit <- function(call, limit = list(elapsed = 0.2), ...) {
  on.exit(setTimeLimit())
  do.call(setTimeLimit, c(limit, transient = TRUE))
  tryCatch({
    call()
    "completed"
  }, ..., error = identity, interrupt = function(i) "interrupt")
}

# An error's class and message, or anything else as it is.
error_of <- function(ended) {
  if (inherits(ended, "error")) c(class(ended)[1], conditionMessage(ended)) else ended
}

# Small calls of each routine, to show that the package still works.
small_results <- function() {
  q <- quake_sets()
  list(haversine(0, 0, 180, 0, radius = 1, threads = 2),
       find_neighbours(q$primary$lon, q$primary$lat, q$at$lon, q$at$lat, k = 3, threads = 2),
       blend_at(q$at, q$primary, q$secondary, values = c("mag", "depth"), threads = 2))
}

test_that("a time limit ends a long call with its own error, freeing what the call held", {
  before <- small_results()
  cases <- expand.grid(call = names(long_calls), threads = 1:2, stringsAsFactors = FALSE)
  cases$limit <- list(list(elapsed = 0.2))
  cases$message <- "reached elapsed time limit"
  # CPU time runs faster with two threads
  cases[nrow(cases) + 1, ] <- list("blend_at", 2L, list(list(cpu = 0.3)), "reached CPU time limit")
  for (i in seq_len(nrow(cases))) {
    label <- paste(cases$call[i], cases$threads[i], names(cases$limit[[i]]))
    cells <- cells_in_use()
    ended <- ended_by_time_limit(function() long_calls[[cases$call[i]]](cases$threads[i]),
                                 cases$limit[[i]])
    expect_identical(error_of(ended), c("simpleError", cases$message[i]), label = label)
    # a result or a copy of the queries left behind would hold 2e5 cells or more
    expect_lt(cells_in_use() - cells, 1e5, label = label)
  }
  expect_identical(small_results(), before)
})

test_that("conditions that handlers raise while a call polls R reach the caller", {
  raise <- function(class) {
    function(e) stop(errorCondition("raised by a handler", class = class))
  }
  signal <- function(e) signalCondition(simpleCondition("an event", NULL))
  for (threads in 1:2) {
    # an error of its own in place of the time limit's
    ended <- ended_by_time_limit(function() {
      withCallingHandlers(long_calls$blend_at(threads), error = raise("gavrel_test_error"))
    })
    expect_s3_class(ended, "gavrel_test_error")
    # a condition that is no error, taken by the caller's handler of its class
    ended <- ended_by_time_limit(function() {
      withCallingHandlers(long_calls$find_neighbours(threads), error = function(e) {
        signalCondition(structure(class = c("gavrel_test_event", "condition"),
                                  list(message = "an event", call = NULL)))
      })
    }, gavrel_test_event = function(e) "event")
    expect_identical(ended, "event")
  }
})

test_that("a file job ended by a time limit leaves no file in its folder", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  set.seed(4)
  obs <- data.frame(lon = runif(2e4, -180, 180), lat = runif(2e4, -90, 90), v = runif(2e4),
                    w = runif(2e4))
  grid <- terra::rast(nrows = 500, ncols = 1000, crs = "EPSG:4326")
  folder <- withr::local_tempdir()
  ended <- ended_by_time_limit(function() {
    blend_at(grid, obs, obs, values = c("v", "w"), k_a = 50, k_b = 50, threads = 2,
             filename = file.path(folder, "estimates.tif"))
  })
  expect_identical(error_of(ended), c("simpleError", "reached elapsed time limit"))
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("an interrupt that terra meets while writing a file is an interrupt, and leaves no file", {
  skip_if_not_installed("terra")
  terra::terraOptions(progress = 0)
  # terra takes an interrupt in its writing loop and raises this error instead
  suppressMessages(trace("writeValues", signature = c("SpatRaster", "vector"),
                         where = asNamespace("terra"), print = FALSE,
                         tracer = quote(stop("[writeValues] interrupted"))))
  on.exit(suppressMessages(untrace("writeValues", signature = c("SpatRaster", "vector"),
                                   where = asNamespace("terra"))))
  set.seed(5)
  obs <- data.frame(lon = runif(50, 0, 2), lat = runif(50, 40, 42), v = rnorm(50), day = 1:2)
  grid <- terra::rast(terra::ext(0, 2, 40, 42), ncols = 20, nrows = 20, crs = "EPSG:4326")
  folder <- withr::local_tempdir()
  for (file in c("estimates.tif", "estimates.nc")) {
    for (by in list(NULL, "day")) {
      ended <- tryCatch({
        blend_at(grid, obs, values = "v", by = by, filename = file.path(folder, file),
                 threads = 1)
        "completed"
      }, interrupt = function(i) "interrupt", error = conditionMessage)
      expect_identical(ended, "interrupt", label = paste(file, by))
      expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character(0))
    }
  }
  # terra's other errors stay errors
  expect_error(as_interrupt(stop("[writeValues] cannot write")), "cannot write", fixed = TRUE)
})
