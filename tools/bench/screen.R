# Benchmark of screening a crowd network: a year of hourly readings from
# 3,000 crowd stations against 100 primary ones, at 8 threads. Written to
# tools/bench/screen-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/screen.R
# GAVREL_BENCH_HOURS=<n> runs n hours instead of the year, for a machine
# or a session that cannot wait for the year; the report says so.
# GAVREL_BENCH_CV=only times the cross-validation by hour alone (the last
# line of the report), to set it beside the same case of another build.
library(gavrel)
Rcpp::sourceCpp("tools/bench/baselines.cpp")
source("tools/bench/timing.R")
threads <- min(8L, parallel::detectCores())
year <- 8760L
hours <- as.integer(Sys.getenv("GAVREL_BENCH_HOURS", year))

# Stations over a region and a reading of each every hour, 5% of them
# missing; the crowd's first 5% read 1.5 too high.
hourly_network <- function(n, hours, sd, biased = 0) {
  lon <- runif(n, 5, 10)
  lat <- runif(n, 45, 50)
  hour <- rep(seq_len(hours), each = n)
  station <- rep(seq_len(n), times = hours)
  kept <- runif(n * hours) >= 0.05
  hour <- hour[kept]
  station <- station[kept]
  data.frame(station = station, lon = lon[station], lat = lat[station], hour = hour,
             t = sin(lon[station]) + cos(lat[station]) + sin(hour / 4) +
               rnorm(length(hour), sd = sd) + ifelse(station <= biased, 1.5, 0))
}

# Leave-one-out cross-validation by hour: 720 hours of 300 primary and
# 1,000 secondary stations, the median of three runs.
cv_case <- function() {
  set.seed(6)
  a <- hourly_network(300, 720, 0.1)
  b <- hourly_network(1000, 720, 0.3)
  seconds <- median(time_interleaved(list(cv = function() {
    cv_blend(a, b, values = "t", by = "hour", threads = threads)
  }), rounds = 3))
  sprintf(paste("cv_blend(by = \"hour\"), leave-one-out: 720 hours of 300 primary + 1,000",
                "secondary stations (5%% absent), %d threads: %.2f s (median of 3), %s primary",
                "rows"), threads, seconds, format(nrow(a), big.mark = ","))
}
if (Sys.getenv("GAVREL_BENCH_CV") == "only") {
  writeLines(cv_case())
  quit(save = "no")
}

set.seed(5)
primary <- hourly_network(100, hours, 0.1)
crowd <- hourly_network(3000, hours, 0.3, biased = 150)
start <- now_seconds()
screened <- screen_secondary(primary, crowd, values = "t", by = "hour", station = "station",
                             threads = threads)
seconds <- now_seconds() - start
per_station <- tapply(screened$station_flagged, screened$station, any)
caught <- sum(per_station[1:150])
false <- sum(per_station[-(1:150)])
line <- sprintf(paste("screen_secondary(): %s hours of 3,000 crowd + 100 primary stations (5%%",
                      "absent), by hour and station, %d threads: %.1f s, %s readings, %.0f ns per",
                      "reading; biased stations caught %d of 150, good ones flagged %d of 2,850;",
                      "peak resident memory of the process %s MB"),
                format(hours, big.mark = ","), threads, seconds,
                format(nrow(crowd), big.mark = ","), 1e9 * seconds / nrow(crowd), caught, false,
                sub("^VmHWM:\\s*([0-9]+) kB$", "\\1",
                    grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)) |>
                  as.numeric() %/% 1024)
if (hours < year) {
  line <- c(line, sprintf(paste("Scaled down from the year (8,760 hours): the time grows with",
                                "the readings, so the year takes about %.0f s here."),
                          seconds * year / hours))
}
# the year's run starts the report; shorter runs are added below it
results <- "tools/bench/screen-results.txt"
header <- sprintf("gavrel benchmark, %s, %s, %d cores", Sys.Date(), R.version.string,
                  parallel::detectCores())
report <- if (file.exists(results) && hours < year) c(readLines(results), line) else
  c(header, line)
# the cross-validation after the year, so that it leaves the year's peak alone
line <- c(line, cv_case())
report <- c(report, line[length(line)])
writeLines(line)
writeLines(report, results)
