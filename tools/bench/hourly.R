# Benchmark of the job users run most over time: one map per hour from
# networks whose stations come and go. Written to
# tools/bench/hourly-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/hourly.R
# GAVREL_HOURLY_ROWS (say "complete,own") runs those cases alone, of hours,
# complete, own, tune, year, month and beyond, and prints them without
# writing the results file.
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
only <- strsplit(Sys.getenv("GAVREL_HOURLY_ROWS"), ",", fixed = TRUE)[[1]]
runs <- function(case) !length(only) || case %in% only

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
# the places of the complete hours, which tuning takes too
places <- data.frame(lon = runif(5000, 0, 10), lat = runif(5000, 40, 50))
if (runs("hours")) {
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
}

if (runs("complete")) {
  # 24 complete hours at the same 5,000 + 5,000 stations, 5 x 10^4 points,
  # against one of those hours alone
  complete_hours <- function(shift) {
    do.call(rbind, lapply(1:24, function(h) {
      data.frame(places, t = sin(places$lon + h / 5) + shift, rh = cos(places$lat - h / 7), hour = h)
    }))
  }
  complete_a <- complete_hours(0)
  complete_b <- complete_hours(0.2)
  many_queries <- data.frame(lon = runif(5e4, 0, 10), lat = runif(5e4, 40, 50))
  t <- time_interleaved(list(
    by = function() blend_at(many_queries, complete_a, complete_b, k_a = 16, k_b = 8,
                             values = c("t", "rh"), by = "hour", threads = threads),
    one = function() blend_at(many_queries, complete_a[complete_a$hour == 1, ],
                              complete_b[complete_b$hour == 1, ], k_a = 16, k_b = 8,
                              values = c("t", "rh"), threads = threads)), rounds = 3)
  add_row(sprintf("by 24 complete hours vs one of them (5,000 + 5,000 stations), %d threads",
                  threads), 24 * 5e4, t, "by", "one")
}

if (runs("own")) {
  # 400 groups of 250 places each of their own (sensors that move, or live
  # briefly), at 2,000 points, against a loop of single calls
  own <- do.call(rbind, lapply(1:400, function(g) {
    data.frame(lon = runif(250, 0, 10), lat = runif(250, 40, 50), t = rnorm(250), rh = rnorm(250),
               hour = g)
  }))
  own_queries <- data.frame(lon = runif(2000, 0, 10), lat = runif(2000, 40, 50))
  t <- time_interleaved(list(
    by = function() blend_at(own_queries, own, k_a = 16, values = c("t", "rh"), by = "hour",
                             threads = threads),
    loop = function() {
      for (g in 1:400) {
        blend_at(own_queries, own[own$hour == g, ], k_a = 16, values = c("t", "rh"),
                 threads = threads)
      }
    }), rounds = 3)
  add_row(sprintf("by 400 groups of 250 places of their own vs 400 single calls, %d threads",
                  threads), 400 * 2000, t, "by", "loop")
}

if (runs("tune")) {
  # tune_blend() over 120 groups under a plan of 2 workers, against in
  # process: a job small enough to stay in process, and one ten times larger
  tune_grid <- expand.grid(power_a = c(1, 2, 3), k_a = c(4, 8))
  tune_row <- function(stations, label) {
    tune_hours <- do.call(rbind, lapply(1:120, function(h) {
      data.frame(places[1:stations, ], t = rnorm(stations), rh = rnorm(stations), hour = h)
    }))
    tune_by <- function() {
      tune_blend(tune_hours, NULL, tune_grid, values = c("t", "rh"), by = "hour", threads = 1)
    }
    invisible(tune_by())
    in_process <- time_interleaved(list(tune = tune_by), rounds = 3)
    old_plan <- future::plan(future::multisession, workers = 2)
    invisible(tune_by())  # the workers start
    on_workers <- time_interleaved(list(tune = tune_by), rounds = 3)
    future::plan(old_plan)
    add_row(sprintf("tune_blend(by =) over 120 groups of %s, multisession of 2 workers vs in process, 1 thread each",
                    label),
            120 * stations, cbind(workers = on_workers[, 1], process = in_process[, 1]),
            "workers", "process")
  }
  tune_row(200, "200 stations (in process)")
  tune_row(2000, "2,000 stations")
}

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

if (runs("year")) {
  # A year of hours from 100 + 1,000 stations at 2,500 points
  year <- in_fresh_process(function(hourly_network, threads, seconds) {
    primary <- hourly_network(100, 8760, 0.05)
    secondary <- hourly_network(1000, 8760, 0.05, shift = 0.2)
    queries <- data.frame(lon = runif(2500, 0, 10), lat = runif(2500, 40, 50))
    elapsed <- seconds(r <- blend_at(queries, primary, secondary, k_a = 16, k_b = 8,
                                     values = c("t", "rh"), by = "hour", threads = threads))
    sizes <- function(x) as.numeric(utils::object.size(x)) / 2^20
    c(elapsed = elapsed, rows = nrow(r), result_mb = sizes(r),
      inputs_mb = sizes(primary) + sizes(secondary) + sizes(queries))
  })
  notes <- c(notes, sprintf(paste(
    "A year (8,760 hours) of 100 + 1,000 stations (5%% absent each hour) at 2,500 points,",
    "%d threads: %.1f s, %s result rows, peak resident memory of the process %.0f MB",
    "for a %.0f MB result and %.0f MB of inputs (inputs + 1.6 x result: %.0f MB)"),
    threads, year[["elapsed"]], format(year[["rows"]], big.mark = ","), year[["peak_mb"]],
    year[["result_mb"]], year[["inputs_mb"]], year[["inputs_mb"]] + 1.6 * year[["result_mb"]]))
}

if (runs("month")) {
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
}

if (runs("beyond")) {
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
}

write_report(if (length(only)) tempfile() else "tools/bench/hourly-results.txt",
             "n: queries times hours", notes)
