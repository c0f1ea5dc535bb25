# Calibration of a crowd network against the primary one, on real daily
# readings with planted faults: a year (2005) of PM10 at Germany's 69 rural
# background stations (gstat's DE_RB_2005), half of them the primary
# network and the others the sites of a crowd with sensor-like noise and
# faults: one sensor at each (sparse), or four around each (dense). Leave-one-out
# errors at the primary stations with each version of the crowd, and which
# faulty and good crowd stations the calibration corrects. Written to
# tools/bench/calibrate-results.txt. Run from the project root:
#   Rscript tools/install.R && Rscript tools/bench/calibrate.R
# gstat, spacetime and sf come from Debian's builds where they can be had,
# else from the user's repositories, getOption("repos").
source("tools/bench/packages.R")
need_packages(c("gstat", "spacetime", "sf"))
library(gavrel)
suppressMessages(library(spacetime))
options(width = 160)
data("DE_RB_2005", package = "gstat", envir = environment())
long <- as.data.frame(DE_RB_2005)
lonlat <- sf::st_coordinates(sf::st_transform(sf::st_as_sf(long, coords = c("coords.x1", "coords.x2"),
                                                           crs = 32632), 4326))
readings <- data.frame(station = long$sp.ID, lon = lonlat[, 1], lat = lonlat[, 2],
                       day = as.Date(long$time), pm10 = long$PM10)
set.seed(2005)
ids <- sort(unique(readings$station))
crowd_ids <- sample(ids, 34)
primary <- readings[!readings$station %in% crowd_ids, ]
truth <- readings[readings$station %in% crowd_ids, ]
rownames(primary) <- rownames(truth) <- NULL

# The benchmark on one crowd (its stations' true readings, the stations
# `crowd_ids` in the order faulty ones are drawn from): noise and faults
# planted, calibrated, screened, blended and tuned; its report lines.
crowd_case <- function(truth, crowd_ids, label) {
  # sensor-like noise: 10 % multiplicative and 2 ug/m3 additive
  clean <- truth
  clean$pm10 <- truth$pm10 * (1 + stats::rnorm(nrow(truth), sd = 0.1)) +
    stats::rnorm(nrow(truth), sd = 2)
  crowd <- clean
  faulty <- sample(crowd_ids, 7)
  day_of_year <- as.numeric(crowd$day - as.Date("2005-01-01"))
  for (s in faulty[1:3]) {                          # constant biases of +15 to +22
    crowd$pm10[crowd$station == s] <- crowd$pm10[crowd$station == s] + stats::runif(1, 15, 22)
  }
  for (k in 1:2) {                                  # drifts to +26 and +28 by December
    rows <- crowd$station == faulty[3 + k]
    crowd$pm10[rows] <- crowd$pm10[rows] + c(26, 28)[k] * day_of_year[rows] / 364
  }
  stuck <- integer(0)
  for (s in faulty[6:7]) {                          # stuck on one value for 45 days
    rows <- which(crowd$station == s)[100:144]
    crowd$pm10[rows] <- crowd$pm10[rows[1]]
    stuck <- c(stuck, rows[-1])
  }
  spikes <- sample(which(!crowd$station %in% faulty), 40)
  crowd$pm10[spikes] <- crowd$pm10[spikes] + stats::runif(40, 40, 80)
  # a step of +20 from July on (a sensor replaced, say)
  stepped <- sample(setdiff(crowd_ids, faulty), 1)
  after_step <- crowd$station == stepped & crowd$day >= as.Date("2005-07-01")
  crowd$pm10[after_step] <- crowd$pm10[after_step] + 20
  offsets <- c(faulty[1:5], stepped)
  good_readings <- setdiff(which(!crowd$station %in% offsets & !is.na(crowd$pm10)),
                           c(stuck, spikes))

  start <- Sys.time()
  calibrated <- calibrate_secondary(primary, crowd, values = "pm10", station = "station",
                                    by = "day", step = TRUE, threads = 8)
  seconds <- as.numeric(Sys.time() - start, units = "secs")
  stations <- summary(calibrated)
  is_faulty <- stations$station %in% offsets
  error_after <- tapply(abs(calibrated$pm10 - clean$pm10), calibrated$station, mean, na.rm = TRUE)
  error_before <- tapply(abs(crowd$pm10 - clean$pm10), crowd$station, mean, na.rm = TRUE)

  rmse_with <- function(secondary) {
    cv <- suppressMessages(cv_blend(primary, secondary, values = "pm10", by = "day", k_a = 8,
                                    k_b = 8, threads = 8))
    sqrt(mean(cv$pm10_residual^2, na.rm = TRUE))
  }
  screened <- suppressMessages(screen_secondary(primary, calibrated, values = "pm10", by = "day",
                                                station = "station", threads = 8))
  screened_log <- suppressMessages(screen_secondary(primary, calibrated, values = "pm10",
                                                    by = "day", station = "station",
                                                    transform = "log", threads = 8))
  # the tails of daily PM10 (local episodes) call for a wider primary limit
  screened_wide <- suppressMessages(screen_secondary(primary, calibrated, values = "pm10",
                                                     by = "day", station = "station",
                                                     z_primary = 4, threads = 8))
  rows <- list(
    data.frame(secondary = "none (primary alone)", rmse = rmse_with(NULL)),
    data.frame(secondary = "raw crowd", rmse = rmse_with(crowd)),
    data.frame(secondary = "calibrated crowd", rmse = rmse_with(calibrated[names(crowd)])),
    data.frame(secondary = "calibrated and screened crowd (flagged readings dropped)",
               rmse = rmse_with(calibrated[!screened$flagged, names(crowd)])),
    data.frame(secondary = "the crowd without its faults (noise only)", rmse = rmse_with(clean)))
  table <- do.call(rbind, rows)
  table$rmse <- signif(table$rmse, 4)
  fault_rows <- data.frame(station = stations$station[is_faulty],
                           fault = c("bias", "bias", "bias", "drift", "drift", "step")[
                             match(stations$station[is_faulty], offsets)],
                           calibrated = stations$calibrated[is_faulty],
                           error_before = signif(error_before[stations$station[is_faulty]], 3),
                           error_after = signif(error_after[stations$station[is_faulty]], 3))
  good <- !stations$station %in% c(faulty, stepped)

  # Honest checks: the blend tuned on the first half-year at the primary
  # stations, scored there and at the crowd sites against their true
  # readings (the crowd's readings before noise and faults), in both halves
  kept <- calibrated[!screened_wide$flagged, names(crowd)]
  kept$truth <- truth$pm10[!screened_wide$flagged]
  half <- function(table, first) table[(table$day < as.Date("2005-07-01")) == first, ]
  grid <- expand.grid(k_b = c(4, 8, 16), blend_intercept = c(-2, -1, 0, 1, 2))
  tune_half <- function(first) {
    suppressMessages(tune_blend(half(primary, first), half(kept, first), grid, values = "pm10",
                                by = "day", k_a = 8, reference = "truth", threads = 8))
  }
  first_half <- tune_half(TRUE)
  second_half <- tune_half(FALSE)
  keys <- c("k_b", "blend_intercept")
  second_rows <- match(interaction(first_half[keys]), interaction(second_half[keys]))
  tuning <- data.frame(first_half[keys],
                       rmse_primary_first = signif(first_half$rmse_pm10, 4),
                       rmse_crowd_sites_first = signif(first_half$rmse_pm10_secondary, 4),
                       rmse_primary_second = signif(second_half$rmse_pm10[second_rows], 4),
                       rmse_crowd_sites_second = signif(second_half$rmse_pm10_secondary[second_rows], 4))
  c(
    label, "",
    utils::capture.output(print(table, row.names = FALSE)), "",
    "Biased, drifting and stepping stations (mean absolute error against the noisy readings without faults):",
    utils::capture.output(print(fault_rows, row.names = FALSE)), "",
    unlist(Map(function(x, label) {
      sprintf(paste("Screening after calibration (by day, with `station`, %s): %d of %d stuck",
                    "readings flagged, %d of %d spikes, %d of %d good readings (%.2f %%)."),
              label, sum(x$flagged[stuck]), length(stuck), sum(x$flagged[spikes]), length(spikes),
              sum(x$flagged[good_readings]), length(good_readings),
              100 * mean(x$flagged[good_readings]))
    }, list(screened, screened_log, screened_wide),
    c("raw scale", "log scale", "raw scale, z_primary = 4"))),
    "",
    paste("Tuning on the first half-year (ranked by the primary stations' leave-one-out error),",
          "scored at the primary stations and at the crowd sites against their true readings",
          "(cv_blend(reference =)), in both halves; the best row first:"),
    utils::capture.output(print(utils::head(tuning, 8), row.names = FALSE)), "",
    sprintf("Good crowd stations calibrated: %d of %d (stuck stations: %d of 2).",
            sum(stations$calibrated[good]), sum(good),
            sum(stations$calibrated[stations$station %in% faulty[6:7]])),
    sprintf("calibrate_secondary() over the year, 8 threads: %.2f s.", seconds), "")
  }

