#' Calibrate a secondary network against the primary one
#'
#' Models each secondary station's readings against the primary network's
#' estimate at its place (from the primary readings of each group alone,
#' as [blend_at()] with no secondary set makes it), and corrects the
#' station where the evidence holds. For each value and station, the
#' differences \eqn{d_i = y_i - e_i} of its readings \eqn{y_i} from the
#' primary estimates \eqn{e_i} are fitted robustly (Huber weights) as
#' \deqn{d_i = a + g (e_i - \bar e) + c (t_i - \bar t),}
#' an offset \eqn{a} (at the station's mean estimate and time), a gain
#' \eqn{1 + g} (a multiplicative bias), and a drift \eqn{c} per unit of
#' time (with a `by` column of dates, times or numbers; per day for dates
#' and times); with `step = TRUE` also a step (see `step`).
#'
#' The yardstick is the primary network itself: the same model is fitted
#' to every primary station's readings against its leave-one-out estimates
#' (the station left out in each group), which shows how far a good
#' station's coefficients lie from those of a perfect one, as the network's
#' own interpolation error and true local differences (a station near a
#' city) make them. A secondary station's coefficient is evident where it
#' lies beyond `z` times the robust spread of the primary stations' (their
#' median absolute deviation, scaled to a standard deviation) and beyond
#' where 95 % of the primary stations' lie, the limit widened by `z` of its
#' own standard errors. Of secondary stations as good as the primary ones,
#' about 1 in 20 is then corrected.
#'
#' A station with an evident part is corrected: its reading becomes
#' \eqn{(y - a - c (t - \bar t) + g \bar e) / (1 + g)}, with the offset and
#' drift always, and with `gain = TRUE` the gain where it is evident
#' itself. A gain is fitted and reported in any case, but not corrected by
#' default: against the regional estimate it is most often a true local
#' difference (a remote station follows the region's swings less), and
#' dividing by a small gain inflates the noise (and can turn a low
#' concentration negative). A multiplicative fault of a sensor is a shift
#' on the log scale, which `transform = "log"` corrects as an offset. The
#' correction brings the station to the level of the primary estimate at
#' its place, so a true local offset of a faulty station is corrected away
#' with its fault. A station with fewer than `min_readings` readings beside
#' a primary estimate is left as it is.
#'
#' Calibration corrects stations whose bias persists; readings that are
#' wrong now and then (spikes, stuck runs) are what [screen_secondary()]
#' finds, best after calibration. A crowd sparse enough that few stations
#' share neighbourhoods is calibrated as well as a dense one, since each
#' station is judged against the primary estimate, not against its
#' neighbours; what stays undetectable is a bias within the primary
#' network's own interpolation error there. A station beyond the primary
#' network's stations (at its edge, where the estimate is pulled towards
#' the interior) may carry an interpolation error larger than any primary
#' station's, and be corrected for it.
#'
#' Readings without a primary estimate (a group without primary readings)
#' are corrected with their station's model but do not fit it.
#'
#' @inheritParams screen_secondary
#' @param k_a,max_dist_a,power_a The primary estimate's neighbours (their
#'   count and largest distance) and their weights' power, as in
#'   [blend_at()].
#' @param station The name of the column of `secondary` that identifies
#'   each station across the groups.
#' @param by The name of the time column of both tables (dates, date-times,
#'   numbers, or other groups of readings such as day names): each reading
#'   is compared with the primary estimate of its own group.
#' @param drift Whether a drift over the time of `by` is fitted (a `by`
#'   column of dates, date-times or numbers).
#' @param gain Whether an evident gain is corrected too.
#' @param step Whether a step is fitted too: a shift \eqn{s} of the
#'   station's readings from a time of `by` on (a sensor replaced, moved
#'   or fouled), at the time that fits best (searched at every twentieth of
#'   the station's readings, then finer beside the best), judged against
#'   the primary stations' own best steps as the other parts are, and
#'   corrected where it is evident. Each station's step and its time are
#'   in `<value>_step`, `<value>_step_se` and `<value>_step_at`. It costs
#'   some 40 fits per station, so it is off by default.
#' @param z How far beyond the primary stations' spread, in robust standard
#'   deviations, a coefficient must lie to be corrected.
#' @param min_readings The fewest readings with a primary estimate a station
#'   needs to be calibrated.
#' @param transform `NULL`, or `"log"` for skewed values (PM, metals): the
#'   model is fitted on the log scale, where an offset is a multiplicative
#'   bias, and the corrected readings are turned back into the readings'
#'   unit; a reading that is not positive is left as it is. The
#'   coefficients are then of the log scale.
#' @return The secondary table (its class, rows and columns kept), with the
#'   corrected readings in the value columns, the raw ones in
#'   `<value>_raw`, the primary estimate at each reading in
#'   `<value>_primary_estimate`, and for each reading its station's
#'   `<value>_offset`,
#'   `<value>_gain`, `<value>_drift` and their standard errors
#'   (`<value>_offset_se`, ...) and `<value>_calibrated` (whether the
#'   station's readings of that value were corrected), then `calibrated`:
#'   whether any value of the station was. The class `"gavrel_calibration"` comes first;
#'   `plot()` draws it ([plot.gavrel_calibration()]); `summary()` gives a row per station: its id, per value its
#'   coefficients, their standard errors and its readings beside a primary
#'   estimate, and `calibrated`.
#' @examples
#' set.seed(1)
#' primary <- data.frame(lon = runif(30, 0, 2), lat = runif(30, 45, 47))
#' crowd <- data.frame(lon = runif(20, 0, 2), lat = runif(20, 45, 47), id = 1:20)
#' day <- as.Date("2024-01-01") + 0:59
#' series <- function(sites, noise) {
#'   do.call(rbind, lapply(day, function(d) {
#'     cbind(sites, day = d, t = 10 + sin(as.numeric(d) / 9) + sites$lon +
#'             rnorm(nrow(sites), sd = noise))
#'   }))
#' }
#' a <- series(primary, 0.1)
#' b <- series(crowd, 0.3)
#' b$t[b$id == 3] <- b$t[b$id == 3] + 2        # a station reading 2 too high
#' calibrated <- calibrate_secondary(a, b, values = "t", station = "id", by = "day",
#'                                   threads = 1)
#' head(summary(calibrated), 4)
#' @export
calibrate_secondary <- function(primary, secondary, ..., values, station, by, k_a = 16,
                                max_dist_a = Inf, power_a = 2, coords = c("lon", "lat"),
                                radius = 6371008.8, threads = gavrel_threads(), na_rm = TRUE,
                                drift = TRUE, gain = FALSE, step = FALSE, z = 3,
                                min_readings = 10, transform = NULL) {
  check_other_habits(list(...), names(formals(calibrate_secondary)))
  if (missing(by)) by <- NULL
  check_names(coords, "coords")
  if (missing(values)) no_values(primary, coords, by)
  check_values(values)
  check_flag(na_rm, "na_rm")
  check_flag(drift, "drift")
  check_flag(gain, "gain")
  check_flag(step, "step")
  check_by(by, coords, values)
  if (is.null(by)) {
    abort_argument(paste("`by` must name the time column: each station is compared with the",
                         "primary estimate of each of its times."))
  }
  if (missing(station) || !is.character(station) || length(station) != 1L || is.na(station)) {
    abort_argument("`station` must be the name of the column of station ids of `secondary`.")
  }
  check_positive(z, "z")
  min_readings <- check_count(min_readings, "min_readings")
  transform <- check_transform(transform)
  settings <- estimate_settings(k_a, 16, max_dist_a, Inf, power_a, power_a, 0, -1, FALSE, 1e-300,
                                radius, 1, 1)
  threads <- check_threads(threads)
  pair <- rep_len(values, 2L)
  a <- observations(primary, coords, pair, "primary", by, FALSE)
  b <- observations(secondary, coords, pair, "secondary", by, FALSE)
  if (!length(b$lon)) abort_argument("`secondary` has no readings to calibrate.")
  if (!is.null(by)) group_values(a$group, b$group, by)
  ids <- station_ids(secondary, station)
  if (na_rm) {
    # told as the other jobs tell them; the fits leave missing readings out
    with_readings(a, "primary", pair)
    with_readings(b, "secondary", pair)
  }
  raw <- b[c("val1", "val2")]
  a <- transformed_set(a, transform, "primary")
  b <- transformed_set(b, transform, "secondary")
  timed <- is_time_like(b$group)
  if ((drift || step) && !timed) {
    parts <- paste(c("drift", "step")[c(drift, step)], collapse = " or ")
    cli::cli_inform(c(i = paste("No {parts} is fitted: `{by}` holds no dates, times or numbers",
                                "(convert text with as.Date()).")),
                    class = "gavrel_no_drift")
  }
  drifting <- drift && timed
  stepping <- step && timed
  time_b <- if (timed) time_of(b$group)
  expected <- primary_at_secondary(a, b, place_ids(b$lon, b$lat), pair, by, na_rm, settings,
                                   threads, seq_along(values), calibration_without_primary)
  # the yardstick: the primary stations against their own leave-one-out estimates
  own <- suppressMessages(cv_blend(on_scale(primary, values, transform), values = values, k_a = k_a, max_dist_a = max_dist_a,
                                   power_a = power_a, coords = coords, radius = radius,
                                   threads = threads, na_rm = na_rm, by = by),
                          classes = c("gavrel_missing_values", "gavrel_single_row_groups"))
  primary_ids <- place_ids(a$lon, a$lat)
  time_a <- if (timed) time_of(a$group)
  columns <- list()
  stations <- data.frame(station = distinct_ids(secondary, station, ids))
  calibrated <- rep(FALSE, nrow(stations))
  for (j in seq_along(values)) {
    v <- values[j]
    reading <- b[[paste0("val", j)]]
    yardstick <- station_models(a[[paste0("val", j)]], own[[v]], primary_ids, time_a,
                                min_readings, drifting, stepping)
    spread <- coefficient_spread(yardstick, v, min_readings)
    models <- station_models(reading, expected[[j]], ids, time_b, min_readings, drifting,
                             stepping)
    evident <- evident_parts(models, spread, z)
    if (!gain) evident[, "gain"] <- FALSE
    # a station shown faulty in any part is brought to the primary level:
    # its offset and drift then are its fault's best estimate (a drift
    # shows before the mean it shifts)
    faulty <- rowSums(evident) > 0
    evident[, "offset"] <- evident[, "offset"] | faulty
    if (drifting) evident[, "drift"] <- evident[, "drift"] | faulty
    corrected <- corrected_readings(reading, ids, time_b, models, evident)
    # a reading without a logarithm is left as it is
    if (!is.null(transform)) corrected <- ifelse(is.na(reading), raw[[j]], exp(corrected))
    turned <- sum(corrected < 0 & raw[[j]] >= 0, na.rm = TRUE)
    if (turned) {
      cli::cli_inform(c(i = paste("{turned} corrected reading{?s} of `{v}` {cli::qty(turned)}",
                                  "{?is/are} negative where the raw {?one was/ones were} not: for",
                                  "values that cannot be negative, `transform = 'log'` corrects",
                                  "by factors.")),
                      class = "gavrel_negative_corrections")
    }
    columns[[v]] <- corrected
    columns[[paste0(v, "_raw")]] <- raw[[j]]
    columns[[paste0(v, "_primary_estimate")]] <- back_transformed(expected[[j]], transform)
    for (part in c("offset", "gain", "drift", if (stepping) "step")) {
      estimate <- models[[part]] + if (part == "gain") 1 else 0
      columns[[paste0(v, "_", part)]] <- estimate[ids]
      columns[[paste0(v, "_", part, "_se")]] <- models[[paste0(part, "_se")]][ids]
      stations[[paste0(v, "_", part)]] <- estimate
      stations[[paste0(v, "_", part, "_se")]] <- models[[paste0(part, "_se")]]
    }
    if (stepping) {
      at <- times_like(models$step_at, b$group)
      columns[[paste0(v, "_step_at")]] <- at[ids]
      stations[[paste0(v, "_step_at")]] <- at
    }
    stations[[paste0(v, "_readings")]] <- models$readings
    stations[[paste0(v, "_calibrated")]] <- faulty
    columns[[paste0(v, "_calibrated")]] <- faulty[ids]
    calibrated <- calibrated | faulty
  }
  stations$calibrated <- calibrated
  columns$calibrated <- calibrated[ids]
  result <- secondary_with_columns(secondary, columns, "calibration", values)
  class(result) <- c("gavrel_calibration", class(result))
  attr(result, "stations") <- stations
  attr(result, "values") <- values
  attr(result, "station") <- station
  attr(result, "by") <- by
  data_table_record(result)
}

