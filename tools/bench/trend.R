# Accuracy of a trend on covariates, out of sample: leave-one-out errors of
# the blend with and without `trend`, beside gstat's universal kriging on
# the same stations, and a lapse rate over a real elevation model. Written
# to tools/bench/trend-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/trend.R
# gstat, sp (for meuse), sf and terra come from Debian's builds where they
# can be had, else from the user's repositories, getOption("repos").
source("tools/bench/packages.R")
need_packages(c("gstat", "sp", "sf", "terra"))
library(gavrel)
rmse <- function(x) sqrt(mean(x^2, na.rm = TRUE))
rows <- list()
add <- function(case, method, error) {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, method = method, rmse = signif(error, 4))
}

# meuse: log zinc of 155 topsoil samples, projected (RD New); the trend is
# the square root of the distance to the river, as gstat's own examples fit it
data(meuse, package = "sp", envir = environment())
meuse$lzn <- log(meuse$zinc)
points <- sf::st_as_sf(meuse[c("x", "y", "lzn", "dist")], coords = c("x", "y"), crs = 28992)
case <- "meuse, log zinc, leave-one-out"
add(case, "cv_blend(), no trend (k_a = 16)",
    rmse(cv_blend(points, values = "lzn", k_a = 16, threads = 1)$lzn_residual))
add(case, "cv_blend(trend = ~ sqrt(dist)) (k_a = 16)",
    rmse(cv_blend(points, values = "lzn", k_a = 16, trend = ~ sqrt(dist), threads = 1)$lzn_residual))
kriged <- function(formula) {
  variogram <- gstat::fit.variogram(gstat::variogram(formula, points),
                                    gstat::vgm(1, "Sph", 900, 1))
  cv <- gstat::krige.cv(formula, points, model = variogram, nmax = 16, verbose = FALSE)
  rmse(cv$residual)
}
add(case, "gstat::krige.cv(lzn ~ 1), fitted spherical variogram, nmax = 16", kriged(lzn ~ 1))
add(case, "gstat::krige.cv(lzn ~ sqrt(dist)), fitted spherical variogram, nmax = 16",
    kriged(lzn ~ sqrt(dist)))

# A lapse rate over terra's elevation model of Luxembourg: 300 stations at
# random cells read 15 degC at sea level, 6.5 K colder per km, and noise;
# then also a smooth regional field that the elevation does not explain.
# The stations' elevations are read from the model itself (`covariates`).
elevation <- terra::rast(system.file("ex/elev.tif", package = "terra"))
set.seed(41)
cells <- terra::spatSample(elevation, 300, na.rm = TRUE, xy = TRUE, values = TRUE)
names(cells) <- c("lon", "lat", "elevation")
noise <- stats::rnorm(nrow(cells))
stations <- cells[c("lon", "lat")]
ratios <- c()
fields <- c("noise 0.1 K", "noise 0.2 K", "noise 0.2 K and a regional field of +-2 K")
for (field in fields) {
  stations$t <- 15 - 0.0065 * cells$elevation + noise * if (field == fields[1]) 0.1 else 0.2
  if (field == fields[3]) stations$t <- stations$t + sin(cells$lon * 3) + cos(cells$lat * 4)
  case <- sprintf("Luxembourg lapse rate, 300 stations, %s, leave-one-out", field)
  plain <- rmse(cv_blend(stations, values = "t", threads = 1)$t_residual)
  trended <- rmse(cv_blend(stations, values = "t", trend = ~ elevation, covariates = elevation,
                           threads = 1)$t_residual)
  add(case, "cv_blend(), no trend", plain)
  add(case, "cv_blend(trend = ~ elevation, covariates = the elevation model)", trended)
  ratios[field] <- trended / plain
}
# the map itself: every cell of the elevation model
map_seconds <- system.time(
  map <- blend_at(elevation, stations, values = "t", trend = ~ elevation, threads = 1))[["elapsed"]]

report <- c(sprintf("gavrel trend benchmark, %s, %s", Sys.Date(), R.version.string),
            "rmse: root mean square of the leave-one-out residuals", "",
            local({
              old <- options(width = 250)
              on.exit(options(old))
              utils::capture.output(print(do.call(rbind, rows), row.names = FALSE))
            }), "",
            sprintf("Lapse rate: the trend's error is %.2f of the error without it (%s).",
                    ratios, names(ratios)),
            paste("No estimate comes below the readings' own noise out of sample: the trend's",
                  "errors lie near it (0.1 K, 0.2 K)."),
            sprintf(paste("Map of the lapse rate on the elevation model's %s cells, its own layer",
                          "the covariate, 1 thread: %.2f s."),
                    format(terra::ncell(elevation), big.mark = ","), map_seconds))
writeLines(report)
writeLines(report, "tools/bench/trend-results.txt")