sparse <- crowd_case(truth, crowd_ids, paste(
  "Sparse crowd: the 34 other stations, with 10 % multiplicative and 2 ug/m3 additive noise,",
  "3 biased, 2 drifting, 1 stepping up by 20 in July, 2 stuck 45 days, 40 spikes;",
  "calibrated with step = TRUE"))
# four sensors around each of the same sites, 1 to 3 km apart, each with its
# own noise
dense_truth <- do.call(rbind, lapply(1:4, function(k) {
  sensors <- truth
  sensors$station <- paste0(sensors$station, "_", k)
  site <- match(truth$station, unique(truth$station))
  angle <- stats::runif(length(unique(truth$station)), 0, 2 * pi)[site]
  distance <- stats::runif(length(unique(truth$station)), 1, 3)[site] / 111
  sensors$lon <- sensors$lon + distance * cos(angle) / cos(sensors$lat * pi / 180)
  sensors$lat <- sensors$lat + distance * sin(angle)
  sensors
}))
dense <- crowd_case(dense_truth, unique(dense_truth$station), paste(
  "Dense crowd: four sensors 1 to 3 km around each of those 34 sites, the same noise and",
  "faults (3 biased, 2 drifting, 1 stepping, 2 stuck, 40 spikes)"))
report <- c(
  sprintf("gavrel calibration benchmark, %s, %s", Sys.Date(), R.version.string),
  paste("DE_RB_2005: 365 days of PM10 at 69 stations; 35 primary, the others the crowd's sites.",
        "rmse: leave-one-out error at the primary stations, by day, k_a = k_b = 8"), "",
  sparse, dense)
writeLines(report)
writeLines(report, "tools/bench/calibrate-results.txt")