#' @rdname calibrate_secondary
#' @param object A calibration.
#' @export
summary.gavrel_calibration <- function(object, ...) {
  stations <- attr(object, "stations")
  if (is.null(stations)) {
    abort_argument("`object` has lost its attribute \"stations\": keep the calibration whole.")
  }
  stations_present(object, stations)
}

# The stations of a calibration whose rows it still has (a subset of rows
# keeps the table of every station).
stations_present <- function(x, stations) {
  station <- attr(x, "station")
  if (is.null(station)) return(stations)
  ids <- as.data.frame(x)[[station]]
  kept <- stations[stations$station %in% ids, , drop = FALSE]
  rownames(kept) <- NULL
  kept
}

# The table with its value columns on the transform's scale.
on_scale <- function(table, values, transform) {
  if (is.null(transform)) return(table)
  for (v in unique(values)) {
    x <- table[[v]]
    table[[v]] <- ifelse(!is.na(x) & x > 0, log(pmax(x, 0)), NA_real_)
  }
  table
}

#' Plots of a calibration
#'
#' Without `station`, each station's offset of the first value (or of
#' `value`) with two standard errors either side, the stations calibrated
#' in red. With `station`, that station's series: its raw readings, the
#' primary estimate at its place, and its corrected readings, over the
#' groups of `by`.
#'
#' @param x A result of [calibrate_secondary()].
#' @param station `NULL`, or the id of one station.
#' @param value The value to draw.
#' @param ... Passed on to [graphics::plot()]: `main`, `xlim`, ...
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' primary <- data.frame(lon = runif(30, 0, 2), lat = runif(30, 45, 47))
#' crowd <- data.frame(lon = runif(20, 0, 2), lat = runif(20, 45, 47), id = 1:20)
#' day <- as.Date("2024-01-01") + 0:59
#' series <- function(sites, noise) {
#'   do.call(rbind, lapply(day, function(d) {
#'     cbind(sites, day = d, t = 10 + sin(as.numeric(d) / 9) + sites$lon +
#'             rnorm(nrow(sites), sd = noise))
#'   }))
#' }
#' b <- series(crowd, 0.3)
#' b$t[b$id == 3] <- b$t[b$id == 3] + 2 + seq(0, 1, length.out = 60)
#' calibrated <- calibrate_secondary(series(primary, 0.1), b, values = "t", station = "id",
#'                                   by = "day", threads = 1)
#' plot(calibrated)
#' plot(calibrated, station = 3)
#' @export
plot.gavrel_calibration <- function(x, station = NULL, value = attr(x, "values")[1], ...) {
  check_result_attributes(x, "x", c("stations", "values", "station"),
                          "plot the calibration whole, as calibrate_secondary() returned it.")
  stations <- stations_present(x, attr(x, "stations"))
  if (!value %in% attr(x, "values")) {
    abort_argument(sprintf("`value` must be one of the calibration's values: %s.",
                           and_listed(attr(x, "values"))))
  }
  if (is.null(station)) {
    offset <- stations[[paste0(value, "_offset")]]
    se <- stations[[paste0(value, "_offset_se")]]
    n <- nrow(stations)
    # the station names stand below the axis, its title below them
    settings <- utils::modifyList(list(xlab = "", ylab = paste(value, "offset"),
                                       main = "offsets against the primary estimate",
                                       ylim = axis_range(c(offset - 2 * se, offset + 2 * se))),
                                  list(...))
    old <- graphics::par(mar = c(7.1, 4.1, 3.1, 1.1))
    on.exit(graphics::par(old))
    do.call(graphics::plot, c(list(seq_len(n), offset, type = "n", xaxt = "n"), settings))
    if (is.null(list(...)$xlab)) graphics::title(xlab = "station", line = 5.5)
    graphics::abline(h = 0, col = "grey60")
    graphics::segments(seq_len(n), offset - 2 * se, seq_len(n), offset + 2 * se, col = "grey40")
    graphics::points(seq_len(n), offset, pch = 21, col = "grey30",
                     bg = ifelse(stations$calibrated, "firebrick3", "grey85"))
    graphics::axis(1, at = seq_len(n), labels = stations$station, las = 2, cex.axis = 0.7)
    return(invisible(x))
  }
  table <- as.data.frame(x)
  rows <- which(table[[attr(x, "station")]] == station)
  if (!length(rows)) abort_argument(sprintf("`x` has no station %s.", format(station)))
  by <- attr(x, "by")
  time <- if (!is.null(by)) table[[by]][rows] else seq_along(rows)
  rows <- rows[order(time)]
  time <- sort(time)
  raw <- table[[paste0(value, "_raw")]][rows]
  corrected <- table[[value]][rows]
  primary <- table[[paste0(value, "_primary_estimate")]][rows]
  settings <- utils::modifyList(list(xlab = if (is.null(by)) "reading" else by, ylab = value,
                                     main = sprintf("station %s", format(station)),
                                     ylim = axis_range(c(raw, corrected, primary))),
                                list(...))
  do.call(graphics::plot, c(list(time, raw, type = "n"), settings))
  graphics::lines(time, primary, col = "steelblue", lwd = 2)
  graphics::points(time, raw, pch = 16, cex = 0.5, col = "grey50")
  graphics::lines(time, corrected, col = "firebrick3")
  graphics::legend("topleft", c("raw", "primary estimate", "corrected"), bty = "n",
                   pch = c(16, NA, NA), lty = c(NA, 1, 1), col = c("grey50", "steelblue",
                                                                   "firebrick3"))
  invisible(x)
}

