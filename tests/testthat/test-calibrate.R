# Calibration of a secondary network against the primary estimate at each
# station: faulty stations corrected, good ones left as they are.

# Sixty days at 30 primary and 20 crowd stations of a smooth field; the
# crowd noisier, with a station biased, one drifting and one with a gain.
crowd_days <- function(seed = 6101) {
  set.seed(seed)
  primary <- data.frame(lon = runif(30, 0, 2), lat = runif(30, 45, 47))
  # the crowd within the primary network's area, away from its edges
  crowd <- data.frame(lon = runif(20, 0.3, 1.7), lat = runif(20, 45.3, 46.7),
                      id = sprintf("s%02d", 1:20))
  day <- as.Date("2024-01-01") + 0:59
  field <- function(sites, d) 10 + 3 * sin(as.numeric(d) / 9) + sites$lon
  series <- function(sites, noise) {
    do.call(rbind, lapply(day, function(d) {
      cbind(sites, day = d, t = field(sites, d) + rnorm(nrow(sites), sd = noise),
            rh = 50 + 5 * sites$lat + rnorm(nrow(sites), sd = noise))
    }))
  }
  a <- series(primary, 0.1)
  truth <- series(crowd, 0.3)
  b <- truth
  b$t[b$id == "s03"] <- b$t[b$id == "s03"] + 3
  drifting <- b$id == "s07"
  b$t[drifting] <- b$t[drifting] + 4 * as.numeric(b$day[drifting] - day[1]) / 59
  b$t[b$id == "s11"] <- 1.5 * b$t[b$id == "s11"] - 0.5 * mean(b$t[b$id == "s11"])
  list(primary = a, crowd = b, truth = truth)
}

test_that("faulty stations are corrected towards their truth and good ones left as they are", {
  net <- crowd_days()
  r <- calibrate_secondary(net$primary, net$crowd, values = c("t", "rh"), station = "id",
                           by = "day", gain = TRUE, threads = 2)
  stations <- summary(r)
  expect_identical(stations$station[stations$calibrated], c("s03", "s07", "s11"))
  expect_identical(stations$t_calibrated, stations$calibrated)
  expect_false(any(stations$rh_calibrated))
  # by default a gain is reported, not corrected
  plain <- summary(calibrate_secondary(net$primary, net$crowd, values = "t", station = "id",
                                       by = "day", threads = 2))
  expect_identical(plain$station[plain$calibrated], c("s03", "s07"))
  expect_equal(plain$t_gain[plain$station == "s11"], 1.5, tolerance = 0.1)
  expect_identical(r$t_raw, net$crowd$t)
  good <- !r$id %in% c("s03", "s07", "s11")
  expect_identical(r$t[good], net$crowd$t[good])
  expect_identical(r$rh, net$crowd$rh)
  error <- function(x) tapply(abs(x - net$truth$t), r$id, mean)[c("s03", "s07", "s11")]
  expect_true(all(error(r$t) < 0.5 * error(net$crowd$t)))
  expect_equal(stations$t_offset[stations$station == "s03"], 3, tolerance = 0.15)
  expect_equal(stations$t_drift[stations$station == "s07"], 4 / 59, tolerance = 0.15)
  expect_equal(stations$t_gain[stations$station == "s11"], 1.5, tolerance = 0.1)
  # each reading carries its station's coefficients
  expect_identical(r$t_offset, stations$t_offset[match(r$id, stations$station)])
})

test_that("a step is found at its day and corrected, and costs nothing unless asked", {
  net <- crowd_days()
  stepped <- net$crowd
  after <- stepped$id == "s15" & stepped$day >= as.Date("2024-02-01")
  stepped$t[after] <- stepped$t[after] + 2.5
  r <- calibrate_secondary(net$primary, stepped, values = "t", station = "id", by = "day",
                           step = TRUE, threads = 2)
  stations <- summary(r)
  # of stations as good as the primary ones, about 1 in 20 may be corrected
  expect_true(all(c("s03", "s07", "s15") %in% stations$station[stations$calibrated]))
  expect_lte(sum(stations$calibrated), 4)
  s15 <- stations[stations$station == "s15", ]
  expect_identical(s15$t_step_at, as.Date("2024-02-01"))
  expect_equal(s15$t_step, 2.5, tolerance = 0.1)
  error <- function(x) mean(abs(x - net$truth$t)[r$id == "s15"])
  expect_lt(error(r$t), 0.3 * error(stepped$t))
  expect_identical(r$t_step_at, stations$t_step_at[match(r$id, stations$station)])
  # the plain model is the same without its step column
  plain <- calibrate_secondary(net$primary, stepped, values = "t", station = "id", by = "day",
                               threads = 2)
  expect_false("t_step" %in% names(plain))
  expect_gt(mean(abs(plain$t - net$truth$t)[r$id == "s15"]), 2 * error(r$t))
  # text days have no time to step at
  expect_message(calibrate_secondary(transform(net$primary, day = as.character(day)),
                                     transform(stepped, day = as.character(day)), values = "t",
                                     station = "id", by = "day", drift = FALSE, step = TRUE,
                                     threads = 1),
                 "No step is fitted", class = "gavrel_no_drift")
})

