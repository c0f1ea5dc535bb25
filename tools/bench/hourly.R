# Benchmark of the job users run most over time: one map per hour from
# networks whose stations come and go. Written to
# tools/bench/hourly-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/hourly.R
# terra comes from Debian's build where it can be had, else from the user's
# repositories, getOption("repos").
if (!requireNamespace("terra", quietly = TRUE)) {
  if (nzchar(Sys.which("apt-get")) && Sys.info()[["effective_user"]] == "root") {
    system2("apt-get", c("install", "-y", "-qq", "r-cran-terra"))
  }
  if (!requireNamespace("terra", quietly = TRUE)) {
    install.packages("terra", repos = getOption("repos"))
  }
}
library(gavrel)
Rcpp::sourceCpp("tools/bench/baselines.cpp")
source("tools/bench/timing.R")
terra::terraOptions(progress = 0)
notes <- character(0)
threads <- min(8L, parallel::detectCores())

# Stations over a region, and `hours` hourly readings of each, a share
# `absent` of them missing in each hour: one row per reading, hour by hour.
hourly_network <- function(n, hours, absent, shift = 0) {
  lon <- runif(n, 0, 10)
  lat <- runif(n, 40, 50)
  times <- as.POSIXct("2026-01-01", tz = "UTC") + 3600 * seq_len(hours)
  hour <- rep(seq_len(hours), each = n)
  station <- rep(seq_len(n), times = hours)
  kept <- runif(n * hours) >= absent
  hour <- hour[kept]
  station <- station[kept]
  data.frame(lon = lon[station], lat = lat[station], t = sin(lon[station] + hour / 5) + shift,
             rh = cos(lat[station] - hour / 7), hour = times[hour])
}

set.seed(32)
# 240 hours, 300 + 3,000 stations, 5% of readings missing in each hour
primary <- hourly_network(300, 240, 0.05)
secondary <- hourly_network(3000, 240, 0.05, shift = 0.2)
queries <- data.frame(lon = runif(3600, 0, 10), lat = runif(3600, 40, 50))
hours <- sort(unique(primary$hour))
one_call_each <- function() {
  for (h in hours) {
    blend_at(queries, primary[primary$hour == h, ], secondary[secondary$hour == h, ], k_a = 16,
             k_b = 8, values = c("t", "rh"), threads = threads)
  }
}
t <- time_interleaved(list(
  by = function() blend_at(queries, primary, secondary, k_a = 16, k_b = 8,
                           values = c("t", "rh"), by = "hour", threads = threads),
  loop = one_call_each), rounds = 3)
add_row(sprintf("by 240 hours vs 240 single calls (300 + 3,000 stations, 5%% absent), %d threads",
                threads), 240 * 3600, t, "by", "loop")

# The long jobs each run in a fresh R process, so that its peak memory is its own.
in_fresh_process <- function(job, ...) {
  callr::r(function(job, hourly_network, threads, ...) {
    library(gavrel)
    terra::terraOptions(progress = 0)
    set.seed(33)
    # the job times its blend_at() call alone; the tables' making is not counted
    seconds <- function(expr) system.time(expr)[["elapsed"]]
    what <- job(hourly_network, threads, seconds, ...)
    peak <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    c(peak_mb = as.numeric(gsub("[^0-9]", "", peak)) / 1024, what)
  }, args = list(job = job, hourly_network = hourly_network, threads = threads, ...))
}

# A year of hours from 100 + 1,000 stations at 2,500 points
year <- in_fresh_process(function(hourly_network, threads, seconds) {
  primary <- hourly_network(100, 8760, 0.05)
  secondary <- hourly_network(1000, 8760, 0.05, shift = 0.2)
  queries <- data.frame(lon = runif(2500, 0, 10), lat = runif(2500, 40, 50))
  elapsed <- seconds(r <- blend_at(queries, primary, secondary, k_a = 16, k_b = 8,
                                   values = c("t", "rh"), by = "hour", threads = threads))
  c(elapsed = elapsed, rows = nrow(r))
})
notes <- c(notes, sprintf(paste(
  "A year (8,760 hours) of 100 + 1,000 stations (5%% absent each hour) at 2,500 points,",
  "%d threads: %.1f s, %s result rows, peak resident memory of the process %.0f MB"),
  threads, year[["elapsed"]], format(year[["rows"]], big.mark = ","), year[["peak_mb"]]))

# A month of hours on a 500 x 500 raster, written to files of single floats
month <- in_fresh_process(function(hourly_network, threads, seconds) {
  primary <- hourly_network(100, 720, 0.05)
  secondary <- hourly_network(1000, 720, 0.05, shift = 0.2)
  grid <- terra::rast(xmin = 0, xmax = 10, ymin = 40, ymax = 50, ncols = 500, nrows = 500,
                      crs = "EPSG:4326")
  folder <- tempfile("gavrel-month-")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  elapsed <- seconds(blend_at(grid, primary, secondary, k_a = 16, k_b = 8,
                              values = c("t", "rh"), by = "hour", threads = threads,
                              filename = file.path(folder, "month.tif"), datatype = "FLT4S"))
  c(elapsed = elapsed, mb = sum(file.size(list.files(folder, full.names = TRUE))) / 2^20)
})
notes <- c(notes, sprintf(paste(
  "A month (720 hours) on a 500 x 500 raster from 100 + 1,000 stations, to files of FLT4S,",
  "%d threads: %.1f s, %.0f MB of files, peak resident memory of the process %.0f MB"),
  threads, month[["elapsed"]], month[["mb"]], month[["peak_mb"]]))

# 48 hours on a 1000 x 1400 raster, without filename, where terra is
# allowed 2 GB: the result, four times larger, goes to temporary files
beyond <- in_fresh_process(function(hourly_network, threads, seconds) {
  terra::terraOptions(memmax = 2)
  primary <- hourly_network(100, 48, 0.05)
  secondary <- hourly_network(1000, 48, 0.05, shift = 0.2)
  grid <- terra::rast(xmin = 0, xmax = 10, ymin = 40, ymax = 50, ncols = 1400, nrows = 1000,
                      crs = "EPSG:4326")
  elapsed <- seconds(r <- blend_at(grid, primary, secondary, k_a = 16, k_b = 8,
                                   values = c("t", "rh"), by = "hour", threads = threads))
  files <- unique(unlist(lapply(seq_along(r), function(i) terra::sources(r[i]))))
  c(elapsed = elapsed, gb = 48 * 4 * terra::ncell(grid) * 8 / 2^30,
    on_disk = all(nzchar(files)), mb = sum(file.size(files)) / 2^20)
})
notes <- c(notes, sprintf(paste(
  "48 hours on a 1000 x 1400 raster without filename, terra allowed 2 GB (memmax):",
  "a %.1f GB result, on temporary files: %s (%.0f MB); %d threads: %.1f s, peak resident",
  "memory of the process %.0f MB"),
  beyond[["gb"]], if (beyond[["on_disk"]] == 1) "yes" else "no", beyond[["mb"]], threads,
  beyond[["elapsed"]], beyond[["peak_mb"]]))

write_report("tools/bench/hourly-results.txt", "n: queries times hours", notes)