# Group columns that carry a time: dates, date-times and numbers.
is_time_like <- function(x) inherits(x, c("Date", "POSIXct")) || (is.numeric(x) && !is.object(x))

# Times as numbers: days for dates and date-times, else the numbers.
time_of <- function(x) {
  if (inherits(x, "POSIXct")) return(as.numeric(x) / 86400)
  as.numeric(x)
}

# Each station's id as it stands in the table, in the order of the ids.
distinct_ids <- function(secondary, station, ids) {
  table <- if (is_sf(secondary)) sf::st_drop_geometry(secondary) else secondary
  column <- table[[station]]
  column[match(seq_len(max(ids)), ids)]
}

# Huber's weights' tuning constant: 95 % efficiency under normal errors.
kHuber <- 1.345

# A robust least-squares fit of `d` on the columns of `x` (Huber weights,
# iterated), its coefficients and their standard errors; NULL where the
# columns are collinear.
robust_fit <- function(x, d) {
  weights <- rep(1, length(d))
  for (iteration in 1:50) {
    fit <- stats::lm.wfit(x, d, weights)
    if (fit$rank < ncol(x)) return(NULL)
    scale <- 1.4826 * stats::median(abs(fit$residuals))
    if (!is.finite(scale) || scale == 0) break
    updated <- pmin(1, kHuber * scale / abs(fit$residuals))
    if (max(abs(updated - weights)) < 1e-6) break
    weights <- updated
  }
  residual <- fit$residuals * sqrt(weights)
  sigma2 <- sum(residual^2) / max(1, length(d) - ncol(x))
  covariance <- sigma2 * chol2inv(fit$qr$qr[seq_len(ncol(x)), seq_len(ncol(x)), drop = FALSE])
  list(coefficients = unname(fit$coefficients), se = sqrt(diag(covariance)))
}

