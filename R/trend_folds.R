# A trend in cross-validation and tuning: each fold's fit made without its
# rows, and each neighbour's residual from the fit of the row it serves, so
# that a row's estimate is blend_at()'s on the table without its fold.

# The trend's design matrices of a cross-validation's sets, rows without
# covariates marked: primary rows are still estimated (as NA), but none is
# used; secondary rows without covariates are left out. Each set's `id` is
# its row of the design matrix, which its narrowed and stacked views keep.
cv_trend_sets <- function(model, primary, secondary, a, b, covariates) {
  x_a <- trend_design(model, covariate_table(model, primary, a$lon, a$lat, covariates, "primary"),
                      "primary")
  a$covered <- with_covariates(x_a, "primary")
  a$id <- seq_along(a$lon)
  x_b <- NULL
  if (!is.null(b)) {
    x_b <- trend_design(model, covariate_table(model, secondary, b$lon, b$lat, covariates,
                                               "secondary"), "secondary", attr(x_a, "levels"))
    keep <- with_covariates(x_b, "secondary")
    x_b <- x_b[keep, , drop = FALSE]
    b <- subset_rows(b, keep)
    b$id <- seq_along(b$lon)
  }
  list(a = a, b = b, trend = c(model, list(x_a = x_a, x_b = x_b)))
}

# Estimates from the entries of trend_entries() with each row's trend added;
# a row without covariates is not estimated.
with_entry_trend <- function(e, near) {
  for (j in 1:2) e[[j]] <- e[[j]] + near$trend[[j]]
  without_estimates(e, near$x, 2L)
}

# The neighbours `near` of a setup's rows with a trend: each list entry
# its own observation (`index` numbers the entries), whose values
# (`values_a`, `values_b`) are its residuals from the fit of the row it
# serves, and each row's trend (`trend`, per value) from that fit, at its
# design row (`x`). Entries are cut to a count or distance as lists are.
trend_entries <- function(near, s, value_names) {
  trend <- s$trend
  a <- s$a
  b <- s$b
  n <- length(a$lon)
  group <- if (is.null(a$group_index)) rep(1L, n) else a$group_index
  cell <- fold_cells(s$folds, group)
  x_a <- trend$x_a[a$id, , drop = FALSE]
  x_b <- if (!is.null(b)) trend$x_b[b$id, , drop = FALSE]
  group_b <- if (!is.null(b)) {
    if (is.null(b$group_index)) rep(1L, length(b$lon)) else b$group_index
  }
  both <- trend$on == "both" && !is.null(b)
  first <- match(seq_len(max(cell)), cell)
  fold_of <- if (is.null(s$folds)) seq_len(n) else s$folds
  # per value, each row's coefficients: those of its group and fold
  coefficients <- lapply(1:2, function(j) {
    y_a <- a[[paste0("val", j)]]
    if (j == 2L && identical(y_a, a$val1) && (is.null(b) || identical(b$val1, b$val2))) return(NULL)
    y_b <- if (!is.null(b)) b[[paste0("val", j)]]
    n_groups <- max(group)
    rows <- rows_by_group_of(which(s$usable & !is.na(y_a)), group, n_groups)
    if (both) {
      rows_b <- rows_by_group_of(which(!is.na(y_b)), group_b, n_groups)
      rows <- Map(function(in_a, in_b) c(in_a, n + in_b), rows, rows_b)
    }
    x <- if (both) rbind(x_a, x_b) else x_a
    by_cell <- fitted_trends(x, c(y_a, if (both) y_b), rows,
                             c(cell, if (both) integer(length(y_b))), group[first],
                             seq_along(first), value_names[min(j, length(value_names))],
                             function(f) trend_place(s$by, a$group[first[f]], fold_of[first[f]]),
                             s$threads)
    by_cell[cell, , drop = FALSE]
  })
  if (is.null(coefficients[[2]])) coefficients[[2]] <- coefficients[[1]]
  # each list entry's residual, from the coefficients of the row it serves
  entries <- function(set, x, near_set) {
    row <- integer(length(near_set$index))
    row[sequence(near_set$count, near_set$start + 1L)] <- rep.int(seq_along(near_set$count),
                                                                  near_set$count)
    values <- lapply(1:2, function(j) {
      set[[paste0("val", j)]][near_set$index] -
        trend_of(x[near_set$index, , drop = FALSE], coefficients[[j]][row, , drop = FALSE])
    })
    list(near = utils::modifyList(near_set, list(index = seq_along(near_set$index))),
         values = list(val1 = values[[1]], val2 = values[[2]]))
  }
  on_a <- entries(a, x_a, near$a)
  on_b <- if (!is.null(near$b)) entries(b, x_b, near$b)
  list(a = on_a$near, b = on_b$near, values_a = on_a$values, values_b = on_b$values,
       trend = lapply(coefficients, function(m) trend_of(x_a, m)), x = x_a)
}
