#' Cross-validated blended estimates
#'
#' Estimates every primary observation at its own location from the primary
#' observations outside its fold and the whole secondary set, and sets the
#' estimates beside the observed values. Each row's estimates are identical,
#' bit for bit, to [blend_at()] at that observation's coordinates with the
#' primary table less that row's fold. Leaving out goes by row, not by
#' place: another observation at the same coordinates stays in.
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
#'   `NA`), for instance from [spatial_folds()].
#' @param threads Number of threads; see [gavrel_threads()].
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
#'   `<value>_residual` (observed minus estimated). The result's own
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
#'   Every argument is checked before any message about the data, such as
#'   that of observations left out for a missing value.
#' @seealso [tune_blend()] to choose the settings by these errors.
#' @examples
#' obs <- data.frame(lon = datasets::quakes$long, lat = datasets::quakes$lat,
#'                   mag = datasets::quakes$mag, depth = datasets::quakes$depth)
#' cv <- cv_blend(obs[seq(1, 1000, 2), ], obs[seq(2, 1000, 2), ], k_a = 8, k_b = 4,
#'                values = c("mag", "depth"), threads = 1)
#' summary(cv)
#' @export
cv_blend <- function(primary, secondary = NULL, ..., folds = NULL, k_a = 16, k_b = 16,
                     max_dist_a = Inf, max_dist_b = Inf, power_a = 2, power_b = power_a,
                     blend_intercept = 0, blend_slope = -1, flat_secondary = FALSE,
                     epsilon = 1e-300, coords = c("lon", "lat"), values, radius = 6371008.8,
                     threads = gavrel_threads(), na_rm = TRUE, min_a = 1, min_b = 1,
                     by = NULL) {
  check_other_habits(list(...))
  if (missing(values)) no_values(primary, coords, by)
  settings <- estimate_settings(k_a, k_b, max_dist_a, max_dist_b, power_a, power_b,
                                blend_intercept, blend_slope, flat_secondary, epsilon, radius,
                                min_a, min_b)
  setup <- cv_setup(primary, secondary, folds, coords, values, na_rm, threads, by)
  reach <- neighbour_reach()
  estimates <- by_group(setup, function(group) {
    merged_values(lapply(value_setups(group), function(s) {
      near <- cv_neighbours(s, settings$k_a, settings$max_dist_a, settings$k_b,
                            settings$max_dist_b, radius)
      reach$add(blend_neighbours(near$a, s$a, near$b, s$b, settings, s$threads)[[1]])
    }))
  })
  reach$warn(settings, !is.null(setup$b))
  cv_table(setup, estimates, values, primary, coords)
}

# The setup of each `by` group's cross-validation, alone: its primary rows
# (`rows`, positions in the whole table), their usable rows and folds, and
# the secondary rows of the same group. Without `by`, the setup itself.
group_setups <- function(setup) {
  if (is.null(setup$by)) return(list(c(setup, list(rows = seq_along(setup$a$lon)))))
  a <- setup$a
  b <- setup$b
  keys <- group_keys(a$group)
  group_a <- match(a$group, keys)
  group_b <- b$group_index
  lapply(seq_along(keys), function(g) {
    rows <- which(group_a == g)
    utils::modifyList(setup, list(
      a = subset_rows(a, rows), usable = setup$usable[rows], folds = setup$folds[rows],
      b = if (!is.null(b)) subset_rows(b, which(group_b == g)), rows = rows),
      keep.null = TRUE)
  })
}

# The groups of a cross-validation by groups, as `parts` runs of them:
# leave-one-out stacks each run's groups (stacked_groups()), searched at
# once; folds take each group alone.
cv_groups <- function(setup, parts = 1L) {
  if (is.null(setup$by) || !is.null(setup$folds)) return(group_setups(setup))
  stacked_groups(setup, parts)
}

