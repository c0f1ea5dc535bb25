# Prediction intervals out of sample, beside ordinary kriging's (gstat, a
# fitted variogram) on the same splits: coverage of 90 % intervals and
# Gneiting and Raftery's interval score (alpha = 0.1; lower is better), on
# meuse (random thirds held out), jura (its own training and validation
# sets) and a year of daily PM10 (half the stations held out), and what
# intervals cost beside the estimates alone. Written to
# tools/bench/intervals-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/intervals.R
# gstat, sp, spacetime and sf come from Debian's builds where they can be
# had, else from the user's repositories, getOption("repos").
source("tools/bench/packages.R")
need_packages(c("gstat", "sp", "spacetime", "sf"))
library(gavrel)
suppressMessages(library(spacetime))
level <- 0.9
z <- stats::qnorm(1 - (1 - level) / 2)
threads <- 4L
score <- function(y, lower, upper) {
  mean(upper - lower + 2 / (1 - level) * (pmax(lower - y, 0) + pmax(y - upper, 0)))
}
rows <- list()
add <- function(case, method, y, lower, upper, estimate) {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, method = method, coverage = round(mean(y >= lower & y <= upper), 3),
    interval_score = signif(score(y, lower, upper), 4),
    rmse = signif(sqrt(mean((y - estimate)^2)), 4))
}
blended <- function(r, v) list(lower = r[[paste0(v, "_lower")]], upper = r[[paste0(v, "_upper")]],
                               estimate = r[[v]])
kriged <- function(k) {
  list(lower = k$var1.pred - z * sqrt(k$var1.var), upper = k$var1.pred + z * sqrt(k$var1.var),
       estimate = k$var1.pred)
}
# rows of several splits pooled: each split's coverage and score averaged
pooled_splits <- function(case, method, parts) {
  y <- unlist(lapply(parts, `[[`, "y"))
  get <- function(name) unlist(lapply(parts, function(p) p$b[[name]]))
  add(case, method, y, get("lower"), get("upper"), get("estimate"))
}

# meuse: log zinc of 155 topsoil samples (RD New), a random third held out,
# 50 times; the blend and kriging with 16 neighbours, without and with the
# square root of the distance to the river as a trend
data(meuse, package = "sp", envir = environment())
meuse$lzn <- log(meuse$zinc)
points <- sf::st_as_sf(meuse[c("x", "y", "lzn", "dist")], coords = c("x", "y"), crs = 28992)
splits <- lapply(1:50, function(i) {
  set.seed(i)
  test <- sample(nrow(points), round(nrow(points) / 3))
  list(train = points[-test, ], test = points[test, ])
})
meuse_case <- "meuse, log zinc, a random third held out (50 splits)"
runs <- list(
  "blend_at(k_a = 16, level = 0.9)" = function(s) {
    blended(blend_at(s$test["dist"], s$train, values = "lzn", k_a = 16, level = level,
                     threads = threads), "lzn")
  },
  "blend_at(k_a = 16, trend = ~ sqrt(dist), level = 0.9)" = function(s) {
    blended(blend_at(s$test["dist"], s$train, values = "lzn", k_a = 16, trend = ~ sqrt(dist),
                     level = level, threads = threads), "lzn")
  },
  "gstat::krige(lzn ~ 1), fitted spherical variogram, nmax = 16" = function(s) {
    v <- gstat::fit.variogram(gstat::variogram(lzn ~ 1, s$train), gstat::vgm(1, "Sph", 900, 1))
    kriged(gstat::krige(lzn ~ 1, s$train, s$test, model = v, nmax = 16, debug.level = 0))
  },
  "gstat::krige(lzn ~ sqrt(dist)), universal, fitted spherical, nmax = 16" = function(s) {
    v <- gstat::fit.variogram(gstat::variogram(lzn ~ sqrt(dist), s$train),
                              gstat::vgm(1, "Sph", 900, 1))
    kriged(gstat::krige(lzn ~ sqrt(dist), s$train, s$test, model = v, nmax = 16,
                        debug.level = 0))
  })
for (method in names(runs)) {
  pooled_splits(meuse_case, method, lapply(splits, function(s) {
    list(y = s$test$lzn, b = runs[[method]](s))
  }))
}

# jura: metals in the topsoil of 259 training and 100 validation sites
# (gstat's jura.pred and jura.val); cadmium is skewed, nickel less so
data(jura, package = "gstat", envir = environment())
for (metal in c("Cd", "Ni")) {
  case <- sprintf("jura, %s, 259 training sites, 100 validation sites", metal)
  train <- jura.pred[c("long", "lat", "Xloc", "Yloc", metal)]
  test <- jura.val[c("long", "lat", "Xloc", "Yloc", metal)]
  names(train)[1:2] <- names(test)[1:2] <- c("lon", "lat")
  b <- blended(blend_at(test[c("lon", "lat")], train, values = metal, k_a = 16, level = level,
                        threads = threads), metal)
  add(case, "blend_at(k_a = 16, level = 0.9)", test[[metal]], b$lower, b$upper, b$estimate)
  formula <- stats::as.formula(paste(metal, "~ 1"))
  on_grid <- function(t) sf::st_as_sf(t, coords = c("Xloc", "Yloc"))
  v <- gstat::fit.variogram(gstat::variogram(formula, on_grid(train)),
                            gstat::vgm(stats::var(train[[metal]]), "Sph", 1, 0.3 * stats::var(train[[metal]])))
  k <- kriged(gstat::krige(formula, on_grid(train), on_grid(test), model = v, nmax = 16,
                           debug.level = 0))
  add(case, "gstat::krige(~ 1), fitted spherical variogram, nmax = 16", test[[metal]], k$lower,
      k$upper, k$estimate)
}