# Per station (ids 1 ..), the model of its readings `y` against the
# estimates `e`: offset, gain (less 1), with `drift` a drift over `time`
# and with `step` a step at the time `step_at` that fits best, with their
# standard errors and the readings used; NA for a station with fewer than
# `fewest` readings beside an estimate, and for a part its readings cannot
# show (no spread in its estimates or times).
station_models <- function(y, e, ids, time, fewest, drift, step = FALSE) {
  n <- max(ids)
  parts <- c("offset", "gain", "drift", "step")
  models <- stats::setNames(rep(list(rep(NA_real_, n)), 8),
                            c(parts, paste0(parts, "_se")))
  models$readings <- tabulate(ids[!is.na(y) & !is.na(e)], n)
  # the centres of each station's model: its mean estimate and time, and
  # the share of its readings after its step
  models$e_mean <- models$t_mean <- models$after_mean <- rep(0, n)
  models$step_at <- rep(NA_real_, n)
  used <- !is.na(y) & !is.na(e) & (if (is.null(time)) TRUE else !is.na(time))
  rows <- split(which(used), factor(ids[used], seq_len(n)))
  for (s in which(lengths(rows) >= fewest)) {
    r <- rows[[s]]
    x <- cbind(offset = 1, gain = e[r] - mean(e[r]),
               drift = if (drift) time[r] - mean(time[r]))
    # a part without spread in the station's readings is not fitted
    shown <- c(TRUE, apply(x[, -1, drop = FALSE], 2, function(column) {
      diff(range(column)) > 1e-8 * max(1, abs(column))
    }))
    x <- x[, shown, drop = FALSE]
    d <- y[r] - e[r]
    fit <- robust_fit(x, d)
    if (is.null(fit)) next
    if (step) {
      stepped <- best_step(x, d, time[r], fewest)
      if (!is.null(stepped)) {
        fit <- stepped$fit
        x <- cbind(x, step = stepped$after - mean(stepped$after))
        models$step_at[s] <- stepped$at
        models$after_mean[s] <- mean(stepped$after)
      }
    }
    models$e_mean[s] <- mean(e[r])
    if (!is.null(time)) models$t_mean[s] <- mean(time[r])
    fitted_parts <- colnames(x)
    for (k in seq_along(fitted_parts)) {
      models[[fitted_parts[k]]][s] <- fit$coefficients[k]
      models[[paste0(fitted_parts[k], "_se")]][s] <- fit$se[k]
    }
  }
  models
}

