#' Screening a secondary network: which readings and stations to trust
#'
#' Compares every reading of the secondary network (crowd sensors, say)
#' with what the primary network says at its place and with what its
#' secondary neighbours say, and flags the readings, and with `station` the
#' stations, that both comparisons find far off. The rows not `flagged` are
#' ready for [blend_at()] or [cv_blend()] as the secondary set.
#'
#' @section Method:
#' Crowd-sourced stations fail in known ways: in the sun or indoors, with a
#' drift, or at a wrong place (Meier et al. 2017; Napoly et al. 2018; Fenner
#' et al. 2021). Each reading \eqn{x_i} of value \eqn{v} is compared twice,
#' within its `by` group (each hour apart):
#'
#' * with the primary network: \eqn{p_i}, the estimate of [blend_at()] at
#'   its place from the primary readings of its group alone (`secondary =
#'   NULL`, `k_a`, `max_dist_a`, `power_a`), in column `<v>_primary`;
#' * with its secondary neighbours (a buddy check): \eqn{b_i}, the
#'   inverse-distance estimate from the `k_b` nearest other secondary
#'   readings of its group, itself left out (`max_dist_b`, `power_b`), as
#'   [cv_blend()] of the secondary table alone gives it, in column
#'   `<v>_buddy`.
#'
#' Each comparison's residuals \eqn{r_i = x_i - p_i} (or \eqn{x_i - b_i})
#' are scored by a robust z-score within the group (Iglewicz and Hoaglin
#' 1993): \deqn{z_i = (r_i - m) / \max(1.4826\,\mathrm{MAD}, s_0),} with
#' \eqn{m} the median of the group's residuals, MAD the median of
#' \eqn{|r_j - m|} (1.4826 MAD estimates a normal standard deviation), and
#' \eqn{s_0} = `min_scale`, a floor for groups whose readings agree to
#' their rounding. A reading's value is far off when \eqn{|z|} of the
#' primary comparison exceeds `z_primary` and that of the buddy check
#' exceeds `z_buddy`, on the same side (both too high, or both too low):
#' the primary network, being trusted, makes the case, and the neighbours
#' confirm that the disagreement is the reading's and not the primary
#' estimate's (columns `<v>_z_primary`, `<v>_z_buddy`). Where one comparison
#' has no score (no primary reading in the group, or no other secondary
#' reading), the other decides alone, beyond the larger of the two limits.
#'
#' Requiring both comparisons keeps good stations where the primary network
#' is sparse: there the primary estimate's own error is large, and the
#' same every hour, but a station's neighbours agree with it. Where the
#' crowd sensors cluster around a faulty one, the primary comparison keeps
#' them from outvoting the truth.
#'
#' With `station`, each station is judged on all its readings: for each
#' comparison, the mean over its readings of \eqn{r_i - m} (each residual
#' less its group's median), scored by the same robust z-score over the
#' stations' means (columns `<v>_station_z_primary`,
#' `<v>_station_z_buddy`), and far off when both exceed `z_station`, on
#' the same side: near the edges of a network, a station's neighbours too
#' miss it by the same every hour. A station that reads 1.5 too high every
#' hour stands out so even when each reading of it looks plausible.
#'
#' The result has no randomness: the same call gives the same result.
#'
#' @references
#' Fenner, D., Bechtel, B., Demuzere, M., Kittner, J. and Meier, F. (2021).
#' CrowdQC+: a quality-control for crowdsourced air-temperature observations
#' enabling world-wide urban climate applications. *Frontiers in
#' Environmental Science* 9, 720747.
#'
#' Iglewicz, B. and Hoaglin, D. C. (1993). *How to Detect and Handle
#' Outliers*. ASQC Quality Press, Milwaukee.
#'
#' Meier, F., Fenner, D., Grassmann, T., Otto, M. and Scherer, D. (2017).
#' Crowdsourcing air temperature from citizen weather stations for urban
#' climate research. *Urban Climate* 19, 170-191.
#'
#' Napoly, A., Grassmann, T., Meier, F. and Fenner, D. (2018). Development
#' and application of a statistically-based quality control for
#' crowdsourced air temperature data. *Frontiers in Earth Science* 6, 118.
#'
#' @inheritParams blend_at
#' @param primary The trusted observations, as in [blend_at()].
#' @param values Names of the value columns to screen, one or two, read in
#'   both tables; each is scored on its own. There is no default: a missing
#'   `values` is an error that lists the primary table's numeric columns.
#' @param na_rm Leave out missing readings (`TRUE`): each value's
#'   comparisons are estimated from the readings that have it, a message of
#'   class `"gavrel_missing_values"` says how many were left out, once per
#'   table, and a missing reading gets `NA` scores and is never far off.
#'   With `FALSE` a missing reading runs through the estimates of its
#'   neighbours, which are then `NA` too.
#' @param secondary The readings to screen: a data frame with the `coords`
#'   columns and the `values` columns, or `sf` points; with `by`, its `by`
#'   column too, and with `station` that column.
#' @param k_a,k_b The number of nearest primary readings of the primary
#'   comparison, and of other secondary readings of the buddy check.
#' @param power_a,power_b The powers of the distances in the weights of the
#'   primary comparison and of the buddy check, as in [project_one()].
#' @param by The name of a column of both tables that groups the readings,
#'   such as an hour: each reading is compared within its group alone,
#'   the groups matched between the tables as in [blend_at()]. When no
#'   group of `secondary` matches one of `primary` (times read in another
#'   zone, say), no reading has a primary comparison, and a warning of
#'   class `"gavrel_secondary_unmatched"` says so. Without `by`, a table
#'   whose rows mostly repeat their places (hourly readings of a network)
#'   gets one message of class `"gavrel_repeated_places"`: a reading's
#'   buddies would then be mostly its own station's other readings.
#' @param station The name of a column of `secondary` holding station ids,
#'   to judge each station on its readings over all groups; `NULL` for
#'   readings alone.
#' @param z_primary,z_buddy The largest robust z-scores (in absolute
#'   value) of a reading's residuals within its group, against the primary
#'   network and against its neighbours, that are not far off. Values with
#'   heavy tails, such as daily PM10 with its local pollution episodes,
#'   leave more good readings beyond these than normal errors would: on a
#'   year of German rural PM10, the defaults flagged 1.9 % of good crowd
#'   readings and `z_primary = 4` 0.9 %, with the same spikes found.
#' @param z_station The largest robust z-score of a station's mean
#'   residuals among the stations, for both comparisons, that is not far
#'   off; 3.5 is Iglewicz and Hoaglin's limit for outliers.
#' @param min_scale The least scale of a robust z-score, in the unit of the
#'   values: one number, or one per value.
#' @param trend,trend_on,covariates A trend on covariates, as in
#'   [blend_at()]: fitted per group to the primary readings (or to both
#'   sets'), so that readings are compared after it and a station on a hill
#'   is not flagged for being cold. Both estimates are made from the
#'   residuals, and the trend at each reading is added to them, so
#'   `<v>_primary` and `<v>_buddy` stay in the unit of the readings. A
#'   secondary row without a covariate is not scored. The coefficients are
#'   the result's attribute `"trend"`.
#' @param stuck_run,z_spike With `station` and `by`, each station's series
#'   in the order of the groups is checked for faults in time: a reading in
#'   a run of at least `stuck_run` equal readings in a row is stuck
#'   (`<v>_stuck`), and a reading whose difference from the primary
#'   estimate changes by more than `z_spike` times its station's robust
#'   scale of such changes (at least `min_scale`), from the reading before
#'   and again to the reading after, in opposite directions, is a spike
#'   (`<v>_spike`). Both flag the reading. `stuck_run = Inf` or `z_spike =
#'   Inf` turns a check off; a coarse sensor whose readings repeat (0.1
#'   degree at night, say) needs a longer `stuck_run`.
#' @param transform `NULL`, or `"log"` for skewed values (PM, metals,
#'   counts of pollen): readings of both networks are compared on the log
#'   scale, where their errors are about symmetric, and `<v>_primary` and
#'   `<v>_buddy` are turned back into the readings' unit (a geometric
#'   rather than arithmetic mean of the neighbours). A reading that is not
#'   positive has no logarithm and is not scored (a message of class
#'   `"gavrel_nonpositive_readings"`). With a `trend`, it is fitted on the
#'   log scale too.
#' @param ... Nothing: the settings after `values` are taken by name only,
#'   and an argument from other packages' habits (`k`, `idp`, `maxdist`,
#'   ...) is an error naming the one to use.
#' @return The secondary table (its class, its rows in their order with
#'   their row names, and its columns), with for
#'   each value `<v>_primary`, `<v>_buddy`, `<v>_z_primary` and
#'   `<v>_z_buddy` (with `station`, also `<v>_station_z_primary` and
#'   `<v>_station_z_buddy`, and with `by` too `<v>_stuck` and
#'   `<v>_spike`), then with `station` a logical
#'   `station_flagged` (the same on every row of a station), and a logical
#'   `flagged`: TRUE where any value of the reading is far off, or its
#'   station is flagged. A missing reading is never far off. The class is
#'   `"gavrel_screen"` in front of the table's; `plot()` maps it (see
#'   [plot.gavrel_screen()]). A column of `secondary` named like one of the
#'   result's is replaced, with a warning of class
#'   `"gavrel_replaced_columns"`.
#' @seealso [blend_at()] with the rows not flagged as the secondary set.
#' @examples
#' set.seed(1)
#' field <- function(lon, lat) sin(lon) + cos(lat)
#' primary <- data.frame(lon = runif(60, 0, 4), lat = runif(60, 0, 4))
#' primary$t <- field(primary$lon, primary$lat) + rnorm(60, sd = 0.1)
#' crowd <- data.frame(lon = runif(200, 0, 4), lat = runif(200, 0, 4))
#' crowd$t <- field(crowd$lon, crowd$lat) + rnorm(200, sd = 0.3) + c(rep(2, 10), rep(0, 190))
#' screened <- screen_secondary(primary, crowd, values = "t", threads = 1)
#' table(screened$flagged[1:10]); table(screened$flagged[-(1:10)])
#' plot(screened)
#' @export
screen_secondary <- function(primary, secondary, values, ..., k_a = 16, by = NULL,
                             station = NULL, k_b = 16, max_dist_a = Inf, max_dist_b = Inf,
                             power_a = 2, power_b = power_a, coords = c("lon", "lat"),
                             radius = 6371008.8, threads = gavrel_threads(), na_rm = TRUE,
                             z_primary = 3, z_buddy = 2, z_station = 3.5, min_scale = 0.1,
                             trend = NULL, trend_on = "primary", covariates = NULL,
                             stuck_run = 5, z_spike = 5, transform = NULL) {
  # every argument is checked before the data are looked at
  check_other_habits(list(...), names(formals(screen_secondary)))
  check_names(coords, "coords")
  if (missing(values)) no_values(primary, coords, by)
  check_values(values)
  check_flag(na_rm, "na_rm")
  check_by(by, coords, values)
  if (!is.null(station) && (!is.character(station) || length(station) != 1L || is.na(station))) {
    abort_argument("`station` must be the name of one column.")
  }
  # stations are judged over the groups, each on its own readings and place
  if (!is.null(station) && station %in% c(coords, values, by)) {
    role <- if (station %in% coords) "coordinate" else if (station %in% values) "value" else "`by`"
    abort_argument(sprintf("`station` names the %s column \"%s\": name a column of station ids.",
                           role, station))
  }
  settings <- estimate_settings(k_a, k_b, max_dist_a, max_dist_b, power_a, power_b, 0, -1,
                                FALSE, 1e-300, radius, 1, 1)
  threads <- check_threads(threads)
  limits <- list(z_primary = z_primary, z_buddy = z_buddy, z_station = z_station)
  for (limit in names(limits)) check_positive(limits[[limit]], limit)
  if (!is.numeric(min_scale) || !length(min_scale) %in% c(1L, length(values)) ||
      anyNA(min_scale) || any(min_scale <= 0)) {
    abort_argument(sprintf("`min_scale` must be one positive number or one per value (%d).",
                           length(values)))
  }
  min_scale <- rep_len(min_scale, length(values))
  if (!is.numeric(stuck_run) || length(stuck_run) != 1L || is.na(stuck_run) || stuck_run < 2 ||
      (is.finite(stuck_run) && stuck_run != floor(stuck_run))) {
    abort_argument("`stuck_run` must be a whole number of 2 or more readings, or Inf for no check.")
  }
  check_positive(z_spike, "z_spike")
  transform <- check_transform(transform)
  model <- trend_model(trend, trend_on)
  if (!is.null(covariates) && is.null(model)) covariates_without_trend()
  covariates <- check_covariates(covariates)

  pair <- rep_len(values, 2L)
  a <- observations(primary, coords, pair, "primary", by, FALSE)
  b <- observations(secondary, coords, pair, "secondary", by, FALSE)
  if (length(b$lon) < 2L) abort_argument("`secondary` must hold at least two readings to screen.")
  # groups of classes that cannot be compared are told before the data's messages
  if (!is.null(by)) group_values(a$group, b$group, by)
  ids <- if (!is.null(station)) station_ids(secondary, station)
  repeated_places_messages(a, b, by, screening = TRUE)
  if (na_rm) with_readings(b, "secondary", pair)
  raw <- b[c("val1", "val2")]
  a <- transformed_set(a, transform, "primary")
  b <- transformed_set(b, transform, "secondary")
  place <- place_ids(b$lon, b$lat)
  # the second of the pair is estimated only for a second value
  wanted <- seq_along(values)
  # with a trend, the readings are compared after it: both estimates are
  # made from residuals, and the trend at each reading is added to them
  observed <- b[c("val1", "val2")]
  if (!is.null(model)) {
    keys <- if (!is.null(by)) group_keys(a$group)
    trended <- detrended_sets(model, primary, secondary, a, b, keys, by, values, covariates,
                              threads, secondary_rows_kept = TRUE)
    a <- trended$a
    b <- trended$b
  }
  expected <- primary_at_secondary(a, b, place, pair, by, na_rm, settings, threads, wanted)
  primary_places <- subset_rows(a[c("lon", "lat")], !duplicated(place_ids(a$lon, a$lat)))
  rm(a, place)
  # every group's own residuals set its centre and scale
  group <- if (!is.null(by)) match(b$group, group_keys(distinct(b$group)))
  # each group's readings, split once for the buddy check and the scores
  readings <- if (is.null(group)) list(seq_along(b$lon)) else rows_by_group(group, max(group))
  # a station's series in the order of its groups
  in_time <- !is.null(ids) && !is.null(group)
  time_order <- if (in_time) group
  rm(group)
  buddies <- buddy_estimates(b, readings, na_rm, settings, threads, wanted)
  if (!is.null(model)) {
    for (j in wanted) {
      expected[[j]] <- expected[[j]] + trended$trend_b[[j]]
      buddies[[j]] <- buddies[[j]] + trended$trend_b[[j]]
    }
  }

  columns <- list()
  far <- list(reading = FALSE, station = FALSE)
  for (j in seq_along(values)) {
    v <- values[j]
    reading <- observed[[j]]
    primary_score <- robust_scores(reading - expected[[j]], readings, min_scale[j])
    buddy_score <- robust_scores(reading - buddies[[j]], readings, min_scale[j])
    columns[paste0(v, c("_primary", "_buddy", "_z_primary", "_z_buddy"))] <-
      list(back_transformed(expected[[j]], transform), back_transformed(buddies[[j]], transform),
           primary_score$z, buddy_score$z)
    far$reading <- far$reading | far_off(primary_score$z, buddy_score$z, z_primary, z_buddy)
    if (in_time) {
      faults <- if (is.finite(stuck_run) || is.finite(z_spike)) {
        series_faults(raw[[j]], reading, expected[[j]], ids, time_order, stuck_run, z_spike,
                      min_scale[j])
      } else {
        list(stuck = logical(length(reading)), spike = logical(length(reading)))
      }
      columns[paste0(v, c("_stuck", "_spike"))] <- faults
      far$reading <- far$reading | faults$stuck | faults$spike
    }
    if (!is.null(ids)) {
      at_station <- function(score) {
        means <- station_means(score$centred, ids)
        robust_scores(means, list(seq_along(means)), min_scale[j])$z[ids]
      }
      station_primary <- at_station(primary_score)
      station_buddy <- at_station(buddy_score)
      columns[paste0(v, c("_station_z_primary", "_station_z_buddy"))] <-
        list(station_primary, station_buddy)
      far$station <- far$station | far_off(station_primary, station_buddy, z_station, z_station)
    }
  }
  if (!is.null(ids)) columns$station_flagged <- far$station
  columns$flagged <- far$reading | far$station
  # the screening's own copies go before the result takes its columns
  rm(b, raw, observed, readings, primary_score, buddy_score, expected, buddies)
  result <- screen_table(secondary, columns, values, coords, by, station, primary_places)
  if (!is.null(model)) {
    attr(result, "trend") <- trend_table(trended$coefficients, values, by, keys)
  }
  result
}