test_that("the result keeps the secondary table's class, rows and columns", {
  skip_if_not_installed("sf")
  net <- crowd_days()
  rownames(net$crowd) <- paste0("r", seq_len(nrow(net$crowd)))
  crowd <- sf::st_as_sf(net$crowd, coords = c("lon", "lat"), crs = 4326, remove = FALSE)
  r <- calibrate_secondary(net$primary, crowd, values = "t", station = "id", by = "day",
                           threads = 1)
  expect_s3_class(r, c("gavrel_calibration", "sf"))
  expect_identical(rownames(r), rownames(net$crowd))
  expect_identical(names(r)[1:6], names(crowd)[1:6])
  # a calibration calibrated again says which of its columns it replaces
  again <- calibrate_secondary(net$primary, net$crowd, values = "t", station = "id", by = "day",
                               threads = 1)
  expect_warning(calibrate_secondary(net$primary, again, values = "t", station = "id",
                                     by = "day", threads = 1),
                 "calibration's own columns replace .*t_raw", class = "gavrel_replaced_columns")
  # a station with too few readings is left as it is
  few <- net$crowd[!(net$crowd$id == "s03" & net$crowd$day > as.Date("2024-01-05")), ]
  r <- calibrate_secondary(net$primary, few, values = "t", station = "id", by = "day",
                           threads = 1)
  expect_false(any(r$calibrated[r$id == "s03"]))
  expect_true(is.na(summary(r)$t_offset[summary(r)$station == "s03"]))
})

test_that("calibration says what it leaves: missing readings, a drift without times, negatives", {
  net <- crowd_days()
  net$crowd$t[c(4, 40)] <- NA
  expect_message(calibrate_secondary(net$primary, net$crowd, values = "t", station = "id",
                                     by = "day", threads = 1),
                 "Left out 2 observations", class = "gavrel_missing_values")
  text_days <- transform(net$crowd, day = as.character(day))
  expect_message(r <- calibrate_secondary(transform(net$primary, day = as.character(day)),
                                          text_days, values = "t", station = "id", by = "day",
                                          threads = 1),
                 "No drift is fitted", class = "gavrel_no_drift")
  expect_true(all(is.na(summary(r)$t_drift)))
  low <- net$crowd
  low$t[low$id == "s03"] <- low$t[low$id == "s03"] - 12     # a station reading 12 too low
  low$t <- low$t - 9
  expect_message(calibrate_secondary(transform(net$primary, t = t - 9), low, values = "t",
                                     station = "id", by = "day", threads = 1),
                 "corrected readings? of `t` .*negative", class = "gavrel_negative_corrections")
})

test_that("calibration settings and data that cannot serve are argument errors", {
  net <- crowd_days()
  cases <- list(
    list(list(station = NULL), "`station` must be the name"),
    list(list(station = "sensor"), "`secondary` has no column \"sensor\""),
    list(list(z = 0), "`z`"),
    list(list(primary = net$primary[net$primary$lon %in% unique(net$primary$lon)[1:2], ]),
         "three stations or more"),
    list(list(by = NULL), "`by` must name the time column"),
    list(list(secondary = net$crowd[0, ]), "`secondary` has no readings to calibrate"))
  for (case in cases) {
    args <- list(primary = net$primary, secondary = net$crowd, values = "t", station = "id",
                 by = "day", threads = 1)
    args[names(case[[1]])] <- case[[1]]
    for (unset in c("station", "by")) {
      if (unset %in% names(case[[1]]) && is.null(case[[1]][[unset]])) args[[unset]] <- NULL
    }
    expect_error(do.call(calibrate_secondary, args), case[[2]], class = "gavrel_argument_error")
  }
})

test_that("a calibration's plots draw its stations and a station's series", {
  net <- crowd_days()
  r <- calibrate_secondary(net$primary, net$crowd, values = c("t", "rh"), station = "id",
                           by = "day", threads = 1)
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_identical(expect_invisible(plot(r)), r)
  expect_invisible(plot(r, station = "s03", main = "s03", xlim = as.Date(c("2024-01-10", "2024-02-10"))))
  expect_invisible(plot(r, value = "rh"))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  expect_error(plot(r, station = "nowhere"), "`x` has no station nowhere",
               class = "gavrel_argument_error")
  expect_error(plot(r, value = "p"), "one of the calibration's values: t and rh",
               class = "gavrel_argument_error")
  expect_error(plot(structure(r, stations = NULL)), "plot the calibration whole",
               class = "gavrel_argument_error")
  # a subset of rows draws its own readings, and its own stations
  expect_invisible(plot(r[r$day > as.Date("2024-02-01"), ], station = "s07"))
  expect_identical(summary(r[r$id %in% c("s07", "s02"), ])$station, c("s02", "s07"))
})