# The step that fits a station's differences `d` best, beside the other
# parts `x`: a shift from one of the times that cut its readings at every
# twentieth, then from one of at most 20 of its times between the cuts
# beside the best, leaving `fewest` readings on each side, whose
# coefficient is largest against its standard error. Its fit, its time and
# which readings follow it; NULL where no cut leaves enough readings.
best_step <- function(x, d, time, fewest) {
  cuts <- unique(stats::quantile(time, seq(0.05, 0.95, by = 0.05), type = 1, names = FALSE))
  best <- step_among(cuts, x, d, time, fewest)
  if (is.null(best)) return(NULL)
  k <- match(best$at, cuts)
  near <- time > cuts[max(1L, k - 1L)] & time < cuts[min(length(cuts), k + 1L)]
  between <- setdiff(sort(unique(time[near])), cuts)
  if (length(between) > 20L) {
    between <- between[unique(round(seq(1, length(between), length.out = 20)))]
  }
  finer <- step_among(between, x, d, time, fewest)
  if (!is.null(finer) && finer$t > best$t) finer else best
}

# The best of the steps at the times `cuts`, as best_step() judges them.
step_among <- function(cuts, x, d, time, fewest) {
  best <- NULL
  for (at in cuts) {
    after <- as.numeric(time >= at)
    if (sum(after) < fewest || sum(1 - after) < fewest) next
    fit <- robust_fit(cbind(x, step = after - mean(after)), d)
    if (is.null(fit)) next
    t <- abs(fit$coefficients[ncol(x) + 1L]) / fit$se[ncol(x) + 1L]
    if (!is.finite(t)) next
    if (is.null(best) || t > best$t) {
      best <- list(fit = fit, at = at, after = after, t = t)
    }
  }
  best
}

