# Benchmark: gavrel against what a user would otherwise pick, against plain
# loops of the same formulas over raw arrays, and against itself on more
# threads. Every row is measured in the same run, by interleaved rounds. The
# table is printed and written to tools/bench/results.txt, which the README shows.
# Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/bench.R
# With GAVREL_BENCH=grid it runs the rows of the grid job alone (a minute)
# and puts them in place of their section of results.txt.
# Packages come from the user's repositories, getOption("repos").
grid_only <- identical(Sys.getenv("GAVREL_BENCH"), "grid")
needed <- c("Rcpp", "terra", "geosphere", "geodist", "nabor", "gstat", "sf", "future",
            "future.apply")
if (grid_only) needed <- c("Rcpp", "terra")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
# gstat and sf build slowly from source: take Debian's builds where they can be had
debian <- intersect(missing, c("gstat", "sf"))
if (length(debian) && nzchar(Sys.which("apt-get")) && Sys.info()[["effective_user"]] == "root") {
  system2("apt-get", c("install", "-y", "-qq", paste0("r-cran-", debian)))
  missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
}
if (length(missing)) {
  # geosphere's C++ needs C++17 (three-argument hypot), which R 4.2 does not default to
  makevars <- tempfile()
  writeLines("CXX = g++ -std=gnu++17", makevars)
  previous_makevars <- Sys.getenv("R_MAKEVARS_USER")
  Sys.setenv(R_MAKEVARS_USER = makevars)
  install.packages(missing, repos = getOption("repos"))
  Sys.setenv(R_MAKEVARS_USER = previous_makevars)
}
library(gavrel)
Rcpp::sourceCpp("tools/bench/baselines.cpp")
cores <- parallel::detectCores()

source("tools/bench/timing.R")