# A year (2005) of daily PM10 at Germany's 69 rural background stations
# (gstat's DE_RB_2005), day by day: 35 stations observe, the other 34 are
# held out, and every day's estimates and intervals at them are scored
data("DE_RB_2005", package = "gstat", envir = environment())
long <- as.data.frame(DE_RB_2005)
lonlat <- sf::st_coordinates(sf::st_transform(sf::st_as_sf(long, coords = c("coords.x1",
                                                                             "coords.x2"),
                                                           crs = 32632), 4326))
readings <- data.frame(station = as.character(long$sp.ID), lon = lonlat[, 1], lat = lonlat[, 2],
                       x = long$coords.x1, y = long$coords.x2, day = as.Date(long$time),
                       pm10 = long$PM10)
readings <- readings[!is.na(readings$pm10), ]
set.seed(2005)
ids <- sort(unique(readings$station))
held <- sample(ids, 34)
train <- readings[!readings$station %in% held, ]
test <- readings[readings$station %in% held, ]
places <- unique(test[c("station", "lon", "lat")])
daily_case <- "DE_RB_2005 PM10, 365 days by day, 35 stations observe, 34 held out"
for (model in c("pooled", "group")) {
  r <- blend_at(places, train[c("lon", "lat", "day", "pm10")], values = "pm10", by = "day",
                k_a = 16, level = level, error_model = model, threads = threads)
  scored <- merge(test[c("station", "day", "pm10")], r, by = c("station", "day"),
                  suffixes = c("", "_estimate"))
  add(daily_case, sprintf('blend_at(by = "day", level = 0.9, error_model = "%s")', model),
      scored$pm10, scored$pm10_lower, scored$pm10_upper, scored$pm10_estimate)
}
# kriging each day with its own fitted exponential variogram (a pure nugget
# where the fit fails)
days <- sort(unique(test$day))
k <- do.call(rbind, lapply(days, function(d) {
  tr <- sf::st_as_sf(train[train$day == d, ], coords = c("x", "y"))
  te <- sf::st_as_sf(test[test$day == d, ], coords = c("x", "y"))
  sill <- stats::var(tr$pm10)
  v <- tryCatch(suppressWarnings(gstat::fit.variogram(
    gstat::variogram(pm10 ~ 1, tr), gstat::vgm(0.7 * sill, "Exp", 2e5, 0.3 * sill))),
    error = function(e) gstat::vgm(sill, "Nug", 0))
  if (any(v$psill < 0) || attr(v, "singular")) v <- gstat::vgm(sill, "Nug", 0)
  out <- gstat::krige(pm10 ~ 1, tr, te, model = v, nmax = 16, debug.level = 0)
  data.frame(pm10 = te$pm10, as.data.frame(kriged(out)))
}))
add(daily_case, "gstat::krige(pm10 ~ 1) per day, fitted exponential variogram, nmax = 16",
    k$pm10, k$lower, k$upper, k$estimate)

accuracy <- do.call(rbind, rows)

# What intervals cost: 5,000 + 5,000 stations with two values (or one),
# queries at random, the best of 3 runs
set.seed(1)
stations <- function(n) {
  data.frame(lon = stats::runif(n, 5, 15), lat = stats::runif(n, 45, 55), t = stats::rnorm(n),
             p = stats::rexp(n))
}
a <- stations(5000)
b <- stations(5000)
best <- function(f) min(vapply(1:3, function(i) system.time(f())[["elapsed"]], numeric(1)))
cost <- do.call(rbind, lapply(c(5e4, 5e5), function(m) {
  at <- stations(m)[c("lon", "lat")]
  do.call(rbind, lapply(c(1L, threads), function(th) {
    do.call(rbind, lapply(list(c("t", "p"), "t"), function(values) {
      alone <- best(function() blend_at(at, a, b, values = values, threads = th))
      with_level <- best(function() blend_at(at, a, b, values = values, level = level,
                                             threads = th))
      data.frame(queries = m, threads = th, values = paste(values, collapse = " + "),
                 estimate_s = alone, with_intervals_s = with_level,
                 ratio = round(with_level / alone, 2))
    }))
  }))
}))

out <- "tools/bench/intervals-results.txt"
options(width = 250)
sink(out)
cat("gavrel", as.character(utils::packageVersion("gavrel")), "intervals at level", level,
    "| gstat", as.character(utils::packageVersion("gstat")), "|", threads, "threads of",
    parallel::detectCores(), "cores |", format(Sys.time(), "%Y-%m-%d"), "\n\n")
print(accuracy, row.names = FALSE, right = FALSE)
cat("\n")
print(cost, row.names = FALSE)
sink()
cat(readLines(out), sep = "\n")
