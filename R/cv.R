#' Cross-validated blended estimates
#'
#' Estimates every primary observation at its own location from the primary
#' observations outside its fold and the whole secondary set, and sets the
#' estimates beside the observed values. Each row's estimates are identical,
#' bit for bit, to [blend_at()] at that observation's coordinates with the
#' primary table less that row's fold. Leaving out goes by row, not by
#' place: another observation at the same coordinates stays in.
#'
#' With a `trend`, each row's trend is fitted again without the rows of its
#' fold (in its group), as [blend_at()] on the table without them fits it:
#' one least-squares fit per fold and group, so leave-one-out on `n` rows
#' makes `n` fits.
#'
#' With `level`, each row's prediction interval comes from an error model
#' (see Intervals in [blend_at()]) fitted to the cross-validated residuals
#' of rows outside its fold (in its group). The folds are dealt in turn to
#' at most 10 parts (per group with `error_model = "group"`), and each
#' part's rows take the model fitted without that part: leave-one-out on
#' `n` rows makes 10 fits, each without about a tenth of the rows, the
#' row's own among them. `summary()` then gives the coverage and interval
#' score of the rows, the honest check of the intervals that [blend_at()]
#' gives.
#'
#' Leave-one-out (`folds = NULL`) is optimistic where stations cluster,
#' since a left-out station's close neighbours stay in; [spatial_folds()]
#' gives blocks on the sphere that leave out whole neighbourhoods.
#'
#' @inheritParams blend_at
#' @param primary,secondary The observations, as in [blend_at()].
#' @param folds `NULL` for leave-one-out; one whole number `K` (from 2 to
#'   the number of primary rows) for `K` random folds of sizes as equal as
#'   can be, drawn with [sample()] and so reproducible under [set.seed()];
#'   or one fold id per primary row (integer, factor or character, without
#'   `NA`), for instance from [spatial_folds()], or a station's id (with
#'   `by`, each station is then left out of every group, the honest check
#'   of a station the model has never seen). Folds that leave no
#'   held-out row a primary neighbour (every row in one fold) give a warning
#'   of class `"gavrel_no_neighbours"`.
#' @param threads Number of threads; see [gavrel_threads()].
#' @param level `NULL`, or a probability such as 0.9: each row's prediction
#'   interval at that level, from a model fitted without its fold (see
#'   Details).
#' @param reference `NULL`, or the names of columns of `secondary` (one per
#'   value) holding reference readings at the secondary sites, such as a
#'   reference instrument beside a crowd sensor, or the truth in a test:
#'   each secondary row is then also estimated at its place from the
#'   primary rows and the other secondary rows (of its group), as
#'   [blend_at()] there on the secondary table less that row estimates it,
#'   bit for bit, and its error is its reference reading less that
#'   estimate. This is the check of the secondary sites that the primary
#'   rows' errors cannot give: a setting that serves the primary stations
#'   may serve the crowd's sites worse. Not with a `trend`.
#' @param ... Nothing: every setting after `secondary` is given by name. An
#'   argument from other packages' habits (`nfold`, `k`, `nmax`, `idp`,
#'   `maxdist`, ...) is an error naming the one to use, and a setting given
#'   by position an error too.
#' @param by The name of a column of the observation tables that groups them
#'   (an hour, say), matched between the tables as in [blend_at()]: each
#'   group is cross-validated alone (leave-one-out, or its rows' folds, or
#'   `K` random folds drawn within it), with the bits of [cv_blend()] on
#'   that group's tables. A group of fewer than `K` rows is cross-validated
#'   leave-one-out, as a message of class `"gavrel_folds_leave_one_out"`
#'   says. A group of one row gets `NA` estimates. `summary()`
#'   pools the errors over the groups, or gives them per group with `by =
#'   TRUE`. Without `by`, a table whose rows mostly repeat a place gets
#'   the message of class `"gavrel_repeated_places"`, as in [blend_at()].
#' @return A data frame of class `"gavrel_cv"` (also `sf` when `primary` is
#'   one, with its geometry, and a tibble or data.table when `primary` is
#'   one) with one row per primary observation, in input
#'   order: the columns of `primary` (its attributes, for `sf`), then the
#'   two estimates named after `values`, `n_a`, `n_b`, `fold` (the fold of
#'   each row, drawn or given), then for each value `<value>_observed` and
#'   `<value>_residual` (observed minus estimated), and with `level`
#'   `<value>_lower` and `<value>_upper` of each value. The result's own
#'   columns keep their names: the `values` columns of `primary` give way
#'   to the estimates (their readings are the `<value>_observed` columns),
#'   and any other column of `primary` named like one of the result's is
#'   replaced too, with a warning of class `"gavrel_replaced_columns"`
#'   unless it held the same. With `na_rm`, an observation missing a value
#'   is estimated too, but its missing value is used for no other row: each
#'   value is cross-validated from the rows that have it, and when the two
#'   values' gaps differ the counts are given per value (`n_a_<value>`,
#'   `n_b_<value>`), as in [blend_at()]. With one `values` column, that
#'   value alone. `summary()` gives the
#'   errors of each component; `plot()` draws them (see [plot.gavrel_cv()]).
#'
#'   With `reference`, the attribute `"secondary"` holds the secondary
#'   sites' table: the columns of `secondary`, the estimates and counts,
#'   and for each value `<value>_reading` (the secondary reading),
#'   `<value>_reference` and `<value>_residual` (reference less estimate);
#'   `summary()` gives their errors beside the primary rows'.
#'
#'   Every argument is checked before any message about the data, such as
#'   that of observations left out for a missing value.
#' @seealso [tune_blend()] to choose the settings by these errors.
#' @examples
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)
#' cv <- cv_blend(obs[seq(1, 1000, 2), ], obs[seq(2, 1000, 2), ], k_a = 8, k_b = 4,
#'                values = c("mag", "depth"), threads = 1, level = 0.9)
#' # errors, and how often the 90 % intervals held the observation
#' summary(cv)
#' @export
cv_blend <- function(primary, secondary = NULL, ..., folds = NULL, k_a = 16, k_b = 16,
                     max_dist_a = Inf, max_dist_b = Inf, power_a = 2, power_b = power_a,
                     blend_intercept = 0, blend_slope = -1, flat_secondary = FALSE,
                     epsilon = 1e-300, coords = c("lon", "lat"), values, radius = 6371008.8,
                     threads = gavrel_threads(), na_rm = TRUE, min_a = 1, min_b = 1,
                     by = NULL, trend = NULL, trend_on = "primary", covariates = NULL,
                     level = NULL, error_model = "pooled", reference = NULL) {
  check_other_habits(list(...), names(formals(cv_blend)))
  level <- check_level(level)
  pooled <- check_error_model(error_model) == "pooled"
  if (missing(values)) no_values(primary, coords, by)
  settings <- estimate_settings(k_a, k_b, max_dist_a, max_dist_b, power_a, power_b,
                                blend_intercept, blend_slope, flat_secondary, epsilon, radius,
                                min_a, min_b)
  model <- trend_model(trend, trend_on)
  if (!is.null(covariates) && is.null(model)) covariates_without_trend()
  if (!is.null(model)) model$covariates_raster <- check_covariates(covariates)
  if (!is.null(reference)) check_values(values)
  reference_readings <- check_reference(reference, values, secondary, model)
  setup <- cv_setup(primary, secondary, folds, coords, values, na_rm, threads, by, model = model)
  found <- neighbours_found()
  estimates <- cv_estimates(setup, settings, model, values, found, spread = !is.null(level))
  bounds <- NULL
  if (!is.null(level)) {
    not_fitted <- intervals_not_fitted(level, pooled)
    bounds <- cv_bounds(setup, estimates, values, level, pooled, settings, not_fitted)
    estimates <- plain_table(without_features(estimates))
  }
  # a secondary set that is empty, or in no group of the primary's, is told
  # by cv_setup(), not blamed on max_dist_b
  b <- setup$b
  used_b <- !is.null(b) && length(b$lon) > 0L && (is.null(setup$by) || !all(is.na(b$group_index)))
  found$warn(settings, used_b, held_out = TRUE)
  if (!is.null(level)) not_fitted$warn()
  result <- cv_table(setup, estimates, values, primary, coords, bounds, level)
  if (!is.null(reference)) {
    sites <- secondary_site_estimates(setup, secondary_sites(setup, secondary, coords, values),
                                      settings, na_rm)
    attr(result, "secondary") <- secondary_site_table(sites, reference_readings, secondary, values)
    result <- data_table_record(result)
  }
  result
}

