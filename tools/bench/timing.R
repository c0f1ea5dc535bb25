# Timing and reporting shared by the benchmark scripts: interleaved rounds,
# rows of ratios, and the report file. Needs now_seconds() from baselines.cpp.

# Seconds per run of every expression, a row per round: each round runs every
# expression once, in an order of its own, so that none always runs on the
# caches that another has just filled, and each sample starts after a read of
# a buffer larger than the caches. A sample repeats its expression `inner`
# times so that it lasts long enough to time.
cache_flush <- numeric(2^23)
time_interleaved <- function(exprs, rounds, inner = 1) {
  times <- matrix(NA_real_, rounds, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) for (e in sample(names(exprs))) {
    invisible(gc(FALSE))
    invisible(sum(cache_flush))
    start <- now_seconds()
    for (i in seq_len(inner)) exprs[[e]]()
    times[r, e] <- (now_seconds() - start) / inner
  }
  times
}

# The ratio is the median over rounds of the two times measured in the same
# round, which cancels the drift of a shared machine's speed between rounds.
rows <- list()
add_row <- function(what, n, times, mine, other) {
  rows[[length(rows) + 1L]] <<- data.frame(
    comparison = what, n = format(n, big.mark = ",", scientific = FALSE),
    ms = signif(1000 * median(times[, mine]), 3),
    other_ms = signif(1000 * median(times[, other]), 3),
    ns_per_item = round(1e9 * median(times[, mine]) / n, 1),
    ratio = round(median(times[, mine] / times[, other]), 3))
}


write_report <- function(file, units, notes) {
  cpu <- if (file.exists("/proc/cpuinfo")) {
    sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
  } else Sys.info()[["machine"]]
  report <- c(
    sprintf("gavrel benchmark, %s, %s, %s, %d cores", Sys.Date(), R.version.string, cpu,
            parallel::detectCores()),
    paste("ms: the first named, other_ms: the second, medians of interleaved rounds;",
          "ratio: median over rounds of the first's time over the second's"),
    units,
    "",
    local({
      old <- options(width = 250)
      on.exit(options(old))
      utils::capture.output(print(do.call(rbind, rows), row.names = FALSE))
    }),
    "",
    notes)
  writeLines(report)
  writeLines(report, file)
}
