# Benchmark: gavrel against what a user would otherwise pick and against plain
# loops of the same formulas over raw arrays. Prints one table; every row is
# measured in the same run, by interleaved rounds. Run from the project root:
#   Rscript tools/install.R && Rscript bench/bench.R
repos <- "https://cloud.r-project.org"
for (p in c("Rcpp", "geosphere", "geodist")) {
  if (!requireNamespace(p, quietly = TRUE)) {
    # geosphere's C++ needs C++17 (three-argument hypot), which R 4.2 does not default to
    makevars <- tempfile()
    writeLines("CXX = g++ -std=gnu++17", makevars)
    previous_makevars <- Sys.getenv("R_MAKEVARS_USER")
    Sys.setenv(R_MAKEVARS_USER = makevars)
    install.packages(p, repos = repos)
    Sys.setenv(R_MAKEVARS_USER = previous_makevars)
  }
}
library(gavrel)

# The baselines, compiled with the same compiler and flags as the package.
Rcpp::sourceCpp(code = '
#include <Rcpp.h>
#include <chrono>
#include <cmath>

// [[Rcpp::export]]
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The distance formulas over equal-length vectors, one element at a time.
// [[Rcpp::export]]
Rcpp::NumericVector plain_haversine(Rcpp::NumericVector lon1, Rcpp::NumericVector lat1,
                                    Rcpp::NumericVector lon2, Rcpp::NumericVector lat2, double r) {
  const R_xlen_t n = lon1.size(); const double k = 0.017453292519943295;
  Rcpp::NumericVector out(Rcpp::no_init(n));
  const double *x1 = lon1.begin(), *y1 = lat1.begin(), *x2 = lon2.begin(), *y2 = lat2.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isnan(x1[i]) || std::isnan(y1[i]) || std::isnan(x2[i]) || std::isnan(y2[i])) { out[i] = NA_REAL; continue; }
    double t = std::sin((y2[i] - y1[i]) * k * 0.5), s = std::sin((x2[i] - x1[i]) * k * 0.5);
    double a = std::cos(y1[i] * k) * std::cos(y2[i] * k) * s * s + t * t;
    if (a > 1.0) a = 1.0;
    out[i] = (r + r) * std::asin(std::sqrt(a));
  }
  return out;
}