# The grid job of a map: a 500 x 500 longitude/latitude raster from 2,000
# primary and 2,000 secondary stations, k_a = 16, k_b = 8, two values. It is
# timed against the math-library calls that its formulas cannot avoid, made
# alone on the job's own neighbours and distances (the floor), against
# itself on 8 threads, and against terra::interpIDW() with GDAL's gridding
# held to the same number of threads: GDAL takes every core unless
# GDAL_NUM_THREADS says otherwise. Its rows are a section of their own at
# the end of results.txt, so that they can be rerun alone.
kGridSection <- "The grid job"
grid_section <- function() {
  rows <<- list()
  set.seed(3)
  stations <- function() {
    s <- data.frame(lon = runif(2000, 0, 10), lat = runif(2000, 40, 50))
    s$val1 <- sin(s$lon) + s$lat / 10
    s$val2 <- cos(s$lat)
    s
  }
  primary <- stations()
  secondary <- stations()
  grid <- terra::rast(xmin = 0, xmax = 10, ymin = 40, ymax = 50, ncols = 500, nrows = 500,
                      crs = "EPSG:4326", vals = 1)
  job <- function(threads) function() {
    blend_at(grid, primary, secondary, values = c("val1", "val2"), k_a = 16, k_b = 8,
             threads = threads)
  }
  # the floor: the job's own neighbours, their distances and haversine terms
  cells <- terra::xyFromCell(grid, seq_len(terra::ncell(grid)))
  radius <- 6371008.8
  near <- lapply(list(a = list(primary, 16), b = list(secondary, 8)), function(set) {
    found <- find_neighbours(set[[1]]$lon, set[[1]]$lat, cells[, 1], cells[, 2], set[[2]],
                             threads = 1)
    found$term <- sin(found$dist / (2 * radius))^2
    found
  })
  floor_out <- numeric(nrow(cells))
  math_only <- function() {
    blend_math_calls_only(near$a$dist, near$a$term, near$a$count, near$b$dist, near$b$term,
                          near$b$count, 2, 2, floor_out)
  }
  # terra ranks nothing: it weighs the first 16 stations it meets within
  # the radius (degrees, planar), one value layer from one set
  points <- as.matrix(primary[c("lon", "lat", "val1")])
  terra_on <- function(threads) function() {
    Sys.setenv(GDAL_NUM_THREADS = threads)
    terra::interpIDW(grid, points, radius = 1, power = 2, maxPoints = 16)
  }
  old <- Sys.getenv("GDAL_NUM_THREADS", NA)
  on.exit(if (is.na(old)) Sys.unsetenv("GDAL_NUM_THREADS") else Sys.setenv(GDAL_NUM_THREADS = old))
  # GDAL reads the variable at each call: its CPU time over the wall time shows it
  busy <- vapply(c(1, 8), function(threads) {
    t <- system.time(terra_on(threads)())
    (t[["user.self"]] + t[["sys.self"]]) / t[["elapsed"]]
  }, 1)
  t <- time_interleaved(list(t1 = job(1), t8 = job(8), floor = math_only, terra1 = terra_on(1),
                             terra8 = terra_on(8)), rounds = 15)
  add_row("grid job, 1 thread vs its math-library calls alone", 2.5e5, t, "t1", "floor")
  add_row("grid job, 1 thread vs 8 threads", 2.5e5, t, "t1", "t8")
  add_row("grid job vs terra::interpIDW(), both on 1 thread", 2.5e5, t, "t1", "terra1")
  add_row("grid job vs terra::interpIDW(), both on 8 threads", 2.5e5, t, "t8", "terra8")
  # the serial R part of the job on 8 threads: its time outside the
  # compiled search-and-estimate, timed by swapping the namespace's
  # estimate_group() for one that clocks it
  ns <- asNamespace("gavrel")
  compiled <- ns$estimate_group
  inside <- 0
  unlockBinding("estimate_group", ns)
  assign("estimate_group", function(...) {
    start <- now_seconds()
    on.exit(inside <<- inside + now_seconds() - start)
    compiled(...)
  }, envir = ns)
  # each run's time outside and inside the compiled part, on 1 and 8 threads
  split_run <- function(threads) {
    inside <<- 0
    start <- now_seconds()
    job(threads)()
    total <- now_seconds() - start
    c(outside = total - inside, inside = inside)
  }
  on8 <- vapply(1:15, function(i) split_run(8), c(outside = 1, inside = 1))
  on1 <- vapply(1:7, function(i) split_run(1), c(outside = 1, inside = 1))
  outside <- on8["outside", ]
  assign("estimate_group", compiled, envir = ns)
  lockBinding("estimate_group", ns)
  table <- local({
    old <- options(width = 250)
    on.exit(options(old))
    utils::capture.output(print(do.call(rbind, rows), row.names = FALSE))
  })
  load <- if (file.exists("/proc/loadavg")) {
    sprintf(", load average %s before", strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  } else ""
  c(sprintf(paste("%s: 500 x 500 lon/lat raster, 2,000 + 2,000 stations, k_a = 16, k_b = 8,",
                  "two values; run %s on %d cores of a shared machine%s"), kGridSection,
            Sys.Date(), parallel::detectCores(), load),
    "", table, "",
    paste("floor: per found neighbour one pow and one asin(sqrt(.)), per query the blend's",
          "pow, exp and sqrt, over the job's own 16 + 8 distances, one thread"),
    paste("terra::interpIDW(grid, primary, radius = 1, power = 2, maxPoints = 16): planar",
          "degrees, the first 16 stations it meets within the radius unranked, one value from",
          "one set; blend_at() the 16 + 8 nearest by great-circle distance, two values and counts"),
    sprintf(paste("terra's CPU time over its wall time: %.1f with GDAL_NUM_THREADS=1, %.1f with",
                  "GDAL_NUM_THREADS=8"), busy[1], busy[2]),
    sprintf(paste("grid job on 8 threads outside its compiled search-and-estimate (the R side):",
                  "median %.1f ms of %.1f ms"), 1000 * median(outside), 1000 * median(t[, "t8"])),
    sprintf(paste("the compiled search-and-estimate alone: median %.1f ms on 1 thread, %.1f ms on",
                  "8 (%.2fx); outside it, %.1f ms on 1 thread"), 1000 * median(on1["inside", ]),
            1000 * median(on8["inside", ]), median(on1["inside", ]) / median(on8["inside", ]),
            1000 * median(on1["outside", ])))
}

# The grid job's section in place of the one results.txt ends with.
write_grid_section <- function(file, section) {
  report <- if (file.exists(file)) readLines(file) else character(0)
  start <- grep(paste0("^", kGridSection), report)
  if (length(start)) report <- report[seq_len(start[1] - 1L)]
  while (length(report) && !nzchar(report[length(report)])) report <- report[-length(report)]
  writeLines(c(report, "", section), file)
  writeLines(section)
}
if (grid_only) {
  write_grid_section("tools/bench/results.txt", grid_section())
  quit(save = "no")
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
    gavrel = function() haversine(lon1, lat1, lon2, lat2, 6378137, threads = 1),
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
    gavrel = function() haversine(lon1, 45, lon2, lat2, 6378137, threads = 1),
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
                                      1.7, 1.3, -1, 1, FALSE, flat, 1e-9, threads = 1),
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


# Full matrices: 10^4 x 10^4 against the same pairs as expanded vectors.
n <- 1e4
m1 <- list(lon = runif(n, -180, 180), lat = runif(n, -90, 90))
m2 <- list(lon = runif(n, -180, 180), lat = runif(n, -90, 90))
expanded <- list(lon1 = rep(m1$lon, times = n), lat1 = rep(m1$lat, times = n),
                 lon2 = rep(m2$lon, each = n), lat2 = rep(m2$lat, each = n))
g1 <- cbind(lon = m1$lon, lat = m1$lat)
g2 <- cbind(lon = m2$lon, lat = m2$lat)
t <- time_interleaved(list(
  gavrel = function() haversine_matrix(m1$lon, m1$lat, m2$lon, m2$lat, threads = 1),
  expanded = function() with(expanded, haversine(lon1, lat1, lon2, lat2, threads = 1)),
  geodist = function() geodist::geodist(g1, g2, measure = "haversine")), rounds = 3)
add_row("haversine_matrix() vs haversine() on expanded pairs", n * n, t, "gavrel", "expanded")
add_row("haversine_matrix() vs geodist::geodist() haversine", n * n, t, "gavrel", "geodist")
rm(expanded)

# Neighbour search against nabor's k-d tree on the same 3-D unit vectors.
unit_vectors <- function(lon, lat) {
  phi <- lat * pi / 180
  lambda <- lon * pi / 180
  cbind(cos(phi) * cos(lambda), cos(phi) * sin(lambda), sin(phi))
}
sphere_points <- function(n) list(lon = runif(n, -180, 180), lat = asin(runif(n, -1, 1)) * 180 / pi)
obs <- sphere_points(1e5)
at <- sphere_points(1e5)
obs_xyz <- unit_vectors(obs$lon, obs$lat)
at_xyz <- unit_vectors(at$lon, at$lat)
t <- time_interleaved(list(
  gavrel = function() find_neighbours(obs$lon, obs$lat, at$lon, at$lat, 16, threads = 1),
  nabor = function() nabor::knn(obs_xyz, at_xyz, k = 16)), rounds = 15)
add_row("find_neighbours() vs nabor::knn(), k = 16", 1e5, t, "gavrel", "nabor")

# The search against the exact distances it returns: haversine() on its
# result pairs. Clustered: 90% of the stations in 20 clusters (sd 0.5
# degrees), the queries spread over the sphere.
clustered_points <- function(n) {
  centre <- cbind(runif(20, -180, 180), runif(20, -60, 60))
  which_centre <- sample(20, 0.9 * n, replace = TRUE)
  spread <- sphere_points(n - length(which_centre))
  list(lon = c(centre[which_centre, 1] + rnorm(length(which_centre), 0, 0.5), spread$lon),
       lat = pmax(-90, pmin(90, c(centre[which_centre, 2] + rnorm(length(which_centre), 0, 0.5),
                                  spread$lat))))
}
for (layout in c("uniform", "clustered")) {
  stations <- if (layout == "uniform") obs else clustered_points(1e5)
  found <- find_neighbours(stations$lon, stations$lat, at$lon, at$lat, 16, threads = 1)
  query <- rep(seq_along(at$lon), found$count)
  pairs <- list(at$lon[query], at$lat[query], stations$lon[found$index], stations$lat[found$index])
  t <- time_interleaved(list(
    gavrel = function() find_neighbours(stations$lon, stations$lat, at$lon, at$lat, 16, threads = 1),
    haversine = function() haversine(pairs[[1]], pairs[[2]], pairs[[3]], pairs[[4]], threads = 1)),
    rounds = 15)
  add_row(sprintf("find_neighbours() vs haversine() on its result pairs, %s, k = 16", layout),
          1e5, t, "gavrel", "haversine")
}
rm(stations, found, query, pairs)

# The whole job with two sets against its two neighbour searches alone.
primary <- data.frame(lon = obs$lon, lat = obs$lat, val1 = rnorm(1e5), val2 = rnorm(1e5))
other <- sphere_points(1e5)
secondary <- data.frame(lon = other$lon, lat = other$lat, val1 = rnorm(1e5), val2 = rnorm(1e5))
queries <- data.frame(lon = at$lon, lat = at$lat)
t <- time_interleaved(list(
  gavrel = function() blend_at(queries, primary, secondary, values = c("val1", "val2"), k_a = 16, k_b = 8, threads = 1),
  searches = function() {
    find_neighbours(obs$lon, obs$lat, at$lon, at$lat, 16, threads = 1)
    find_neighbours(other$lon, other$lat, at$lon, at$lat, 8, threads = 1)
  }), rounds = 7)
add_row("blend_at() (16 + 8) vs its neighbour searches alone", 1e5, t, "gavrel", "searches")
invisible(gc(reset = TRUE))
before <- sum(gc()[, 2])
invisible(blend_at(queries, primary, secondary, values = c("val1", "val2"), k_a = 16, k_b = 8, threads = 1))
peak_mb <- sum(gc()[, 6]) - before
notes <- sprintf("blend_at() (16 + 8) at 10^5 x 10^5: peak R memory %.0f MB above the inputs", peak_mb)

# Against gstat's inverse-distance weighting on longitude/latitude points.
small_obs <- sphere_points(2e4)
small_at <- sphere_points(2e3)
single <- data.frame(lon = small_obs$lon, lat = small_obs$lat, val1 = rnorm(2e4), val2 = 0)
single_sf <- sf::st_as_sf(single, coords = c("lon", "lat"), crs = 4326)
at_sf <- sf::st_as_sf(data.frame(lon = small_at$lon, lat = small_at$lat), coords = c("lon", "lat"),
                      crs = 4326)
t <- time_interleaved(list(
  gavrel = function() blend_at(as.data.frame(small_at), single, values = c("val1", "val2"), k_a = 16, power_a = 2, threads = 1),
  gstat = function() suppressMessages(gstat::idw(val1 ~ 1, single_sf, at_sf, nmax = 16, idp = 2))),
  rounds = 3)
add_row("blend_at() one set vs gstat::idw(), nmax = 16", 2e3, t, "gavrel", "gstat")

# Queries that share coordinates: a grid's rows and columns share terms of
# their distances, while queries that only share an axis (4 x 10^6 of them on
# two latitudes) take the direct path. Each is timed against the other path,
# forced by swapping the namespace's shared_grid(), with the same bits.
grid_paths <- function(queries) {
  ns <- asNamespace("gavrel")
  rule <- ns$shared_grid
  every_grid <- function(lon, lat) {
    lons <- sort(unique(lon))
    lats <- sort(unique(lat))
    ns$query_grid(lons, lats, match(lon, lons), match(lat, lats))
  }
  with_rule <- function(f) function() {
    unlockBinding("shared_grid", ns)
    assign("shared_grid", f, envir = ns)
    on.exit({
      assign("shared_grid", rule, envir = ns)
      lockBinding("shared_grid", ns)
    })
    blend_at(queries, primary, values = c("val1", "val2"), k_a = 16, threads = 8)
  }
  list(rule = with_rule(rule), grid = with_rule(every_grid),
       direct = with_rule(function(lon, lat) NULL))
}
# how far a call raises the resident memory of the process at its peak,
# where Linux can reset the peak
peak_rss_mb <- function(f) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  status_mb <- function(field) {
    line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("\\D", "", line)) / 1024
  }
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  before <- status_mb("VmRSS")
  invisible(f())
  status_mb("VmHWM") - before
}
n_grid <- 4e6
two_latitudes <- data.frame(lon = runif(n_grid, -180, 180), lat = rep(c(-30, 45), n_grid / 2))
paths <- grid_paths(two_latitudes)
stopifnot(is.null(gavrel:::shared_grid(two_latitudes$lon, two_latitudes$lat)),
          identical(paths$rule(), paths$grid()))