# The secondary table with a job's own columns, its rows, row names and
# class kept, an sf table's geometry last. A column of the table named like
# one of the job's is replaced, with a warning, unless it is one of `values`,
# which the job replaces by design.
secondary_with_columns <- function(secondary, columns, job, values = character(0)) {
  result <- secondary
  own <- if (is_sf(secondary)) names(sf::st_drop_geometry(secondary)) else names(secondary)
  lost <- setdiff(intersect(own, names(columns)), values)
  if (length(lost)) {
    cli::cli_warn(paste("The {job}'s own columns replace the columns of `secondary` named",
                        "{.val {lost}}."), class = "gavrel_replaced_columns")
    result[lost] <- NULL
  }
  for (column in names(columns)) result[[column]] <- columns[[column]]
  # an sf table keeps its geometry last
  if (is_sf(secondary)) {
    result <- sf::st_sf(sf::st_drop_geometry(result), geometry = sf::st_geometry(secondary))
    attr(result, "row.names") <- attr(secondary, "row.names")
  }
  result
}

# Each secondary row's station as an integer id of its distinct values.
station_ids <- function(secondary, station) {
  table <- if (is_sf(secondary)) sf::st_drop_geometry(secondary) else secondary
  if (!station %in% names(table)) no_column("secondary", station, names(table))
  ids <- table[[station]]
  bad <- which(is.na(ids))
  if (length(bad)) {
    abort_argument(sprintf("`secondary$%s` has a missing value at row %d.", station, bad[1]))
  }
  match(ids, distinct(ids))
}

