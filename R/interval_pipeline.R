# The intervals' stages of the estimate pipeline: the error models fitted
# from the cross-validation of the observations (for blend_at(), and for
# each fold of cv_blend()), and what they read at the queries.

# The error models of blend_at()'s values (a list per value), fitted to the
# leave-one-out cross-validation of its observations with its settings; or,
# where that cross-validation cannot be made, the reason.
interval_models <- function(primary, secondary, settings, coords, values, na_rm, threads, by,
                            model, covariates, level, pooled) {
  if (!is.null(model)) model$covariates_raster <- covariates
  # blend_at() has told of the data already
  cv <- tryCatch(suppressMessages({
    setup <- cv_setup(primary, secondary, NULL, coords, values, na_rm, threads, by,
                      model = model)
    list(setup = setup,
         e = cv_estimates(setup, settings, model, values, neighbours_found(), spread = TRUE))
  }), gavrel_argument_error = function(e) e)
  if (inherits(cv, "condition")) {
    return(list(failed = sub("[.]$", "", conditionMessage(cv))))
  }
  a <- cv$setup$a
  groups <- setup_groups(cv$setup)
  observed <- list(a$val1, a$val2)
  lapply(seq_along(values), function(j) {
    fit_error_model(observed[[j]] - cv$e[[j]], value_features(cv$e, j), groups$of_row, groups$n,
                    level, pooled, settings)
  })
}

# The bounds of every cross-validated row, each from an error model fitted
# to the residuals of rows outside its fold (in its group, the cell that
# its estimate left out): the cells are taken in at most `error_folds`
# parts per model (whole cells each), so that leave-one-out makes a few
# fits, not one per row.
cv_bounds <- function(setup, e, values, level, pooled, settings, not_fitted) {
  a <- setup$a
  n <- length(a$lon)
  groups <- setup_groups(setup)
  n_groups <- groups$n
  group <- groups$of_row
  part <- error_parts(fold_cells(setup$folds, group), group, pooled)
  observed <- list(a$val1, a$val2)
  bounds <- lapply(seq_along(values), function(j) {
    residual <- observed[[j]] - e[[j]]
    f <- value_features(e, j)
    lower <- upper <- rep(NA_real_, n)
    why <- rep(NA_character_, n)
    for (rows in split(seq_len(n), part)) {
      outside <- residual
      outside[rows] <- NA
      m <- fit_error_model(outside, f, group, n_groups, level, pooled, settings,
                           only = unique(group[rows]))
      b <- error_bounds(m, e[[j]][rows], subset_rows(f, rows), group[rows], settings,
                        setup$threads)
      lower[rows] <- b$lower
      upper[rows] <- b$upper
      why[rows] <- m$why[group[rows]]
    }
    not_fitted$see(why[!is.na(e[[j]]) & is.na(lower)], "row")
    list(lower = lower, upper = upper)
  })
  stats::setNames(unlist(bounds, recursive = FALSE), interval_names(values))
}

error_folds <- 10L

# The part of each row's cell (numbered from 1 as the rows first meet
# them): the cells dealt in turn to `error_folds` parts over every group
# when pooled, or within each group (its parts numbered apart) otherwise.
error_parts <- function(cell, group, pooled) {
  if (pooled) return((cell - 1L) %% error_folds + 1L)
  within <- integer(length(cell))
  for (rows in split(seq_along(cell), group)) {
    within[rows] <- match(cell[rows], unique(cell[rows]))
  }
  (group - 1L) * error_folds + (within - 1L) %% error_folds + 1L
}

# Estimates with each value's bounds after the values (`n_values` columns),
# from an estimate table `e` with its features and its groups' error
# models; NA bounds where no model was fitted are counted.
with_bounds <- function(estimates, e, models, group, n_values, settings, not_fitted, threads) {
  estimates <- unclass(estimates)
  bounds <- lapply(seq_len(n_values), function(j) {
    none <- rep(NA_real_, length(e[[j]]))
    if (!is.null(models$failed)) {
      not_fitted$see(rep("failed", sum(!is.na(e[[j]]))))
      return(list(lower = none, upper = none))
    }
    b <- error_bounds(models[[j]], e[[j]], value_features(e, j), group, settings, threads)
    not_fitted$see(models[[j]]$why[group[!is.na(e[[j]]) & is.na(b$lower)]])
    b
  })
  bounds <- stats::setNames(unlist(bounds, recursive = FALSE), NULL)
  append(estimates, bounds, after = n_values)
}

# The two values' squares in every set of `groups` (a set shared by the
# groups squared once), for the spread of the neighbours at the queries.
squared_groups <- function(groups) {
  square <- function(set) utils::modifyList(set, squared(set))
  squared_sets <- function(sets) {
    if (is.null(sets[[1]]$whole)) return(lapply(sets, square))
    whole <- square(sets[[1]]$whole)
    lapply(sets, function(view) list(whole = whole, rows = view$rows))
  }
  a <- squared_sets(lapply(groups, `[[`, "a"))
  b <- if (!is.null(groups[[1]]$b)) squared_sets(lapply(groups, `[[`, "b"))
  lapply(seq_along(groups), function(i) list(key = groups[[i]]$key, a = a[[i]], b = b[[i]]))
}

# The indexes of each group's sets, for the nearest distances at queries.
nearest_indexes <- function(groups) {
  indexed <- function(set) if (!is.null(set) && group_rows(set) > 0L) neighbour_index(group_set(set))
  lapply(groups, function(group) list(a = indexed(group$a), b = indexed(group$b)))
}

# The distance from each query to the nearest observation of each group's
# sets within the call's distance limits, every group's queries one group
# after the other (NA where there is none).
nearest_in_groups <- function(indexes, points, settings, threads) {
  nearest <- function(index, max_dist) {
    dist <- rep(NA_real_, length(points$lon))
    if (is.null(index)) return(dist)
    found <- .Call(`_gavrel_nearest_neighbours_cpp`, index, points$lon, points$lat, points$grid,
                   1, max_dist, settings$radius, threads)
    dist[found$count > 0L] <- found$dist
    dist
  }
  list(a = unlist(lapply(indexes, function(i) nearest(i$a, settings$max_dist_a))),
       b = unlist(lapply(indexes, function(i) nearest(i$b, settings$max_dist_b))))
}