# `estimate(group setup)` for each group, or each stack of them, a table
# each, bound into one in the rows of the whole primary table. A group of
# one row cannot be cross-validated: its estimates are NA and its counts 0.
by_group <- function(setup, estimate) {
  groups <- cv_groups(setup)
  if (is.null(setup$by)) return(estimate(groups[[1]]))
  tables <- lapply(groups, function(g) if (length(g$rows) > 1L) estimate(g))
  bind_groups(groups, tables, length(setup$a$lon), setup$per_value)
}

# The primary rows of the groups of two rows or more one group after
# another (`rows`, positions in the whole table), in `parts` runs of
# groups, each with its usable rows and the secondary rows of its groups
# stacked likewise; each set's `group_index` numbers the run's groups.
stacked_groups <- function(setup, parts = 1L) {
  a <- setup$a
  b <- setup$b
  keys <- group_keys(a$group)
  group_a <- match(a$group, keys)
  sizes <- tabulate(group_a, length(keys))
  kept <- which(sizes > 1L)
  lapply(query_chunks(length(kept), n_chunks = parts), function(part) {
    run <- integer(length(keys))
    run[kept[part]] <- seq_along(part)
    stacked <- function(set, group) {
      rows <- order(run[group], method = "radix")
      rows <- rows[run[group[rows]] > 0L]
      list(set = c(subset_rows(set, rows), list(group_index = run[group[rows]])), rows = rows)
    }
    s_a <- stacked(a, group_a)
    s_b <- if (!is.null(b)) stacked(b[names(b) != "group_index"],
                                    ifelse(is.na(b$group_index), 0L, b$group_index))
    utils::modifyList(setup, list(a = s_a$set, b = s_b$set, usable = setup$usable[s_a$rows],
                                  rows = s_a$rows, n_groups = length(part)),
                      keep.null = TRUE)
  })
}

# The tables of `groups` (NULL for a group not estimated) in the `n` rows of
# the whole table, whose rows no group estimates are NA with counts of 0.
# The columns are those of an estimate, of each value apart when
# `per_value`.
bind_groups <- function(groups, tables, n, per_value = FALSE) {
  none <- plain_table(list(val1 = rep(NA_real_, n), val2 = rep(NA_real_, n), n_a = integer(n),
                           n_b = integer(n)))
  columns <- unclass(if (per_value) merged_values(list(none, none)) else none)
  for (g in seq_along(groups)) {
    if (is.null(tables[[g]])) next
    for (column in names(columns)) columns[[column]][groups[[g]]$rows] <- tables[[g]][[column]]
  }
  plain_table(columns)
}

