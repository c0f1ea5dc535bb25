# Benchmark of the jobs around an estimate: rasters against terra, the
# raster path against plain cell centres, a raster written to a file, hourly
# groups, and cross-validation and tuning against gstat. Written to
# tools/bench/workflow-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/workflow.R
# terra and gstat come from Debian's builds where they can be had, else
# from the user's repositories, getOption("repos").
source("tools/bench/packages.R")
need_packages(c("terra", "gstat", "sf"))
library(gavrel)
Rcpp::sourceCpp("tools/bench/baselines.cpp")
source("tools/bench/timing.R")
terra::terraOptions(progress = 0)
notes <- character(0)

set.seed(2)
stations <- data.frame(lon = runif(2000, 0, 10), lat = runif(2000, 40, 50))
stations$val1 <- sin(stations$lon) + stations$lat / 10
stations$val2 <- cos(stations$lat)
grid <- terra::rast(xmin = 0, xmax = 10, ymin = 40, ymax = 50, ncols = 500, nrows = 500,
                    crs = "EPSG:4326", vals = 1)
centres <- as.data.frame(terra::xyFromCell(grid, seq_len(terra::ncell(grid))))
names(centres) <- c("lon", "lat")
points <- as.matrix(stations[c("lon", "lat", "val1")])
# GDAL's gridding, which terra calls, takes every core unless
# GDAL_NUM_THREADS holds it to the thread count it is compared on
terra_on <- function(threads) function() {
  Sys.setenv(GDAL_NUM_THREADS = threads)
  terra::interpIDW(grid, points, radius = 1, power = 2, maxPoints = 16)
}
t <- time_interleaved(list(
  t1 = function() blend_at(grid, stations, values = c("val1", "val2"), k_a = 16, threads = 1),
  t8 = function() blend_at(grid, stations, values = c("val1", "val2"), k_a = 16, threads = 8),
  centres = function() blend_at(centres, stations, values = c("val1", "val2"), k_a = 16, threads = 8),
  terra1 = terra_on(1), terra8 = terra_on(8)), rounds = 15)
Sys.unsetenv("GDAL_NUM_THREADS")
add_row("blend_at() 500 x 500 raster vs terra::interpIDW() (planar degrees), both on 1 thread",
        2.5e5, t, "t1", "terra1")
add_row("blend_at() 500 x 500 raster vs terra::interpIDW() (planar degrees), both on 8 threads",
        2.5e5, t, "t8", "terra8")
add_row("blend_at() raster vs data frame of its cell centres, 8 threads", 2.5e5, t, "t8",
        "centres")
notes <- c(notes, paste("terra::interpIDW() weighs by planar distance in degrees the first 16",
                        "stations it meets within the radius, unranked (radius = 1, power = 2,",
                        "maxPoints = 16), one value layer, on GDAL_NUM_THREADS threads;",
                        "blend_at() the 16 nearest by great-circle distance, two values and counts."))

# A projected grid of the same stations, whose cells share no longitude or
# latitude: the cost of its projection and of distances formed directly.
box <- terra::as.polygons(terra::ext(0, 10, 40, 50), crs = "EPSG:4326")
projected <- terra::rast(terra::ext(terra::project(box, "EPSG:3035")), ncols = 500, nrows = 500,
                         crs = "EPSG:3035", vals = 1)
t <- time_interleaved(list(
  projected = function() blend_at(projected, stations, values = c("val1", "val2"), k_a = 16, threads = 8),
  lonlat = function() blend_at(grid, stations, values = c("val1", "val2"), k_a = 16, threads = 8)),
  rounds = 15)
add_row("blend_at() 500 x 500 projected raster (EPSG:3035) vs lonlat raster, 8 threads", 2.5e5, t,
        "projected", "lonlat")

# The same raster jobs with an earlier build of the package, when
# GAVREL_BASELINE_LIB names the library it is installed in (and
# GAVREL_BASELINE_LABEL says which build it is): each build in
# fresh processes, taken in turn, the median of 7 calls in each.
baseline <- Sys.getenv("GAVREL_BASELINE_LIB")
if (nzchar(baseline)) {
  job <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(gavrel)); terra::terraOptions(progress = 0); set.seed(2)",
    "stations <- data.frame(lon = runif(2000, 0, 10), lat = runif(2000, 40, 50))",
    "stations$val1 <- sin(stations$lon) + stations$lat / 10; stations$val2 <- cos(stations$lat)",
    "grid <- terra::rast(xmin = 0, xmax = 10, ymin = 40, ymax = 50, ncols = 500, nrows = 500,",
    "                    crs = 'EPSG:4326', vals = 1)",
    "box <- terra::as.polygons(terra::ext(0, 10, 40, 50), crs = 'EPSG:4326')",
    "projected <- terra::rast(terra::ext(terra::project(box, 'EPSG:3035')), ncols = 500,",
    "                         nrows = 500, crs = 'EPSG:3035', vals = 1)",
    "run <- function(at, threads) median(replicate(7, system.time(blend_at(at, stations,",
    "  values = c('val1', 'val2'), k_a = 16, threads = threads))[['elapsed']]))",
    "cat(run(grid, 1), run(grid, 8), run(projected, 8), '\n')"), job)
  rscript <- file.path(R.home("bin"), "Rscript")
  runs <- list(now = NULL, before = NULL)
  for (round in 1:3) {
    runs$now <- rbind(runs$now, scan(text = system2(rscript, job, stdout = TRUE), quiet = TRUE))
    runs$before <- rbind(runs$before, scan(text = system2(
      rscript, job, stdout = TRUE, env = paste0("R_LIBS=", baseline)), quiet = TRUE))
  }
  now <- apply(runs$now, 2, median)
  before <- apply(runs$before, 2, median)
  jobs <- c("lonlat raster, 1 thread", "lonlat raster, 8 threads", "projected raster, 8 threads")
  label <- Sys.getenv("GAVREL_BASELINE_LABEL", "the earlier build")
  notes <- c(notes, sprintf("%s: %.0f ms now, %.0f ms with %s (ratio %.2f)",
                            jobs, 1000 * now, 1000 * before, label, now / before))
}

