#' Tune the settings of a blend by cross-validation
#'
#' Cross-validates every row of `grid` as [cv_blend()] would and ranks the
#' rows by their errors. The neighbours are searched once per set (once per
#' fold, where folds are given) for the largest `k` and `max_dist` of the
#' grid; every row reuses them, since the first `k` of a ranked neighbour
#' list are the ranked list for `k`. Rows that differ in `blend_slope` and
#' `blend_intercept` alone are estimated together: each query's
#' inverse-distance terms of each set are formed once, and every row's blend
#' mixes them, with the bits that row alone would get. These batches run
#' one after another, each estimate on `threads` threads, or over the
#' workers of a `future` plan when one with several is set (with `by`,
#' when the job holds at least `getOption("gavrel.plan_estimates", 2^18)`
#' estimates, primary rows times grid rows: a smaller job takes less time
#' here than sending its groups to workers); the results are the same
#' either way.
#'
#' @inheritParams cv_blend
#' @param grid A data frame of settings to try, one row each. Its columns
#'   may be any of `k_a`, `k_b`, `max_dist_a`, `max_dist_b`, `power_a`,
#'   `power_b`, `blend_intercept`, `blend_slope`, `flat_secondary` and
#'   `epsilon`. `blend_slope` (by default -1) and `blend_intercept` set the
#'   secondary set's share `L` of each estimate, as in [blend_share()].
#' @param metric `"rmse"` or `"mae"`, the error to rank by.
#' @param folds As in [cv_blend()]; random folds are drawn once, and every
#'   row of `grid` uses them.
#' @param component_weights `NULL`, or the weights of the two components'
#'   errors in the score: two non-negative numbers, not both 0. See Score.
#' @param ... Settings of [cv_blend()] that every row shares (`coords`,
#'   `values`, `radius`, `threads`, `na_rm`, `min_a`, `min_b`, `by`, or any
#'   setting the grid does not vary; not `level` or `error_model`, since
#'   tuning ranks the estimates, not their intervals). With `by`, each group is
#'   cross-validated alone and the errors of all groups are pooled into each
#'   row's metrics, as `summary()` of [cv_blend()] with `by` pools them.
#' @section Score:
#' Each component's error is the `metric` of its residuals over the primary
#' observations that have both a reading and an estimate in that row's
#' cross-validation (the observations its folds held out), as `summary()`
#' of [cv_blend()]'s result gives it. With `component_weights = NULL`, each
#' error is divided by the standard deviation ([stats::sd()]) of those same
#' observations, and the score is the mean of the two:
#' `(e1 / sd1 + e2 / sd2) / 2`. The score is then free of the components'
#' units, so depth in km does not swamp magnitude. (A component with fewer
#' than two such observations, or all equal, has no standard deviation,
#' and its row's score is `NA`.) With given weights `w`, the score is the
#' weighted mean of the raw errors, `(w1 * e1 + w2 * e2) / (w1 + w2)`.
#' `summary()` of the result shows both the raw and the scaled errors.
#'
#' @return A data frame of class `"gavrel_tune"`: `grid` with, for each
#'   row, the metric of each component (`<metric>_<value>`, raw), the
#'   standard deviation of its held-out observations (`sd_<value>`) and
#'   `score`, and with a `reference` (see [cv_blend()]) the metric at the
#'   secondary sites (`<metric>_<value>_secondary`), which the ranking does
#'   not use: a row that ranks first at the primary stations but lags at
#'   the secondary sites is tuned to the primary network; ordered best first, rows whose score is `NA` last. The
#'   attribute `"best"` is a list of the best row's settings and those
#'   given in `...`, ready for `do.call(blend_at, c(list(at, primary,
#'   secondary), attr(result, "best")))`; `"folds"` holds the fold ids used
#'   (`NULL` for leave-one-out). `summary()` gives a table of the raw
#'   errors, the standard deviations, the scaled errors and the score, of
#'   the result or of any of its rows, as in `summary(tuned[c(3, 1), ])`;
#'   `plot()` draws the score against each setting the grid varies (see
#'   [plot.gavrel_tune()]).
#' @examples
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)
#' grid <- expand.grid(power_a = c(1, 2, 3), k_a = c(4, 8))
#' tuned <- tune_blend(obs[seq(1, 1000, 2), ], obs[seq(2, 1000, 2), ], grid,
#'                     values = c("mag", "depth"), threads = 1)
#' head(tuned, 3)
#' summary(tuned)
#' attr(tuned, "best")
#' @export
tune_blend <- function(primary, secondary = NULL, grid, folds = NULL, metric = c("rmse", "mae"),
                       component_weights = NULL, ...) {
  metric <- match_metric(metric)
  weights <- check_component_weights(component_weights)
  fixed <- list(...)
  rows <- grid_settings(grid, fixed)
  shared <- utils::modifyList(formals_of_cv(), fixed)
  if (is.null(shared$values)) no_values(primary, shared$coords, shared$by)
  model <- trend_model(shared$trend, if (is.null(shared$trend_on)) "primary" else shared$trend_on)
  if (!is.null(shared$covariates) && is.null(model)) covariates_without_trend()
  if (!is.null(model)) model$covariates_raster <- check_covariates(shared$covariates)
  reference <- check_reference(shared$reference, shared$values, secondary, model)
  setup <- cv_setup(primary, secondary, folds, shared$coords, shared$values, shared$na_rm,
                    shared$threads, shared$by, scored = TRUE, model = model)
  widest <- function(column) max(vapply(rows, `[[`, numeric(1), column))
  reach <- list(k_a = widest("k_a"), max_dist_a = widest("max_dist_a"), k_b = widest("k_b"),
                max_dist_b = widest("max_dist_b"), radius = shared$radius,
                threads_given = "threads" %in% names(fixed))
  # each value's own errors, from its own search where the values' gaps differ
  setups <- value_setups(setup)
  per_value <- lapply(seq_along(setups), function(j) {
    s <- setups[[j]]
    s$value_names <- if (s$per_value) shared$values[j] else shared$values
    if (is.null(s$by)) grid_metrics(rows, tuning_neighbours(s, reach), s, metric) else
      grouped_grid_metrics(rows, s, metric, reach)
  })
  metrics <- if (length(per_value) == 1L) per_value[[1]] else {
    list(errors = cbind(per_value[[1]]$errors[, 1], per_value[[2]]$errors[, 1]),
         scales = cbind(per_value[[1]]$scales[, 1], per_value[[2]]$scales[, 1]))
  }
  none <- which(is.na(metrics$errors[, 1]) | is.na(metrics$errors[, 2]))
  if (length(none)) {
    cli::cli_warn(
      c(paste("{length(none)} grid row{?s} ({cli::cli_vec(none, list('vec-trunc' = 5))})",
              "{cli::qty(length(none))}estimate{?s/} no held-out observation of a value: {?its/their}",
              "errors are NaN, ranked last."),
        i = "Distances such as `max_dist_a` are in the unit of `radius` (metres by default)."),
      class = "gavrel_no_neighbours")
  }
  shared$values <- rep_len(shared$values, 2L)
  names <- paste0(metric, "_", shared$values)
  result <- grid
  result[[names[1]]] <- metrics$errors[, 1]
  result[[names[2]]] <- metrics$errors[, 2]
  # each row's scales in its own columns, so that rows picked keep theirs
  result[[paste0("sd_", shared$values[1])]] <- metrics$scales[, 1]
  result[[paste0("sd_", shared$values[2])]] <- metrics$scales[, 2]
  result$score <- tuning_score(metrics$errors, metrics$scales, weights)
  if (!is.null(reference)) {
    # each row's errors at the secondary sites, beside the score it is ranked by
    values <- shared$values[seq_along(reference)]
    sites_b <- secondary_sites(setup, secondary, shared$coords, values)
    at_sites <- vapply(rows, function(settings) {
      sites <- secondary_site_estimates(setup, sites_b, settings, shared$na_rm)
      vapply(seq_along(values), function(j) {
        residual <- reference[[j]] - sites$estimates[[j]]
        residual_errors(residual[!is.na(residual)])[[metric]]
      }, numeric(1))
    }, numeric(length(reference)))
    at_sites <- matrix(at_sites, ncol = length(rows))
    for (j in seq_along(values)) {
      result[[paste0(metric, "_", values[j], "_secondary")]] <- at_sites[j, ]
    }
  }
  best_first <- order(result$score, na.last = TRUE)
  result <- result[best_first, , drop = FALSE]
  rownames(result) <- NULL
  class(result) <- c("gavrel_tune", class(result))
  # the best settings are blend_at()'s: a reference serves the scoring only
  attr(result, "best") <- c(as.list(grid[best_first[1], , drop = FALSE]),
                            fixed[names(fixed) != "reference"])
  attr(result, "folds") <- setup$folds
  attr(result, "metric") <- metric
  attr(result, "values") <- shared$values
  attr(result, "component_weights") <- weights
  data_table_record(result)
}

