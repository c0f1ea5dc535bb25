# Benchmark of the jobs whose cost once jumped far past the same job in a
# slightly other shape: a series with an outage hour, a radius search with
# no bound on the count, cross-validation over thousands of folds, long
# series by hour and their screening. Each row times both shapes side by
# side. Written to tools/bench/cliffs-results.txt.
# Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/cliffs.R
# GAVREL_CLIFF_ROWS (say "radius,folds") runs those cases alone, of outage,
# radius, folds, hours (240 hours against a loop, 24 complete hours against
# one) and screen (720 hours against a loop), and prints them without
# writing the results file.
library(gavrel)
Rcpp::sourceCpp("tools/bench/baselines.cpp")
source("tools/bench/timing.R")
threads <- min(8L, parallel::detectCores())
only <- strsplit(Sys.getenv("GAVREL_CLIFF_ROWS"), ",", fixed = TRUE)[[1]]
runs <- function(case) !length(only) || case %in% only
notes <- character(0)
set.seed(49)

if (runs("outage")) {
  # 24 complete hours at 5,000 + 5,000 stations, 20,000 points, and the
  # same series with hour 12 down to 3 primary stations, against the 23
  # hours without it
  places <- data.frame(lon = runif(5000, 0, 10), lat = runif(5000, 40, 50))
  hours_of <- function(hours, shift) {
    do.call(rbind, lapply(hours, function(h) {
      data.frame(places, t = sin(places$lon + h / 5) + shift, rh = cos(places$lat - h / 7),
                 hour = h)
    }))
  }
  full_a <- hours_of(1:24, 0)
  b <- hours_of(1:24, 0.2)
  outage_a <- full_a[full_a$hour != 12 | seq_len(nrow(full_a)) %% 5000 < 3, ]
  without_a <- full_a[full_a$hour != 12, ]
  without_b <- b[b$hour != 12, ]
  queries <- data.frame(lon = runif(2e4, 0, 10), lat = runif(2e4, 40, 50))
  job <- function(a, b) function() {
    blend_at(queries, a, b, k_a = 16, k_b = 8, values = c("t", "rh"), by = "hour",
             threads = threads)
  }
  t <- time_interleaved(list(outage = job(outage_a, b), without = job(without_a, without_b)),
                        rounds = 3)
  add_row(sprintf(paste("by 24 hours with one of 3 primary stations vs the 23 hours without it",
                        "(5,000 + 5,000 stations), %d threads"), threads),
          24 * 2e4, t, "outage", "without")
}

if (runs("radius")) {
  # every station within 5 km of 5,000 points among 10^5, against the 16
  # nearest within the same radius
  stations <- data.frame(lon = runif(1e5, 0, 10), lat = runif(1e5, 40, 50), v = rnorm(1e5))
  queries <- data.frame(lon = runif(5000, 0, 10), lat = runif(5000, 40, 50))
  find <- function(k) function() {
    find_neighbours(stations$lon, stations$lat, queries$lon, queries$lat, k = k,
                    max_dist = 5000, threads = threads)
  }
  blend <- function(k) function() {
    blend_at(queries, stations, k_a = k, max_dist_a = 5000, values = "v", threads = threads)
  }
  t <- time_interleaved(list(all = find(Inf), k16 = find(16)), rounds = 5, inner = 3)
  add_row(sprintf(paste("find_neighbours(k = Inf, max_dist = 5 km) vs k = 16, 10^5 stations,",
                        "5,000 points, %d threads"), threads), 5000, t, "all", "k16")
  t <- time_interleaved(list(all = blend(Inf), k16 = blend(16)), rounds = 5, inner = 3)
  add_row(sprintf(paste("blend_at(k_a = Inf, max_dist_a = 5 km) vs k_a = 16, 10^5 stations,",
                        "5,000 points, %d threads"), threads), 5000, t, "all", "k16")
}

if (runs("folds")) {
  # 20,000 rows in 2,000 random folds, and in spatial folds of 20 km,
  # without `by` against the same folds through a constant `by` column
  table <- data.frame(lon = runif(2e4, 0, 10), lat = runif(2e4, 40, 50), v = rnorm(2e4),
                     one = 1L)
  random <- sample(rep_len(1:2000, 2e4))
  blocks <- spatial_folds(table, size = 2e4)
  cv <- function(folds, by) function() {
    cv_blend(table, folds = folds, k_a = 16, values = "v", by = by, threads = threads)
  }
  t <- time_interleaved(list(plain = cv(random, NULL), by = cv(random, "one")), rounds = 3)
  add_row(sprintf("cv_blend() over 2,000 random folds of 20,000 rows, without vs with `by`, %d threads",
                  threads), 2e4, t, "plain", "by")
  t <- time_interleaved(list(blocks = cv(blocks, NULL), loo = cv(NULL, NULL)), rounds = 3)
  add_row(sprintf(paste("cv_blend() over %s spatial folds of 20 km of 20,000 rows vs",
                        "leave-one-out, %d threads"), format(max(blocks), big.mark = ","),
                  threads), 2e4, t, "blocks", "loo")
  # 4,000 hours of 20 stations in one table, without `by`, in 5 folds of
  # whole stations: each row's own place is all left out
  stations <- data.frame(lon = runif(20, 5.8, 6.5), lat = runif(20, 49.5, 50.1))
  hours <- stations[rep(1:20, 4000), ]
  hours$v <- rnorm(nrow(hours))
  by_station <- rep(1:20, 4000) %% 5
  cv_hours <- function(folds) function() {
    suppressMessages(cv_blend(hours, folds = folds, k_a = 16, values = "v", threads = threads),
                     classes = "gavrel_repeated_places")
  }
  t <- time_interleaved(list(stations = cv_hours(by_station), loo = cv_hours(NULL)), rounds = 3)
  add_row(sprintf(paste("cv_blend() of 4,000 hours of 20 stations without `by`, folds of whole",
                        "stations vs leave-one-out, %d threads"), threads), 8e4, t,
          "stations", "loo")
}