# The observations, folds and thread count of a cross-validation. Every
# argument is checked before the data's messages: a call that fails says
# nothing about the data first. A cross-validation that is `scored` (by
# tuning) needs a group of two rows or more.
cv_setup <- function(primary, secondary, folds, coords, values, na_rm, threads, by = NULL,
                     scored = FALSE, model = NULL) {
  check_names(coords, "coords")
  check_values(values)
  check_flag(na_rm, "na_rm")
  check_by(by, coords, values)
  threads <- check_threads(threads)
  # one value is cross-validated as the first of the pair (v, v)
  pair <- rep_len(values, 2L)
  a <- observations(primary, coords, pair, "primary", by, FALSE)
  n <- length(a$lon)
  if (n < 2L) abort_argument("`primary` must hold at least two observations.")
  check_folds(folds, n)
  b <- if (!is.null(secondary)) observations(secondary, coords, pair, "secondary", by, FALSE)
  if (!is.null(b)) group_values(a$group, b$group, by)
  if (is_fold_count(folds)) folds <- random_folds_by(n, folds, a$group, by)
  repeated_places_messages(a, b, by)
  trend <- NULL
  if (!is.null(model)) {
    trended <- cv_trend_sets(model, primary, secondary, a, b, model$covariates_raster)
    a <- trended$a
    b <- trended$b
    trend <- trended$trend
  }
  usable <- rep(TRUE, n)
  per_value <- FALSE
  if (na_rm) {
    if (!is.null(b)) b <- with_readings(b, "secondary", pair)
    a <- with_readings(a, "primary", pair)
    # a row without covariates has no residual to lend
    if (!is.null(trend)) a[c("has1", "has2")] <- lapply(a[c("has1", "has2")], `&`, a$covered)
    per_value <- values_apart(a, b)
    if (!per_value) {
      usable <- a$has1
      if (!is.null(b)) b <- with_all_readings(b)
    }
  } else if (!is.null(trend)) {
    usable <- a$covered
  }
  if (!is.null(b) && !length(b$lon)) empty_secondary_message()
  if (!is.null(by)) {
    keys <- group_keys(a$group)
    if (!is.null(b)) b$group_index <- secondary_groups(keys, b$group, by)
    alone <- keys[tabulate(group_positions(a$group, keys), length(keys)) == 1L]
    if (scored && length(alone) == length(keys)) {
      abort_argument(sprintf(paste("Every group of `%s` has one primary row: none can be",
                                   "cross-validated, so no setting can be scored."), by))
    }
    if (length(alone)) {
      cli::cli_inform(c(i = paste("{length(alone)} group{?s} of `{by}` {cli::qty(length(alone))}",
                                  "ha{?s/ve} one primary row, which cannot be cross-validated:",
                                  "{group_labels(alone)} {?is/are}",
                                  "NA.")),
                      class = "gavrel_single_row_groups")
    }
  }
  list(a = a, b = b, usable = usable, folds = folds, threads = threads, per_value = per_value,
       by = by, keys = if (!is.null(by)) keys, trend = trend)
}

