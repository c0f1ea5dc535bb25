# Calls ended early by a jump out of a bounds warning must release what they
# hold (handles, scratch weights, the RNG scope) before the jump goes on.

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