# The setups each value is cross-validated from: the setup itself, or, when
# the two values' gaps differ, one per value whose sets hold the rows that
# have it and that value in both places of the pair (so each value gets the
# bits of the cross-validation of those rows with that value alone).
value_setups <- function(setup) {
  if (!setup$per_value) return(list(setup))
  lapply(1:2, function(j) {
    # every primary row is estimated; only those with the value are used
    a <- value_pair(setup$a, j, seq_along(setup$a$lon))
    utils::modifyList(setup, list(a = a, b = value_pair(setup$b, j),
                                  usable = setup$a[[paste0("has", j)]]),
                      keep.null = TRUE)
  })
}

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
#'   of observed minus estimated) and `r` (their correlation).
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
  values <- attr(object, "values")
  table <- as.data.frame(object)
  column <- summary_column(by, attr(object, "by"), setdiff(names(table), "geometry"))
  if (is.null(column)) return(component_summary(table, values))
  keys <- group_keys(table[[column]])
  rows <- split(seq_len(nrow(table)), factor(match(table[[column]], keys), seq_along(keys)))
  do.call(rbind, lapply(seq_along(keys), function(i) {
    part <- component_summary(table[rows[[i]], , drop = FALSE], values)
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

component_summary <- function(table, values) {
  rows <- lapply(values, function(v) {
    observed <- table[[paste0(v, "_observed")]]
    estimated <- table[[v]]
    both <- !is.na(observed) & !is.na(estimated)
    errors <- residual_errors(observed[both] - estimated[both])
    data.frame(component = v, n = sum(both), rmse = errors[["rmse"]], mae = errors[["mae"]],
               me = errors[["me"]],
               r = if (sum(both) > 1) stats::cor(observed[both], estimated[both]) else NA_real_)
  })
  do.call(rbind, rows)
}

# The observations, folds and thread count of a cross-validation. Every
# argument is checked before the data's messages: a call that fails says
# nothing about the data first. A cross-validation that is `scored` (by
# tuning) needs a group of two rows or more.
cv_setup <- function(primary, secondary, folds, coords, values, na_rm, threads, by = NULL,
                     scored = FALSE) {
  check_names(coords, "coords")
  check_values(values)
  check_flag(na_rm, "na_rm")
  check_by(by)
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
  usable <- rep(TRUE, n)
  per_value <- FALSE
  if (na_rm) {
    if (!is.null(b)) b <- with_readings(b, "secondary", pair)
    a <- with_readings(a, "primary", pair)
    per_value <- values_apart(a, b)
    if (!per_value) {
      usable <- a$has1
      if (!is.null(b)) b <- with_all_readings(b)
    }
  }
  if (!is.null(by)) {
    keys <- group_keys(a$group)
    if (!is.null(b)) b$group_index <- secondary_groups(keys, b$group, by)
    alone <- keys[tabulate(match(a$group, keys), length(keys)) == 1L]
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
       by = by)
}

# K random folds, within each group where there are groups (as many as it
# has rows, for a group of fewer than K, which a message names), drawn
# group after group in sorted order.
random_folds_by <- function(n, k, group, by) {
  if (is.null(group)) return(random_folds(n, k))
  folds <- integer(n)
  keys <- group_keys(group)
  for (key in keys) {
    rows <- which(group == key)
    folds[rows] <- random_folds(length(rows), min(k, length(rows)))
  }
  # a group of one row is told of where it cannot be cross-validated at all
  sizes <- tabulate(match(group, keys), length(keys))
  fewer <- keys[sizes > 1L & sizes < k]
  if (length(fewer)) {
    cli::cli_inform(c(i = paste("{length(fewer)} group{?s} of `{by}` {cli::qty(length(fewer))}",
                                "ha{?s/ve} fewer rows than `folds` = {k}:",
                                "{group_labels(fewer)}",
                                "{?is/are} cross-validated leave-one-out.")),
                    class = "gavrel_folds_leave_one_out")
  }
  folds
}

# One number is a count of random folds; anything else, an id per row.
is_fold_count <- function(folds) is.numeric(folds) && length(folds) == 1L

check_folds <- function(folds, n) {
  if (is.null(folds)) return(invisible())
  if (is_fold_count(folds)) {
    if (is.na(folds) || folds < 2 || folds > n || folds != floor(folds)) {
      abort_argument(sprintf(paste("`folds`, as a number of random folds, must be a whole",
                                   "number from 2 to %d (the primary rows)."), n))
    }
    return(invisible())
  }
  if (!(is.numeric(folds) || is.factor(folds) || is.character(folds))) {
    abort_argument("`folds` must be an integer, factor or character vector.")
  }
  if (length(folds) != n) {
    abort_argument(sprintf("`folds` must have one id per primary row (%d), not %d.", n,
                           length(folds)))
  }
  if (anyNA(folds)) {
    abort_argument(sprintf("`folds` has a missing value at row %d.", which(is.na(folds))[1]))
  }
}

# The neighbours of every primary observation: among the usable primary
# observations outside its fold (at most k_a, within max_dist_a), and among
# the whole secondary set. Indices are rows of the full tables.
cv_neighbours <- function(setup, k_a, max_dist_a, k_b, max_dist_b, radius) {
  a <- setup$a
  threads <- setup$threads
  if (!is.null(setup$n_groups)) {
    return(grouped_neighbours(a, setup$usable, setup$b, setup$n_groups, k_a, max_dist_a, k_b,
                              max_dist_b, radius, threads))
  }
  if (is.null(setup$folds)) {
    # one search for k_a + 1, then each row drops itself: removing one entry
    # from a ranked list leaves the ranked list of the rest
    pool <- which(setup$usable)
    found <- neighbours_of(subset_rows(a, pool), a, k_a + 1, max_dist_a, radius, threads)
    found$index <- pool[found$index]
    near_a <- drop_self(found, k_a)
  } else {
    near_a <- fold_neighbours(a, setup$usable, setup$folds, k_a, max_dist_a, radius, threads)
  }
  near_b <- if (!is.null(setup$b)) neighbours_of(setup$b, a, k_b, max_dist_b, radius, threads)
  list(a = near_a, b = near_b)
}

# Each query's neighbours less the query's own row, at most k of them.
drop_self <- function(found, k) {
  n <- length(found$count)
  query <- rep.int(seq_len(n), found$count)
  kept <- which(found$index != query)
  group <- query[kept]
  rank <- seq_along(group) - match(group, group) + 1L
  kept <- kept[rank <= k]
  count <- tabulate(query[kept], n)
  list(start = cumsum(count) - count, count = count, index = found$index[kept],
       dist = found$dist[kept])
}

# One search per fold: its rows as queries, the usable rows of the other
# folds as observations. The slices stay where each fold put them; the
# starts say where.
fold_neighbours <- function(a, usable, folds, k, max_dist, radius, threads) {
  n <- length(a$lon)
  start <- integer(n)
  count <- integer(n)
  index <- list()
  dist <- list()
  offset <- 0
  for (fold in unique(folds)) {
    rows <- which(folds == fold)
    pool <- which(usable & folds != fold)
    found <- neighbours_of(subset_rows(a, pool), subset_rows(a, rows), k, max_dist, radius,
                           threads)
    start[rows] <- as.integer(offset + found$start)
    count[rows] <- found$count
    index[[length(index) + 1L]] <- pool[found$index]
    dist[[length(dist) + 1L]] <- found$dist
    offset <- offset + length(found$dist)
  }
  list(start = start, count = count, index = unlist(index), dist = unlist(dist))
}

cv_table <- function(setup, estimates, values, primary, coords) {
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
  result <- after_primary_columns(result, primary, values)
  if (is_sf(primary)) {
    result <- sf::st_sf(result, geometry = sf::st_geometry(primary))
  }
  result <- like_input(result, primary)
  class(result) <- c("gavrel_cv", class(result))
  attr(result, "values") <- values
  attr(result, "coords") <- coords
  attr(result, "by") <- setup$by
  result
}

# The primary table's columns (an sf table's attributes), then the
# cross-validation's. A primary column named like one of these gives way to
# it, so that the result's own names always mean the same: the value
# columns' readings live on as `<value>_observed`; any other column lost so
# is warned of, unless it held what replaced it.
after_primary_columns <- function(result, primary, values) {
  table <- as.data.frame(if (is_sf(primary)) sf::st_drop_geometry(primary) else primary)
  own <- c(names(result), if (is_sf(primary)) "geometry")
  clash <- setdiff(intersect(names(table), own), values)
  lost <- clash[!vapply(clash, function(column) identical(table[[column]], result[[column]]),
                        logical(1))]
  if (length(lost)) {
    rlang::warn(sprintf("The result's own columns replace the columns of `primary` named %s.",
                        paste0("\"", lost, "\"", collapse = ", ")),
                class = "gavrel_replaced_columns")
  }
  kept <- table[setdiff(names(table), own)]
  for (column in names(result)) kept[[column]] <- result[[column]]
  rownames(kept) <- NULL
  kept
}

# The errors of residuals whose observation and estimate are both present.
residual_errors <- function(residual) {
  c(rmse = sqrt(mean(residual^2)), mae = mean(abs(residual)), me = mean(residual))
}