# The cross-validated estimates of every primary row (NA where its group
# has one row), each from its own search lists. With `spread`, the table
# also holds what the error model of an interval reads there: per value
# `j`, the weighted spread of the neighbours' values about the estimate
# (`spread_j`) and the distances to the nearest primary and secondary
# neighbours (`dist_a_j`, `dist_b_j`), with a trend those of the residuals.
cv_estimates <- function(setup, settings, model, values, found, spread = FALSE) {
  by_group(setup, function(group) {
    setups <- value_setups(group)
    merged_values(lapply(seq_along(setups), function(j) {
      s <- setups[[j]]
      names_j <- if (s$per_value) values[j] else values
      near <- cv_neighbours(s, settings$k_a, settings$max_dist_a, settings$k_b,
                            settings$max_dist_b, settings$radius)
      if (!is.null(model)) {
        entries <- trend_entries(near, s, names_j)
        lists <- entries[c("a", "b")]
        sets <- list(a = entries$values_a, b = entries$values_b)
      } else {
        lists <- near
        sets <- list(a = s$a, b = s$b)
      }
      blend <- function(a, b) {
        blend_neighbours(lists$a, a, lists$b, b, settings, s$threads)[[1]]
      }
      e <- blend(sets$a, sets$b)
      if (spread) {
        e <- with_spread(e, blend(squared(sets$a), squared(sets$b)),
                         nearest_listed(near$a), nearest_listed(near$b))
      }
      found$add(if (is.null(model)) e else with_entry_trend(e, entries))
    }))
  })
}

