#' Errors of a cross-validation
#'
#' @param object A result of [cv_blend()].
#' @param by With `TRUE`, the errors of each `by` group of the
#'   cross-validation apart, a row per group and component, after a column
#'   of the groups; with the name of a column of the primary table (a
#'   station, a month), the errors of each of its values apart, likewise
#'   (rows whose value there is missing are left out); with `FALSE`, the
#'   errors pooled over all rows.
#' @param ... Unused.
#' @return A data frame with, for each component, the number of rows with
#'   both an observation and an estimate (`n`), `rmse`, `mae`, `me` (mean
#'   of observed minus estimated) and `r` (their correlation; `NA` where the
#'   observations or the estimates are all alike, as with one row). For a
#'   cross-validation with `level`, also the share of the rows with an
#'   interval whose observation lies in it (`coverage`, to compare with
#'   `level`) and their mean interval score (`interval_score`, Gneiting
#'   and Raftery's: the width, plus `2 / (1 - level)` times the distance
#'   by which the observation lies outside; lower is better), over the
#'   rows with an interval. For a cross-validation with `reference`, a
#'   first column `sites` tells the primary rows' errors from those at the
#'   secondary sites, against their reference readings (pooled where the
#'   secondary table lacks the column that splits the primary rows). The
#'   sites are scored beside the whole cross-validation only: a summary of
#'   some of its rows leaves them out, with a message of class
#'   `"gavrel_secondary_sites_whole"`.
#' @examples
#' # two days of readings at the same stations
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)[1:200, ]
#' days <- rbind(cbind(obs, day = "mon"), cbind(obs, day = "tue"))
#' days$mag[days$day == "tue"] <- days$mag[days$day == "tue"] + 0.5
#' cv <- cv_blend(days[seq(1, 400, 2), ], days[seq(2, 400, 2), ], k_a = 8, k_b = 4,
#'                values = c("mag", "depth"), by = "day", threads = 1)
#' # pooled over both days
#' summary(cv)
#' # each day apart
#' summary(cv, by = TRUE)
#' @export
summary.gavrel_cv <- function(object, by = FALSE, ...) {
  check_result_attributes(object, "object", "values")
  values <- attr(object, "values")
  table <- as.data.frame(object)
  column <- summary_column(by, attr(object, "by"), setdiff(names(table), "geometry"))
  level <- attr(object, "level")
  errors <- errors_by(table, column, values, level)
  sites <- attr(object, "secondary")
  if (is.null(sites)) return(errors)
  if (nrow(table) != attr(sites, "primary_rows")) {
    cli::cli_inform(c(i = paste("The secondary sites' errors belong to the whole",
                                "cross-validation: summarise it whole to see them beside",
                                "these.")),
                    class = "gavrel_secondary_sites_whole")
    return(errors)
  }
  # the secondary sites' errors are against their reference readings,
  # pooled where the secondary table lacks the column that splits them
  sites <- as.data.frame(sites)
  for (v in values) sites[[paste0(v, "_observed")]] <- sites[[paste0(v, "_reference")]]
  split_sites <- !is.null(column) && column %in% names(sites)
  at_sites <- errors_by(sites, if (split_sites) column, values, NULL)
  if (!is.null(column) && !split_sites) {
    at_sites <- cbind(stats::setNames(data.frame(rep(NA, nrow(at_sites))), column), at_sites)
  }
  at_sites[setdiff(names(errors), names(at_sites))] <- NA_real_
  rbind(cbind(sites = "primary", errors), cbind(sites = "secondary", at_sites[names(errors)]))
}

# The errors of a table's rows, pooled or for each value of `column` apart.
errors_by <- function(table, column, values, level) {
  if (is.null(column)) return(component_summary(table, values, level))
  keys <- group_keys(table[[column]])
  rows <- split(seq_len(nrow(table)), factor(match(table[[column]], keys), seq_along(keys)))
  do.call(rbind, lapply(seq_along(keys), function(i) {
    part <- component_summary(table[rows[[i]], , drop = FALSE], values, level)
    cbind(stats::setNames(data.frame(rep(keys[i], nrow(part))), column), part)
  }))
}

# The column whose values summary() gives the errors of apart: `by` itself,
# the cross-validation's `by` column for TRUE, or NULL to pool them.
summary_column <- function(by, groups, columns) {
  if (is.character(by) && length(by) == 1L && !is.na(by)) {
    if (!by %in% columns) no_column("object", by, columns)
    return(by)
  }
  if (!is.logical(by) || length(by) != 1L || is.na(by)) {
    abort_argument("`by` must be TRUE, FALSE or the name of one column.")
  }
  if (by) groups
}

component_summary <- function(table, values, level = NULL) {
  rows <- lapply(values, function(v) {
    observed <- table[[paste0(v, "_observed")]]
    estimated <- table[[v]]
    both <- !is.na(observed) & !is.na(estimated)
    errors <- residual_errors(observed[both] - estimated[both])
    # a side without spread (one row, a station's readings all alike) has no
    # correlation: NA, without cor()'s warning
    spread <- length(unique(observed[both])) > 1L && length(unique(estimated[both])) > 1L
    row <- data.frame(component = v, n = sum(both), rmse = errors[["rmse"]],
                      mae = errors[["mae"]], me = errors[["me"]],
                      r = if (spread) stats::cor(observed[both], estimated[both]) else NA_real_)
    if (!is.null(level)) {
      row <- cbind(row, interval_errors(observed, table[[paste0(v, "_lower")]],
                                        table[[paste0(v, "_upper")]], level))
    }
    row
  })
  do.call(rbind, rows)
}

# The errors of residuals whose observation and estimate are both present.
residual_errors <- function(residual) {
  c(rmse = sqrt(mean(residual^2)), mae = mean(abs(residual)), me = mean(residual))
}

# The coverage and mean interval score of the rows with an observation and
# an interval.
interval_errors <- function(observed, lower, upper, level) {
  has <- !is.na(observed) & !is.na(lower) & !is.na(upper)
  y <- observed[has]
  l <- lower[has]
  u <- upper[has]
  penalty <- 2 / (1 - level)
  if (!length(y)) return(data.frame(coverage = NA_real_, interval_score = NA_real_))
  data.frame(coverage = mean(y >= l & y <= u),
             interval_score = mean(u - l + penalty * (pmax(l - y, 0) + pmax(y - u, 0))))
}