if (runs("hours")) {
  # 5,000 + 5,000 stations, 50,000 scattered points, two values: 240 hours
  # with 5% of the stations absent each hour against a loop of 240 calls,
  # and 24 complete hours against one of them
  places <- data.frame(lon = runif(5000, 0, 10), lat = runif(5000, 40, 50))
  series <- function(hours, absent, shift) {
    do.call(rbind, lapply(hours, function(h) {
      kept <- runif(5000) >= absent
      data.frame(places[kept, ], t = sin(places$lon[kept] + h / 5) + shift,
                 rh = cos(places$lat[kept] - h / 7), hour = h)
    }))
  }
  queries <- data.frame(lon = runif(5e4, 0, 10), lat = runif(5e4, 40, 50))
  call <- function(a, b, by) {
    blend_at(queries, a, b, k_a = 16, k_b = 16, values = c("t", "rh"), by = by,
             threads = threads)
  }
  a <- series(1:240, 0.05, 0)
  b <- series(1:240, 0.05, 0.2)
  loop <- function() {
    for (h in 1:240) call(a[a$hour == h, -5], b[b$hour == h, -5], NULL)
  }
  t <- time_interleaved(list(by = function() call(a, b, "hour"), loop = loop), rounds = 3)
  add_row(sprintf(paste("by 240 hours vs 240 single calls (5,000 + 5,000 stations, 5%% absent,",
                        "50,000 points, two values), %d threads"), threads),
          240 * 5e4, t, "by", "loop")
  a <- series(1:24, 0, 0)
  b <- series(1:24, 0, 0.2)
  t <- time_interleaved(list(by = function() call(a, b, "hour"),
                             one = function() call(a[a$hour == 1, -5], b[b$hour == 1, -5], NULL)),
                        rounds = 5)
  add_row(sprintf(paste("by 24 complete hours vs one of them (5,000 + 5,000 stations, 50,000",
                        "points, two values), %d threads"), threads), 24 * 5e4, t, "by", "one")
}

if (runs("screen")) {
  # 720 hours of 3,000 crowd stations (the first 150 read 1.5 too high) and
  # 100 primary ones, 5% absent each hour, screened by hour against a loop
  # of single hours
  network <- function(n, sd, biased) {
    lon <- runif(n, 5, 10)
    lat <- runif(n, 45, 50)
    hour <- rep(1:720, each = n)
    station <- rep(seq_len(n), times = 720)
    kept <- runif(n * 720) >= 0.05
    data.frame(station = station[kept], lon = lon[station[kept]], lat = lat[station[kept]],
               hour = hour[kept],
               t = sin(lon[station[kept]]) + cos(lat[station[kept]]) + sin(hour[kept] / 4) +
                 rnorm(sum(kept), sd = sd) + ifelse(station[kept] <= biased, 1.5, 0))
  }
  primary <- network(100, 0.1, 0)
  crowd <- network(3000, 0.3, 150)
  screened <- NULL
  # the checks in time, which single hours cannot make, apart
  by_hour <- function(in_time) function() {
    off <- if (in_time) list() else list(stuck_run = Inf, z_spike = Inf)
    screened <<- do.call(screen_secondary,
                         c(list(primary, crowd, values = "t", by = "hour", station = "station",
                                threads = threads), off))
  }
  loop <- function() {
    for (h in 1:720) {
      screen_secondary(primary[primary$hour == h, ], crowd[crowd$hour == h, ], values = "t",
                       threads = threads)
    }
  }
  t <- time_interleaved(list(by = by_hour(FALSE), loop = loop, in_time = by_hour(TRUE)),
                        rounds = 3)
  caught <- tapply(screened$station_flagged, screened$station, any)
  add_row(sprintf(paste("screen_secondary(by = \"hour\") over 720 hours of 3,000 crowd + 100",
                        "primary stations vs 720 single hours, %d threads"), threads),
          nrow(crowd), t, "by", "loop")
  add_row(sprintf(paste("the same with its checks in time (stuck runs, spikes) vs without them,",
                        "%d threads"), threads), nrow(crowd), t, "in_time", "by")
  notes <- c(notes, sprintf(paste("Screening 720 hours by hour: biased crowd stations caught %d",
                                  "of 150, good ones flagged %d of 2,850."),
                            sum(caught[1:150]), sum(caught[-(1:150)])))
}

write_report(if (length(only)) tempfile() else "tools/bench/cliffs-results.txt",
             "n: queries (times hours)", notes)