# Robust z-scores of residuals within each group (`parts`, the rows of
# each): the residual less the group's median (`centred`), over 1.4826
# times the median absolute deviation, at least `floor`. Each group is
# scored as it is centred, so that no scale is held for every row.
kMadToSd <- 1.4826
robust_scores <- function(residual, parts, floor) {
  centred <- rep(NA_real_, length(residual))
  z <- centred
  for (rows in parts) {
    r <- residual[rows]
    if (all(is.na(r))) next
    r <- r - stats::median(r, na.rm = TRUE)
    centred[rows] <- r
    z[rows] <- r / max(kMadToSd * stats::median(abs(r), na.rm = TRUE), floor)
  }
  list(z = z, centred = centred)
}

# Far off: the primary comparison beyond its limit and the buddy check
# beyond its own on the same side; where one score is missing, the other
# beyond the larger limit. A score beyond its (positive) limit is not 0,
# so its side is whether it is positive. With one score missing the test
# is NA only where the other is beyond its own limit (NA & FALSE is
# FALSE, as beyond the larger limit would be): those alone are looked at
# again, one score each.
far_off <- function(z_primary, z_buddy, limit_primary, limit_buddy) {
  far <- abs(z_primary) > limit_primary & abs(z_buddy) > limit_buddy &
    (z_primary > 0) == (z_buddy > 0)
  missing <- which(is.na(far))
  alone <- either_score(z_primary[missing], z_buddy[missing])
  far[missing] <- !is.na(alone) & abs(alone) > max(limit_primary, limit_buddy)
  far
}