// The math-library calls that the distances make, and nothing else: the
// floor that the arithmetic of the formulas sets. Their arguments are prepared
// beforehand and `out` (five times as long) is allocated beforehand.
// [[Rcpp::export]]
void math_calls_only(Rcpp::NumericVector half_dlat, Rcpp::NumericVector half_dlon,
                     Rcpp::NumericVector lat1_rad, Rcpp::NumericVector lat2_rad,
                     Rcpp::NumericVector term, Rcpp::NumericVector out) {
  const R_xlen_t n = half_dlat.size(); double* o = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) o[i] = std::sin(half_dlat[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[n + i] = std::sin(half_dlon[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[2 * n + i] = std::cos(lat1_rad[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[3 * n + i] = std::cos(lat2_rad[i]);
  for (R_xlen_t i = 0; i < n; ++i) o[4 * n + i] = std::asin(std::sqrt(term[i]));
}

// The same for the batch: one pow per item, into `out`.
// [[Rcpp::export]]
void pow_calls_only(Rcpp::NumericVector d_a, double pa, Rcpp::NumericVector d_b, double pb,
                    Rcpp::NumericVector out) {
  const R_xlen_t n = d_a.size(), m = d_b.size(); double* o = out.begin();
  for (R_xlen_t i = 0; i < n; ++i) o[i] = std::pow(d_a[i], pa);
  for (R_xlen_t i = 0; i < m; ++i) o[n + i] = std::pow(d_b[i], pb);
}

// The batch as first written down: every weight formed in both passes.
// [[Rcpp::export]]
Rcpp::NumericMatrix plain_batch(Rcpp::NumericVector d_a, Rcpp::NumericVector v1a, Rcpp::NumericVector v2a,
    Rcpp::IntegerVector s_a, Rcpp::IntegerVector c_a, Rcpp::NumericVector d_b, Rcpp::NumericVector v1b,
    Rcpp::NumericVector v2b, Rcpp::IntegerVector s_b, Rcpp::IntegerVector c_b, double pa, double pb,
    double bi, double bs, bool flat, double eps) {
  const R_xlen_t n = s_a.size();
  Rcpp::NumericMatrix out(Rcpp::no_init(n, 2));
  for (R_xlen_t k = 0; k < n; ++k) {
    const int na = c_a[k], nb = c_b[k]; const R_xlen_t sa = s_a[k], sb = s_b[k];
    if (na == 0) { out(k, 0) = NA_REAL; out(k, 1) = NA_REAL; continue; }
    double W = 0, P1 = 0, P2 = 0;
    for (int i = 0; i < na; ++i) W += 1 / (std::pow(d_a[sa + i], pa) + eps);
    for (int i = 0; i < na; ++i) { double q = 1 / (std::pow(d_a[sa + i], pa) + eps) / W; P1 += v1a[sa + i] * q; P2 += q * v2a[sa + i]; }
    double L = 0, T1 = 0, T2 = 0;
    if (nb >= 1) {
      double x = std::pow((double)na / nb, 1 / std::sqrt((double)nb)) * bs + bi; L = 1 / (std::exp(-x) + 1);
      if (L > 0) {
        double Wb = 0, S1 = 0, S2 = 0;
        if (flat) { for (int j = 0; j < nb; ++j) { Wb += 1 / (std::pow(d_b[sb + j], pb) + eps); S1 += v1b[sb + j]; S2 += v2b[sb + j]; } T1 = 1 / Wb * S1; T2 = S2 * (1 / Wb); }
        else { for (int j = 0; j < nb; ++j) Wb += 1 / (std::pow(d_b[sb + j], pb) + eps);
               for (int j = 0; j < nb; ++j) { double q = 1 / (std::pow(d_b[sb + j], pb) + eps) / Wb; T1 += v1b[sb + j] * q; T2 += q * v2b[sb + j]; } }
      }
    }
    out(k, 0) = T1 * L + P1 * (1 - L); out(k, 1) = P2 * (1 - L) + T2 * L;
  }
  return out;
}

// What the dependency alone costs a call with the one-query signature: its
// argument conversions, its random-number scope and a result of length 4.
// [[Rcpp::export]]
Rcpp::NumericVector conversions_only(Rcpp::NumericVector dist_a, Rcpp::NumericVector val1_a,
    Rcpp::NumericVector val2_a, Rcpp::NumericVector dist_b, Rcpp::NumericVector val1_b,
    Rcpp::NumericVector val2_b, double power_a, double power_b, double blend_intercept,
    double blend_slope, bool primary_only, bool flat_secondary, double epsilon) {
  return Rcpp::NumericVector(4);
}')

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

set.seed(1)
for (n in 10^(3:7)) {
  lon1 <- runif(n, -180, 180); lat1 <- runif(n, -90, 90)
  lon2 <- runif(n, -180, 180); lat2 <- runif(n, -90, 90)
  lat_fixed <- rep(45, n)
  p1 <- cbind(lon1, lat1); p2 <- cbind(lon2, lat2)
  k <- 0.017453292519943295
  half_dlat <- (lat2 - lat1) * k * 0.5; half_dlon <- (lon2 - lon1) * k * 0.5
  term <- pmin(cos(lat1 * k) * cos(lat2 * k) * sin(half_dlon)^2 + sin(half_dlat)^2, 1)
  lat1_rad <- lat1 * k; lat2_rad <- lat2 * k
  math_out <- numeric(5 * n)
  rounds <- if (n >= 1e6) 7 else 11
  inner <- max(1, 1e5 / n)
  t <- time_interleaved(list(
    gavrel = function() haversine(lon1, lat1, lon2, lat2, 6378137),
    plain = function() plain_haversine(lon1, lat1, lon2, lat2, 6378137),
    math = function() math_calls_only(half_dlat, half_dlon, lat1_rad, lat2_rad, term, math_out),
    geosphere = function() geosphere::distHaversine(p1, p2, r = 6378137),
    geodist = function() geodist::geodist(p1, p2, paired = TRUE, measure = "haversine")),
    rounds, inner)
  add_row("distance vs plain loop", n, t, "gavrel", "plain")
  add_row("distance vs its math-library calls alone", n, t, "gavrel", "math")
  add_row("math-library calls alone vs geosphere", n, t, "math", "geosphere")
  add_row("distance vs geosphere::distHaversine", n, t, "gavrel", "geosphere")
  add_row("distance vs geodist paired haversine", n, t, "gavrel", "geodist")
  # a pair of its own, away from the other packages' allocations
  t <- time_interleaved(list(
    gavrel = function() haversine(lon1, 45, lon2, lat2, 6378137),
    plain = function() plain_haversine(lon1, lat_fixed, lon2, lat2, 6378137)),
    rounds, inner)
  add_row("one latitude vs many: plain loop", n, t, "gavrel", "plain")
}

q <- 20000; k_a <- 16L; k_b <- 8L
d_a <- rexp(q * k_a); d_b <- rexp(q * k_b)
v <- list(a1 = rnorm(q * k_a), a2 = rnorm(q * k_a), b1 = rnorm(q * k_b), b2 = rnorm(q * k_b))
s_a <- seq(0L, by = k_a, length.out = q); s_b <- seq(0L, by = k_b, length.out = q)
c_a <- rep(k_a, q); c_b <- rep(k_b, q)
pow_out <- numeric(q * (k_a + k_b))
for (flat in c(FALSE, TRUE)) {
  t <- time_interleaved(list(
    gavrel = function() project_batch(d_a, v$a1, v$a2, s_a, c_a, d_b, v$b1, v$b2, s_b, c_b,
                                      1.7, 1.3, -1, 1, FALSE, flat, 1e-9),
    plain = function() plain_batch(d_a, v$a1, v$a2, s_a, c_a, d_b, v$b1, v$b2, s_b, c_b,
                                   1.7, 1.3, -1, 1, flat, 1e-9),
    pow = function() pow_calls_only(d_a, 1.7, d_b, 1.3, pow_out),
    per_query = function() for (i in seq_len(q)) {
      ia <- s_a[i] + seq_len(k_a); ib <- s_b[i] + seq_len(k_b)
      project_one(d_a[ia], v$a1[ia], v$a2[ia], d_b[ib], v$b1[ib], v$b2[ib], 1.7, 1.3, -1, 1,
                  FALSE, flat, 1e-9)
    }), rounds = 7)
  mode <- if (flat) "flat" else "weighted"
  add_row(sprintf("batch (%s) vs plain two-pass loop", mode), q * (k_a + k_b), t, "gavrel", "plain")
  add_row(sprintf("batch (%s) vs one pow per item alone", mode), q * (k_a + k_b), t, "gavrel", "pow")
  add_row(sprintf("batch (%s) vs project_one per query from R", mode), q * (k_a + k_b), t,
          "gavrel", "per_query")
}

# The one-query entry point against the dependency's own conversions, both
# called through .Call with the routine's address, and then from R.
x <- c(1, 2); none <- numeric(0)
one_address <- getNativeSymbolInfo("_gavrel_project_one_cpp", "gavrel")$address
floor_address <- body(conversions_only)[[2]]
t <- time_interleaved(list(
  gavrel = function() .Call(one_address, x, x, x, x, x, x, 1.5, 1.2, 0, 1, FALSE, FALSE, 1e-9),
  empty = function() .Call(one_address, none, none, none, none, none, none, 1.5, 1.2, 0, 1,
                           FALSE, FALSE, 1e-9),
  floor = function() .Call(floor_address, x, x, x, x, x, x, 1.5, 1.2, 0, 1, FALSE, FALSE, 1e-9),
  from_r = function() project_one(x, x, x, x, x, x, 1.5, 1.2, 0, 1, FALSE, FALSE, 1e-9),
  floor_from_r = function() conversions_only(x, x, x, x, x, x, 1.5, 1.2, 0, 1, FALSE, FALSE, 1e-9)),
  rounds = 21, inner = 20000)
add_row("project_one entry (2 + 2 items) vs conversions only", 1, t, "gavrel", "floor")
add_row("project_one entry (empty sets) vs conversions only", 1, t, "empty", "floor")
add_row("project_one() from R vs conversions_only() from R", 1, t, "from_r", "floor_from_r")

cpu <- if (file.exists("/proc/cpuinfo")) {
  sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
} else Sys.info()[["machine"]]
options(width = 200)
cat(sprintf("gavrel benchmark, %s, %s, %s, %d cores\n", Sys.Date(), R.version.string, cpu,
            parallel::detectCores()))
cat("ms: the first named, other_ms: the second, medians of interleaved rounds;",
    "ratio: median over rounds of the first's time over the second's\n")
cat("n: elements, or items of the batch (20,000 queries of 16 + 8 items), or calls\n\n")
print(do.call(rbind, rows), row.names = FALSE)