t <- time_interleaved(paths[c("rule", "grid")], rounds = 5)
add_row("blend_at() on two latitudes, 8 threads: direct path vs the grid path", n_grid, t,
        "rule", "grid")
notes <- c(notes, sprintf(paste("blend_at() on 4 x 10^6 queries on two latitudes, 8 threads:",
                                "peak resident memory %.0f MB (direct path), %.0f MB (grid path) above the inputs"),
                          peak_rss_mb(paths$rule), peak_rss_mb(paths$grid)))
lattice <- expand.grid(lon = seq(-10, 10, length.out = 2000), lat = seq(40, 60, length.out = 2000))
paths <- grid_paths(lattice)
stopifnot(!is.null(gavrel:::shared_grid(lattice$lon, lattice$lat)),
          identical(paths$rule(), paths$direct()))
t <- time_interleaved(paths[c("rule", "direct")], rounds = 5)
add_row("blend_at() on an expand.grid() grid, 8 threads: grid path vs direct path", n_grid, t,
        "rule", "direct")
rm(two_latitudes, lattice, paths)

# Scaling over threads; speedups against one thread.
threads_used <- c(1, 2, 4, 8)
scaling <- function(label, n, f) {
  t <- time_interleaved(stats::setNames(lapply(threads_used, function(k) function() f(k)),
                                        paste0("t", threads_used)), rounds = 9)
  for (k in threads_used[-1]) {
    add_row(sprintf("%s, %d threads vs 1", label, k), n, t, paste0("t", k), "t1")
  }
}
lon1 <- runif(1e7, -180, 180); lat1 <- runif(1e7, -90, 90)
lon2 <- runif(1e7, -180, 180); lat2 <- runif(1e7, -90, 90)
scaling("haversine()", 1e7, function(k) haversine(lon1, lat1, lon2, lat2, threads = k))
rm(lon1, lat1, lon2, lat2)
q <- 1e6
d_a <- rexp(q * k_a); d_b <- rexp(q * k_b)
v <- list(a1 = rnorm(q * k_a), a2 = rnorm(q * k_a), b1 = rnorm(q * k_b), b2 = rnorm(q * k_b))
s_a <- seq(0L, by = k_a, length.out = q); s_b <- seq(0L, by = k_b, length.out = q)
c_a <- rep(k_a, q); c_b <- rep(k_b, q)
scaling("project_batch() 16 + 8 items", q, function(k) {
  project_batch(d_a, v$a1, v$a2, s_a, c_a, d_b, v$b1, v$b2, s_b, c_b, 1.7, 1.3, -1, 1, FALSE,
                FALSE, 1e-9, threads = k)
})
rm(d_a, d_b, v)
many <- sphere_points(1e6)
index_seconds <- median(time_interleaved(list(index = function() {
  find_neighbours(many$lon, many$lat, 0, 0, 1, threads = 1)
}), rounds = 5))
notes <- c(notes, sprintf("find_neighbours() index of 10^6 observations (one query): %.2f s",
                          index_seconds))