# The neighbours of every primary observation: among the usable primary
# observations outside its fold (at most k_a, within max_dist_a), and among
# the whole secondary set. Indices are rows of the full tables. Without
# groups the whole table is one group, searched by the same engine: one
# search per place, whatever the folds.
cv_neighbours <- function(setup, k_a, max_dist_a, k_b, max_dist_b, radius) {
  a <- setup$a
  b <- setup$b
  n_groups <- setup$n_groups
  if (is.null(n_groups)) {
    n_groups <- 1L
    a$group_index <- rep.int(1L, length(a$lon))
    if (!is.null(b)) b$group_index <- rep.int(1L, length(b$lon))
  }
  a$fold <- setup$folds
  grouped_neighbours(a, setup$usable, b, n_groups, k_a, max_dist_a, k_b, max_dist_b, radius,
                     setup$threads)
}

cv_table <- function(setup, estimates, values, primary, coords, bounds = NULL, level = NULL) {
  a <- setup$a
  result <- estimates
  if (length(values) == 1L) result <- result[-2L]
  names(result) <- output_names(values, setup$per_value)
  result$fold <- if (is.null(setup$folds)) seq_along(a$lon) else setup$folds
  observed <- list(a$val1, a$val2)
  for (j in seq_along(values)) {
    result[[paste0(values[j], "_observed")]] <- observed[[j]]
    result[[paste0(values[j], "_residual")]] <- observed[[j]] - estimates[[j]]
  }
  for (column in names(bounds)) result[[column]] <- bounds[[column]]
  result <- after_primary_columns(result, primary, values)
  if (is_sf(primary)) {
    # st_sf() numbers the rows afresh
    result <- sf::st_sf(result, geometry = sf::st_geometry(primary))
    attr(result, "row.names") <- attr(primary, "row.names")
  }
  result <- like_input(result, primary)
  class(result) <- c("gavrel_cv", class(result))
  attr(result, "values") <- values
  attr(result, "coords") <- coords
  attr(result, "by") <- setup$by
  attr(result, "level") <- level
  data_table_record(result)
}

# The primary table's columns (an sf table's attributes), then the
# cross-validation's. A primary column named like one of these gives way to
# it, so that the result's own names always mean the same: the value
# columns' readings live on as `<value>_observed`; any other column lost so
# is warned of, unless it held what replaced it.
after_primary_columns <- function(result, primary, values, name = "primary") {
  table <- as.data.frame(if (is_sf(primary)) sf::st_drop_geometry(primary) else primary)
  own <- c(names(result), if (is_sf(primary)) "geometry")
  clash <- setdiff(intersect(names(table), own), values)
  lost <- clash[!vapply(clash, function(column) identical(table[[column]], result[[column]]),
                        logical(1))]
  if (length(lost)) {
    rlang::warn(sprintf("The result's own columns replace the columns of `%s` named %s.", name,
                        paste0("\"", lost, "\"", collapse = ", ")),
                class = "gavrel_replaced_columns")
  }
  kept <- table[setdiff(names(table), own)]
  for (column in names(result)) kept[[column]] <- result[[column]]
  kept
}