# Times as numbers (time_of()) back in the class of the groups `like`.
times_like <- function(x, like) {
  if (inherits(like, "Date")) return(as.Date(x, origin = "1970-01-01"))
  if (inherits(like, "POSIXct")) return(as.POSIXct(x * 86400, origin = "1970-01-01",
                                                   tz = attr(like, "tzone")))
  x
}

# The primary stations' coefficients: their centre (median) and robust
# spread (scaled median absolute deviation) per part.
coefficient_spread <- function(models, value, fewest) {
  parts <- c("offset", "gain", "drift", "step")
  if (sum(!is.na(models$offset)) < 3L) {
    abort_argument(sprintf(paste("`primary` needs three stations or more with `min_readings`",
                                 "(%s) readings of `%s` or more to judge the secondary stations",
                                 "by."), format(fewest), value))
  }
  spread <- lapply(stats::setNames(parts, parts), function(part) {
    x <- models[[part]][!is.na(models[[part]])]
    if (!length(x)) return(c(centre = NA_real_, spread = NA_real_, usual = NA_real_))
    centre <- stats::median(x)
    c(centre = centre, spread = stats::mad(x),
      usual = unname(stats::quantile(abs(x - centre), kGoodStations, type = 8)))
  })
  # a best step is the largest of many tried: its t statistic is judged
  # against the primary stations' best, which were chosen alike
  t <- abs(models$step / models$step_se)
  t <- t[is.finite(t)]
  spread$step_t <- if (length(t)) {
    c(centre = stats::median(t), spread = stats::mad(t),
      usual = unname(stats::quantile(t, kGoodStations, type = 8)))
  }
  spread
}