#' @rdname tune_blend
#' @param object A result of `tune_blend()`.
#' @export
summary.gavrel_tune <- function(object, ...) {
  check_result_attributes(object, "object", c("metric", "values"))
  metric <- attr(object, "metric")
  values <- attr(object, "values")
  needed <- c(paste0(metric, "_", values), paste0("sd_", values), "score")
  lost <- setdiff(needed, names(object))
  if (length(lost)) {
    abort_argument(sprintf("`object` has lost its column%s %s: pick rows alone, as in `object[rows, ]`.",
                           if (length(unique(lost)) > 1L) "s" else "",
                           paste0("`", unique(lost), "`", collapse = ", ")))
  }
  columns <- as.list(as.data.frame(object)[tuned_settings(object)])
  for (j in 1:2) {
    raw <- object[[paste0(metric, "_", values[j])]]
    scale <- object[[paste0("sd_", values[j])]]
    columns[[paste0(metric, "_", values[j])]] <- raw
    columns[[paste0("sd_", values[j])]] <- scale
    columns[[paste0(metric, "_", values[j], "_scaled")]] <- raw / scale
  }
  columns$score <- object$score
  for (column in intersect(paste0(metric, "_", values, "_secondary"), names(object))) {
    columns[[column]] <- object[[column]]
  }
  plain_table(columns)
}