# The first of two vectors, or the second where the first is missing.
either_score <- function(x, y) {
  missing <- is.na(x)
  x[missing] <- y[missing]
  x
}

# The secondary table with the screening's columns after its own.
screen_table <- function(secondary, columns, values, coords, by, station, primary_places) {
  result <- secondary_with_columns(secondary, columns, "screening")
  class(result) <- c("gavrel_screen", class(result))
  attr(result, "values") <- values
  attr(result, "coords") <- coords
  attr(result, "by") <- by
  attr(result, "station") <- station
  attr(result, "primary_places") <- primary_places
  data_table_record(result)
}

#' Map of a screening
#'
#' The places of the screened readings in longitude and latitude (base
#' graphics), a station each (with `station`, or else a place): dark red
#' where the station is flagged as a whole, orange where only some of its
#' readings are, grey where none is; the primary network's stations are
#' blue triangles. The legend lies below the map, outside the points.
#'
#' @param x A result of [screen_secondary()].
#' @param ... Passed on to [graphics::plot()]: `main`, `xlim`, `ylim`, ...
#' @return `x`, invisibly.
#' @examples
#' set.seed(2)
#' primary <- data.frame(lon = runif(60, 0, 4), lat = runif(60, 0, 4))
#' primary$t <- sin(primary$lon) + cos(primary$lat) + rnorm(60, sd = 0.1)
#' crowd <- data.frame(lon = runif(150, 0, 4), lat = runif(150, 0, 4))
#' crowd$t <- sin(crowd$lon) + cos(crowd$lat) + rnorm(150, sd = 0.3) + c(rep(2, 8), rep(0, 142))
#' plot(screen_secondary(primary, crowd, values = "t", threads = 1))
#' @export
plot.gavrel_screen <- function(x, ...) {
  points <- station_lonlat(x)
  station <- attr(x, "station")
  table <- as.data.frame(x)
  place <- if (!is.null(station)) match(table[[station]], unique(table[[station]])) else
    place_ids(points$lon, points$lat)
  n <- max(place)
  first <- match(seq_len(n), place)
  some <- tabulate(place[table$flagged %in% TRUE], n) > 0
  whole <- if (is.null(table$station_flagged)) rep(FALSE, n) else
    tabulate(place[table$station_flagged %in% TRUE], n) > 0
  kind <- ifelse(whole, 3L, ifelse(some, 2L, 1L))
  # the primary network, where the screening kept it (a subset of rows
  # keeps no attributes)
  primary <- attr(x, "primary_places")
  old <- graphics::par(mar = c(6.5, 4.1, 3.1, 1.1))
  on.exit(graphics::par(old))
  lonlat_frame(list(lon = c(points$lon, primary$lon), lat = c(points$lat, primary$lat)),
               "screened secondary readings", ...)
  if (!is.null(primary)) {
    graphics::points(primary$lon, primary$lat, pch = 24, col = "grey20", bg = "steelblue",
                     cex = 0.9)
  }
  # the flagged ones drawn last, on top
  order <- order(kind)
  colours <- c("grey85", "orange", "firebrick3")
  graphics::points(points$lon[first][order], points$lat[first][order], pch = 21, col = "grey30",
                   bg = colours[kind[order]], cex = c(0.9, 1.1, 1.3)[kind[order]])
  counts <- tabulate(kind, 3L)
  legend <- sprintf(c("kept (%d)", "readings flagged (%d)", "station flagged (%d)"), counts)
  shown <- c(TRUE, TRUE, !is.null(table$station_flagged))
  if (!is.null(primary)) {
    legend <- c(sprintf("primary (%d)", length(primary$lon)), legend[shown])
    below_legend(legend, pch = c(24, rep(21, sum(shown))), col = "grey30",
                 pt.bg = c("steelblue", colours[shown]), horiz = TRUE)
  } else {
    below_legend(legend[shown], pch = 21, col = "grey30", pt.bg = colours[shown], horiz = TRUE)
  }
  invisible(x)
}