scaling("find_neighbours() 10^6 queries, k = 16", 1e6, function(k) {
  find_neighbours(obs$lon, obs$lat, many$lon, many$lat, 16, threads = k)
})

# Two local future workers against the same call in this process.
many_queries <- data.frame(lon = many$lon, lat = many$lat)
two_workers <- function() {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  blend_at(many_queries, primary, secondary, values = c("val1", "val2"), k_a = 16, k_b = 8, threads = 1)
}
t <- time_interleaved(list(
  future = two_workers,
  in_process = function() blend_at(many_queries, primary, secondary, values = c("val1", "val2"), k_a = 16, k_b = 8,
                                   threads = 1)), rounds = 3)
add_row("blend_at() 2 multisession workers vs in-process, 1 thread each", 1e6, t, "future",
        "in_process")
notes <- c(notes, sprintf(paste(
  "2 multisession workers (started within the timed call): %.2f s against %.2f s in process;",
  "overhead over half the in-process time: %.2f s"), median(t[, "future"]),
  median(t[, "in_process"]), median(t[, "future"]) - median(t[, "in_process"]) / 2))

write_report("tools/bench/results.txt",
             "n: elements, pairs, queries, items of the batch (20,000 queries of 16 + 8 items), or calls",
             notes)
write_grid_section("tools/bench/results.txt", grid_section())