# The setting columns of a tuning result: all but its errors and score.
tuned_settings <- function(x) {
  values <- attr(x, "values")
  errors <- paste0(attr(x, "metric"), "_", values)
  setdiff(names(x), c(errors, paste0(errors, "_secondary"), paste0("sd_", values), "score"))
}

# Each row's score from its two components' errors: their mean once each is
# scaled by its observations' standard deviation, or their weighted mean.
tuning_score <- function(errors, scales, weights) {
  if (is.null(weights)) return((errors[, 1] / scales[, 1] + errors[, 2] / scales[, 2]) / 2)
  (weights[1] * errors[, 1] + weights[2] * errors[, 2]) / sum(weights)
}

grid_columns <- c("k_a", "k_b", "max_dist_a", "max_dist_b", "power_a", "power_b",
                  "blend_intercept", "blend_slope", "flat_secondary", "epsilon")

# The defaults of cv_blend()'s settings, evaluated.
formals_of_cv <- function() {
  defaults <- formals(cv_blend)[c(grid_columns, "coords", "radius", "threads", "na_rm",
                                  "min_a", "min_b", "by", "reference")]
  defaults$power_b <- NULL  # follows power_a unless given
  lapply(defaults, eval, envir = asNamespace("gavrel"))
}

# Every grid row's full settings, each checked, before any work.
grid_settings <- function(grid, fixed) {
  if (!is.data.frame(grid) || nrow(grid) == 0L) {
    abort_argument("`grid` must be a data frame with at least one row.")
  }
  columns <- names(grid)
  unknown <- setdiff(columns, grid_columns)
  if (length(unknown)) {
    abort_argument(ended(sprintf("`grid` has a column that is not a setting: \"%s\"%s",
                                 unknown[1], habit_hint(unknown[1], grid_columns))))
  }
  if (anyDuplicated(columns)) {
    abort_argument(sprintf("`grid` has the column \"%s\" twice.", columns[anyDuplicated(columns)]))
  }
  # tuning scores the estimates, not their intervals
  allowed <- setdiff(names(formals(cv_blend)), c("primary", "secondary", "folds", "...", "level",
                                                 "error_model", names(other_habits)))
  if (length(fixed) && (is.null(names(fixed)) || any(!nzchar(names(fixed))))) {
    abort_argument("Every setting in `...` must be named.")
  }
  not_setting <- setdiff(names(fixed), allowed)
  if (length(not_setting)) {
    # tune_blend()'s own arguments are meant as often as the settings
    known <- c(allowed, names(formals(tune_blend)))
    abort_argument(ended(sprintf("`...` has an argument that is not a setting: `%s`%s",
                                 not_setting[1], habit_hint(not_setting[1], known))))
  }
  both <- intersect(names(fixed), columns)
  if (length(both)) {
    abort_argument(sprintf("`%s` is both a column of `grid` and fixed in `...`.", both[1]))
  }
  for (column in columns) {
    bad <- which(is.na(grid[[column]]))
    if (length(bad)) {
      abort_argument(sprintf("`grid$%s` has a missing value at row %d.", column, bad[1]))
    }
  }
  base <- utils::modifyList(formals_of_cv(), fixed)
  lapply(seq_len(nrow(grid)), function(i) {
    s <- utils::modifyList(base, as.list(grid[i, , drop = FALSE]))
    if (!"power_b" %in% c(columns, names(fixed))) s$power_b <- s$power_a
    tryCatch({
      settings <- estimate_settings(s$k_a, s$k_b, s$max_dist_a, s$max_dist_b, s$power_a,
                                    s$power_b, s$blend_intercept, s$blend_slope,
                                    s$flat_secondary, s$epsilon, s$radius, s$min_a, s$min_b)
      # a row's neighbours are cut from the shared lists by integer counts
      for (k in c("k_a", "k_b")) {
        if (is.finite(settings[[k]]) && settings[[k]] > .Machine$integer.max) {
          abort_argument(sprintf("`%s` must be below 2^31, not %s.", k, format(settings[[k]])))
        }
      }
      settings
    }, gavrel_argument_error = function(e) {
      abort_argument(sprintf("`grid` row %d: %s", i, conditionMessage(e)))
    })
  })
}
