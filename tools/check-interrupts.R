# Interrupts long calls of each routine with SIGINT and reports how long each
# took to stop after the signal, that the call ended by an interrupt, and
# that the package still works afterwards. Fails if any took 0.5 s or more.
library(gavrel)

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
  Sys.sleep(0.05)
  list(outcome = outcome, latency = stopped - as.numeric(readLines(stamp)))
}

n <- 1e8
lon <- runif(n, -180, 180)
calls <- list(
  haversine = function() haversine(lon, 10, 20, 30),
  project_one = function() project_one(lon, lon, lon, lon, lon, lon, 1.5, 1.5, 0, 1, epsilon = 1),
  project_batch = function() {
    d <- runif(1e4)
    project_batch(d, d, d, rep(0L, 1e4), rep(1e4L, 1e4), d, d, d, rep(0L, 1e4), rep(1e4L, 1e4),
                  1.5, 1.5, 0, 1, epsilon = 1)
  }
)
ok <- TRUE
for (name in names(calls)) {
  r <- interrupt_after(1, calls[[name]])
  cat(sprintf("%-14s %-12s stopped %.1f ms after SIGINT\n", name, r$outcome, 1000 * r$latency))
  ok <- ok && r$outcome == "interrupted" && r$latency < 0.5
}
still_works <- identical(haversine(0, 0, 180, 0, radius = 1), pi)
cat("package usable afterwards:", still_works, "\n")
if (!ok || !still_works) quit(status = 1)
