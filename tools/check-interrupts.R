# Interrupts long calls of each routine with SIGINT and reports how long each
# took to stop after the signal, that the call ended by an interrupt, that no
# thread went on working afterwards, and that the package still works.
# Fails if any took 0.5 s or more, or if a time limit of 1 s on a
# cross-validation is noticed a second or more late (building the index
# of two million stations is one step). Threaded calls use 8 threads, or
# the cores there are where fewer (a capped count would give a message
# that an interrupt could land in).
library(gavrel)
threads <- min(8L, parallelly::availableCores())

cpu_seconds <- function() sum(proc.time()[c("user.self", "sys.self")])

interrupt_after <- function(seconds, call) {
  stamp <- tempfile()
  # system() backgrounds only the last command of a list: group them
  system(sprintf("(sleep %s; date +%%s.%%N > %s; kill -INT %d)", seconds, stamp, Sys.getpid()),
         wait = FALSE)
  outcome <- tryCatch({
    call()
    "completed"
  }, interrupt = function(e) "interrupted")
  stopped <- as.numeric(Sys.time())
  # a worker still busy would burn CPU while R sleeps
  cpu <- cpu_seconds()
  Sys.sleep(0.3)
  list(outcome = outcome, latency = stopped - as.numeric(readLines(stamp)),
       busy = cpu_seconds() - cpu)
}

n <- 1e8
lon <- runif(n, -180, 180)
d <- runif(1e4)
batch <- function(threads) {
  project_batch(d, d, d, rep(0L, 1e4), rep(1e4L, 1e4), d, d, d, rep(0L, 1e4), rep(1e4L, 1e4),
                1.5, 1.5, 0, 1, epsilon = 1, threads = threads)
}
# the index is built in one uninterruptible step, short for 2e5 points
obs <- list(lon = runif(2e5, -180, 180), lat = runif(2e5, -90, 90))
queries <- list(lon = runif(4e6, -180, 180), lat = runif(4e6, -90, 90))
stations <- data.frame(obs, val1 = runif(2e5), val2 = runif(2e5))
query_table <- as.data.frame(queries)
# readings of many times at a few places, cross-validated without `by`:
# every list's k-th ties with thousands of rows at its place
places <- data.frame(lon = runif(23, 5, 10), lat = runif(23, 45, 50))
readings <- data.frame(places[rep(1:23, length.out = 1.5e6), ], val1 = runif(1.5e6), val2 = 1)
calls <- list(
  haversine = function() haversine(lon, 10, 20, 30, threads = 1),
  project_one = function() project_one(lon, lon, lon, lon, lon, lon, 1.5, 1.5, 0, 1, epsilon = 1),
  project_batch = function() batch(1),
  haversine_8_threads = function() haversine(lon, 10, 20, 30, threads = threads),
  haversine_matrix_8_threads = function() {
    haversine_matrix(lon[1:1.5e4], lon[1:1.5e4] / 2, max_cells = Inf, threads = threads)
  },
  project_batch_8_threads = function() batch(threads),
  find_neighbours_8_threads = function() {
    find_neighbours(obs$lon, obs$lat, queries$lon, queries$lat, k = 50, threads = threads)
  },
  blend_at_8_threads = function() {
    blend_at(query_table, stations, stations, values = c("val1", "val2"), k_a = 50, k_b = 50, threads = threads)
  },
  cv_blend_8_threads = function() {
    suppressMessages(cv_blend(readings, stations, values = c("val1", "val2"), threads = threads))
  }
)
ok <- TRUE
for (name in names(calls)) {
  # threaded calls are short: interrupt them sooner, but the cross-validation
  # once its tables are read, in its search
  r <- interrupt_after(if (grepl("threads", name) && !startsWith(name, "cv_")) 0.3 else 1,
                       calls[[name]])
  cat(sprintf("%-28s %-12s stopped %6.1f ms after SIGINT, then %4.2f s of CPU in 0.3 s\n",
              name, r$outcome, 1000 * r$latency, r$busy))
  ok <- ok && r$outcome == "interrupted" && r$latency < 0.5 && r$busy < 0.1
}
# a time limit is noticed as soon: setTimeLimit() ends a cross-validation
# of two million stations. (One that gives a message could see its limit
# pass inside cli's formatting, whose own error handlers take the limit's
# error, which R raises once.)
scattered <- data.frame(lon = runif(2e6, 0, 20), lat = runif(2e6, 40, 55), val1 = runif(2e6),
                        val2 = 1)
limit_started <- Sys.time()
limited <- tryCatch({
  setTimeLimit(elapsed = 1, transient = TRUE)
  cv_blend(scattered, stations, values = c("val1", "val2"), threads = threads)
  "completed"
}, error = conditionMessage)
setTimeLimit()
limit_took <- as.numeric(Sys.time() - limit_started, units = "secs")
cat(sprintf("%-28s %-12s stopped %6.1f ms after its limit of 1 s\n", "cv_blend time limit",
            if (identical(limited, "reached elapsed time limit")) "limited" else limited,
            1000 * (limit_took - 1)))
ok <- ok && identical(limited, "reached elapsed time limit") && limit_took < 2
still_works <- identical(haversine(0, 0, 180, 0, radius = 1, threads = threads), pi)
cat("package usable afterwards:", still_works, "\n")
if (!ok || !still_works) quit(status = 1)