# The share of good stations whose coefficients a limit should hold:
# of the secondary stations as good as the primary ones, about 1 in 20 is
# then corrected.
kGoodStations <- 0.95

# Which parts of each station are evident: beyond z robust spreads of the
# primary stations' centre and beyond where 95 % of the primary stations
# lie (whose interpolation errors, at the network's edges say, are those
# of a good station there), the limit widened by the station's own
# standard error; a step's t statistic also beyond the primary stations'
# by the same rule.
evident_parts <- function(models, spread, z) {
  vapply(c("offset", "gain", "drift", "step"), function(part) {
    centre <- spread[[part]][["centre"]]
    limit <- max(z * spread[[part]][["spread"]], spread[[part]][["usual"]])
    width <- sqrt(limit^2 + (z * models[[paste0(part, "_se")]])^2)
    evident <- abs(models[[part]] - centre) > width
    if (part == "step") {
      t <- spread$step_t
      t_limit <- if (is.null(t)) Inf else max(t[["centre"]] + z * t[["spread"]], t[["usual"]])
      evident <- evident & abs(models$step / models$step_se) > t_limit
    }
    !is.na(evident) & evident
  }, logical(length(models$offset)))
}

# Each reading corrected by the evident parts of its station's model.
corrected_readings <- function(y, ids, time, models, evident) {
  used <- function(part) ifelse(evident[, part], models[[part]], 0)[ids]
  offset <- used("offset")
  gain <- used("gain")
  drift <- if (!is.null(time)) used("drift") * (time - models$t_mean[ids]) else 0
  step <- 0
  if (any(evident[, "step"])) {
    after <- as.numeric(time >= models$step_at[ids])
    step <- used("step") * (after - models$after_mean[ids])
    step[is.na(step)] <- 0
  }
  # y = (1 + g) T + a - g e_mean + c (t - t_mean) + s (after - after_mean),
  # the model centred at the station's mean estimate, time and step
  (y - offset - drift - step + gain * models$e_mean[ids]) / (1 + gain)
}