# A 10^7-cell raster written block by block, in a fresh process whose peak
# resident memory is read from the kernel.
script <- tempfile(fileext = ".R")
writeLines(c(
  "library(gavrel); terra::terraOptions(progress = 0, memmax = 0.5)",
  "set.seed(2)",
  "stations <- data.frame(lon = runif(2000, 0, 10), lat = runif(2000, 40, 50))",
  "stations$val1 <- stations$lon; stations$val2 <- stations$lat",
  "grid <- terra::rast(xmin = 0, xmax = 10, ymin = 40, ymax = 50, ncols = 4000, nrows = 2500,",
  "                    crs = 'EPSG:4326', vals = 1)",
  "file <- tempfile(fileext = '.tif')",
  "start <- Sys.time()",
  "r <- blend_at(grid, stations, values = c('val1', 'val2'), k_a = 16, threads = 8, filename = file)",
  "elapsed <- as.numeric(difftime(Sys.time(), start, units = 'secs'))",
  "peak <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
  "cat(sprintf('%.1f %s %.0f\\n', elapsed, gsub('[^0-9]', '', peak), file.size(file) / 2^20))"),
  script)
out <- strsplit(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE), " ")
out <- as.numeric(out[[length(out)]])
notes <- c(notes, sprintf(paste(
  "10^7-cell raster (4000 x 2500) from 2,000 stations to a file, 8 threads: %.1f s,",
  "peak resident memory %.0f MB (terra memmax 0.5 GB), file %.0f MB of doubles"),
  out[1], out[2] / 1024, out[3]))

# 24 complete hourly groups of 10^4 stations on 10^5 queries: one search shared
stations <- data.frame(lon = runif(1e4, -10, 30), lat = runif(1e4, 35, 60))
hourly <- do.call(rbind, lapply(0:23, function(h) {
  cbind(stations, val1 = sin(stations$lon + h), val2 = h + stations$lat, hour = h)
}))
one_hour <- hourly[hourly$hour == 0, ]
queries <- data.frame(lon = runif(1e5, -10, 30), lat = runif(1e5, 35, 60))
t <- time_interleaved(list(
  hours = function() blend_at(queries, hourly, values = c("val1", "val2"), by = "hour", threads = 8),
  one = function() blend_at(queries, one_hour, values = c("val1", "val2"), threads = 8)), rounds = 9)
add_row("blend_at() 24 hourly groups vs one group (10^4 stations, 10^5 queries)", 1e5, t,
        "hours", "one")

# Leave-one-out on 2,000 stations against gstat's brute force, one run each
stations <- data.frame(lon = runif(2000, 0, 10), lat = runif(2000, 40, 50))
stations$val1 <- sin(stations$lon) + stations$lat / 10
stations$val2 <- cos(stations$lat)
as_sf <- sf::st_as_sf(stations, coords = c("lon", "lat"), crs = 4326)
t <- time_interleaved(list(
  gavrel = function() cv_blend(stations, k_a = 16, power_a = 2, values = c("val1", "val2"), threads = 1),
  gstat = function() gstat::krige.cv(val1 ~ 1, as_sf, nmax = 16, set = list(idp = 2),
                                     verbose = FALSE)), rounds = 1)
add_row("cv_blend() leave-one-out, 1 thread vs gstat::krige.cv(), nmax = 16", 2e3, t, "gavrel",
        "gstat")

# Tuning a 100-row grid against one cross-validation with one row's settings
primary <- data.frame(lon = runif(1e4, -10, 30), lat = runif(1e4, 35, 60))
primary$val1 <- sin(primary$lon) + primary$lat / 10
primary$val2 <- cos(primary$lat)
secondary <- data.frame(lon = runif(5e4, -10, 30), lat = runif(5e4, 35, 60))
secondary$val1 <- sin(secondary$lon) + secondary$lat / 10 + 0.1
secondary$val2 <- cos(secondary$lat)
tune_grid <- expand.grid(power_a = c(1, 2, 3, 4), blend_slope = c(-1, -0.5, 0, 0.5, 1),
                         blend_intercept = c(-2, -1, 0, 1, 2))
t <- time_interleaved(list(
  tune = function() tune_blend(primary, secondary, tune_grid, k_a = 16, k_b = 8, values = c("val1", "val2"),
                               threads = 8),
  cv = function() cv_blend(primary, secondary, k_a = 16, k_b = 8, values = c("val1", "val2"), threads = 8)), rounds = 7)
add_row("tune_blend() 100 rows vs one cv_blend() (10^4 + 5 x 10^4 stations)", 100, t, "tune",
        "cv")

write_report("tools/bench/workflow-results.txt",
             "n: raster cells, queries, stations or grid rows", notes)
