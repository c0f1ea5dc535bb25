# Benchmark of screening a crowd network: a year of hourly readings from
# 3,000 crowd stations against 100 primary ones, at 8 threads. Written to
# tools/bench/screen-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/screen.R
# GAVREL_BENCH_HOURS=<n> runs n hours instead of the year, for a machine
# or a session that cannot wait for the year; the report says so.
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
writeLines(line)
writeLines(report, results)
