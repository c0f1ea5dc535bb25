# Benchmark of the jobs whose cost once jumped far past the same job in a
# slightly other shape: a series with an outage hour, a radius search with
# no bound on the count, cross-validation over thousands of folds. Each row
# times both shapes side by side. Written to tools/bench/cliffs-results.txt.
# Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/cliffs.R
# GAVREL_CLIFF_ROWS (say "radius,folds") runs those cases alone, of outage,
# radius and folds, and prints them without writing the results file.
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
}

write_report(if (length(only)) tempfile() else "tools/bench/cliffs-results.txt",
             "n: queries (times hours)", notes)
