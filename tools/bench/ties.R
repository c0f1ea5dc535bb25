# Benchmark of searches whose candidates tie or run long, against the brute
# force: every distance (one haversine_matrix() of stations and queries),
# then order() on each query's column. Written to
# tools/bench/ties-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/ties.R
# With GAVREL_BASELINE_LIB naming a library that holds an earlier build of
# gavrel (and GAVREL_BASELINE_LABEL saying which build it is), the same rows
# are also timed with that build, in a fresh process, and its ratios noted.
library(gavrel)
Rcpp::sourceCpp("tools/bench/baselines.cpp")
source("tools/bench/timing.R")
# set in the fresh process that times the earlier build: a file for its rows
baseline_rows <- Sys.getenv("GAVREL_BASELINE_ROWS")
rounds <- if (nzchar(baseline_rows)) 3 else 7

brute_force <- function(lon, lat, at_lon, at_lat, k) {
  d <- haversine_matrix(lon, lat, at_lon, at_lat, threads = 1)
  lapply(seq_along(at_lon), function(i) utils::head(order(d[, i]), k))
}

set.seed(12)
# One station copied 16,000 times among 500 others, in rows of no order,
# with queries around it: each query's nearest are 16,000 ties.
copies <- local({
  lon <- c(rep(5, 16000), runif(500, 0, 10))
  lat <- c(rep(45, 16000), runif(500, 40, 50))
  shuffled <- sample(length(lon))
  list(lon = lon[shuffled], lat = lat[shuffled])
})
around <- list(lon = runif(400, 4, 6), lat = runif(400, 44, 46))
t <- time_interleaved(list(
  gavrel = function() find_neighbours(copies$lon, copies$lat, around$lon, around$lat, 4, threads = 1),
  brute = function() brute_force(copies$lon, copies$lat, around$lon, around$lat, 4)), rounds)
add_row("find_neighbours() 16,000 copies of a station + 500 others, k = 4, vs brute force", 400, t,
        "gavrel", "brute")

# A year of hourly readings of 5 stations in one table, without `by`.
year <- local({
  station <- data.frame(lon = runif(5, 0, 10), lat = runif(5, 40, 50))
  rows <- rep(1:5, 8760)
  data.frame(station[rows, ], t = rnorm(length(rows)), rh = rnorm(length(rows)))
})
year_at <- data.frame(lon = runif(200, 0, 10), lat = runif(200, 40, 50))
t <- time_interleaved(list(
  gavrel = function() suppressMessages(blend_at(year_at, year, values = c("t", "rh"), k_a = 16,
                                                threads = 1), classes = "gavrel_repeated_places"),
  brute = function() brute_force(year$lon, year$lat, year_at$lon, year_at$lat, 16)), rounds)
add_row("blend_at() a year of hours at 5 stations without by, k = 16, vs brute-force search", 200,
        t, "gavrel", "brute")

# A tight cluster (sd 0.01 degrees) of 20,000 searched from within for all
# but one of its points, and for all of them.
cluster <- list(lon = 5 + rnorm(20000, 0, 0.01), lat = 45 + rnorm(20000, 0, 0.01))
inside <- list(lon = 5 + rnorm(100, 0, 0.01), lat = 45 + rnorm(100, 0, 0.01))
for (k in c(19999, 20000)) {
  t <- time_interleaved(list(
    gavrel = function() find_neighbours(cluster$lon, cluster$lat, inside$lon, inside$lat, k,
                                        threads = 1),
    brute = function() brute_force(cluster$lon, cluster$lat, inside$lon, inside$lat, k)), rounds)
  add_row(sprintf("find_neighbours() tight cluster of 20,000, k = %s, vs brute force",
                  format(k, big.mark = ",")), 100, t, "gavrel", "brute")
}

# Leave-one-out of 345,000 readings at 23 places (15,000 hours of them in
# one table, without `by`) with 2,000 secondary stations, at 8 threads,
# against the same rows at as many scattered places: every row's k-th ties
# with the 15,000 others at its place.
cv_rows <- local({
  places <- data.frame(lon = runif(23, 5, 10), lat = runif(23, 45, 50))
  n <- 345000
  list(few = data.frame(places[rep(1:23, length.out = n), ], t = rnorm(n), rh = rnorm(n)),
       scattered = data.frame(lon = runif(n, 5, 10), lat = runif(n, 45, 50), t = rnorm(n),
                              rh = rnorm(n)),
       b = data.frame(lon = runif(2000, 5, 10), lat = runif(2000, 45, 50), t = rnorm(2000),
                      rh = rnorm(2000)))
})
cv_threads <- min(8L, parallel::detectCores())
cv_of <- function(a) function() {
  suppressMessages(cv_blend(a, cv_rows$b, values = c("t", "rh"), threads = cv_threads),
                   classes = "gavrel_repeated_places")
}
t <- time_interleaved(list(few = cv_of(cv_rows$few), scattered = cv_of(cv_rows$scattered)),
                      min(rounds, 3))
add_row(sprintf(paste("cv_blend() leave-one-out, 345,000 rows at 23 places vs at 345,000",
                      "places, 2,000 secondary stations, %d threads"), cv_threads), 345000, t,
        "few", "scattered")

if (nzchar(baseline_rows)) {
  saveRDS(do.call(rbind, rows), baseline_rows)
  quit(save = "no")
}
notes <- character(0)
baseline <- Sys.getenv("GAVREL_BASELINE_LIB")
if (nzchar(baseline)) {
  file <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), "tools/bench/ties.R",
                    env = c(paste0("R_LIBS=", baseline), paste0("GAVREL_BASELINE_ROWS=", file)))
  if (status != 0) stop("the earlier build's run failed")
  before <- readRDS(file)
  label <- Sys.getenv("GAVREL_BASELINE_LABEL", "the earlier build")
  notes <- sprintf("%s: %s ms with %s, ratio %.3f (3 rounds)", before$comparison, before$ms,
                   label, before$ratio)
}
write_report("tools/bench/ties-results.txt", "n: queries", notes)
