# A trend of the values on covariates (height, distance to a river): a
# linear model of each value fitted by least squares on each group's
# readings, the blend formed from the residuals, and the trend at each
# query added back. Cross-validation refits it without the rows it leaves
# out, so that a row's estimate is the one of blend_at() on the table
# without them.

# The checked trend: its terms and covariates, and the networks it is
# fitted on. NULL without a trend.
trend_model <- function(trend, trend_on) {
  if (is.null(trend)) return(NULL)
  if (!inherits(trend, "formula") || length(trend) != 2L) {
    abort_argument("`trend` must be a one-sided formula of covariates, such as `~ elevation`.")
  }
  covariates <- all.vars(trend)
  if ("." %in% covariates) {
    abort_argument("`trend` must name its covariates: `.` stands for no column here.")
  }
  if (!length(covariates)) {
    abort_argument("`trend` must name at least one covariate, such as `~ elevation`.")
  }
  if (!is.character(trend_on) || length(trend_on) != 1L || !trend_on %in% c("primary", "both")) {
    abort_argument("`trend_on` must be \"primary\" or \"both\".")
  }
  list(terms = stats::delete.response(stats::terms(trend)), covariates = covariates,
       on = trend_on)
}

# The checked raster of covariates as a SpatRaster with a layer per
# covariate (a stars object's attributes each a layer); NULL for none.
check_covariates <- function(covariates, name = "covariates") {
  if (is.null(covariates)) return(NULL)
  if (is_stars(covariates)) {
    need_package("terra", name, "a stars object read through terra")
    if (length(dim(covariates)) != 2L) {
      abort_argument(sprintf(paste("`%s` must be a stars object of x and y alone, with an",
                                   "attribute per covariate."), name))
    }
    covariates <- terra::rast(lapply(names(covariates), function(attribute) {
      layer <- methods::as(covariates[attribute], "SpatRaster")
      names(layer) <- attribute
      layer
    }))
  }
  if (!is_spat_raster(covariates)) {
    abort_argument(sprintf(paste("`%s` must be a terra SpatRaster or a stars object whose",
                                 "layers are covariates of `trend`."), name))
  }
  if (!nzchar(terra::crs(covariates))) no_crs(name, "terra::crs()")
  covariates
}

# A raster's cells have no columns: every covariate must be a layer.
check_cell_covariates <- function(model, covariates, name) {
  lacking <- setdiff(model$covariates, names(covariates))
  if (length(lacking)) {
    abort_argument(sprintf(paste("`%s` is a raster: the covariates of `trend` are read from the",
                                 "layers of `covariates` (or of `at`), and \"%s\" is not one."),
                           name, lacking[1]))
  }
}

covariates_without_trend <- function() {
  abort_argument("`covariates` are read for a `trend`: give one, such as `trend = ~ elevation`.")
}

# The covariates of the rows of `table` (NULL for the cells of a raster):
# its columns, and those it lacks from the layers of the raster
# `covariates`, read at the rows' longitudes and latitudes, by cell.
covariate_table <- function(model, table, lon, lat, covariates, name) {
  layers <- if (!is.null(covariates)) intersect(model$covariates, names(covariates))
  if (!is.null(table)) {
    columns <- names(if (is_sf(table)) sf::st_drop_geometry(table) else table)
    layers <- setdiff(layers, columns)
  }
  if (is.null(table)) {
    check_cell_covariates(model, covariates, name)
    table <- data.frame(row.names = seq_along(lon))
  } else {
    if (is_sf(table)) table <- sf::st_drop_geometry(table)
    if (!is.data.frame(table)) {
      abort_argument(sprintf(paste("`%s` must be a data frame or an sf object to hold the",
                                   "covariates of `trend`."), name))
    }
    table <- as.data.frame(table)
  }
  if (length(layers)) {
    xy <- cbind(lon, lat)
    if (!isTRUE(terra::is.lonlat(covariates))) {
      xy <- terra::project(xy, from = "EPSG:4326", to = terra::crs(covariates))
    }
    read <- terra::extract(covariates[[layers]], terra::cellFromXY(covariates, xy))
    for (layer in layers) table[[layer]] <- read[[layer]]
  }
  table
}

# The trend's design matrix at the rows of `table` (a row of NA where a
# covariate is missing), with the factor levels of the primary table's
# (`levels`, NULL for the primary table itself).
trend_design <- function(model, table, name, levels = NULL) {
  for (covariate in model$covariates) {
    if (!covariate %in% names(table)) no_column(name, covariate, names(table))
    # a class of its own per covariate: numbers where the primary table has
    # levels would be read as codes of no level
    if (!is.null(levels)) {
      leveled <- covariate %in% names(levels)
      x <- table[[covariate]]
      if (leveled != (is.factor(x) || is.character(x))) {
        abort_argument(sprintf("The covariate `%s` of `trend` is %s in `primary` but not in `%s`.",
                               covariate, if (leveled) "a factor (or text)" else "numeric",
                               name))
      }
    }
  }
  frame <- tryCatch(
    stats::model.frame(model$terms, table[model$covariates],
                       na.action = stats::na.pass, xlev = levels),
    error = function(e) {
      abort_argument(sprintf("The covariates of `trend` cannot be read from `%s`: %s", name,
                             conditionMessage(e)))
    })
  x <- stats::model.matrix(model$terms, frame)
  # a term without a finite value (log(0), Inf) is missing, as NA is
  x[!is.finite(x)] <- NA
  attr(x, "levels") <- if (is.null(levels)) stats::.getXlevels(model$terms, frame) else levels
  x
}

# The trend at rows of a design matrix, each row with its own coefficients
# (a row of `coefficients` each): the terms added in their order, so that
# every path forms a row's trend with the same operations.
trend_of <- function(x, coefficients) {
  x <- unname(x)
  coefficients <- unname(coefficients)
  fitted <- x[, 1L] * coefficients[, 1L]
  for (term in seq_len(ncol(x))[-1L]) fitted <- fitted + x[, term] * coefficients[, term]
  fitted
}

# Least-squares fits of a trend to readings `y` at the rows of design
# matrix `x`: fit f over the rows of group fit_group[f] (`rows[[g]]`, rows
# of `x` in their order) less those whose `cell` is fit_cell[f] (-1 for
# none). The coefficients, a row per fit. A fit that fails is an argument
# error about the first, `where(f)` naming its group (and fold).
fitted_trends <- function(x, y, rows, cell, fit_group, fit_cell, value, where, threads) {
  fits <- .Call(`_gavrel_trend_fits_cpp`, x, as.double(y), c(0L, cumsum(lengths(rows))),
                as.integer(unlist(rows, use.names = FALSE)), as.integer(cell),
                as.integer(fit_group), as.integer(fit_cell), threads)
  failed <- which(fits$status != 0L)
  if (length(failed)) {
    f <- failed[1]
    if (fits$status[f] == 1L) {
      used <- sum(cell[rows[[fit_group[f]]]] != fit_cell[f])
      abort_argument(sprintf("The trend of `%s` cannot be fitted%s: %d reading%s for %d terms.",
                             value, where(f), used, if (used == 1L) "" else "s", ncol(x)))
    }
    abort_argument(sprintf("The trend of `%s` cannot be fitted%s: its terms are collinear (%s).",
                           value, where(f), colnames(x)[fits$term[f]]))
  }
  t(fits$coefficients)
}

# Each group's rows (of `n_groups`) among `rows`, in their order.
rows_by_group_of <- function(rows, group, n_groups) {
  split(rows, factor(group[rows], seq_len(n_groups)))
}

# Where a fit lies, for its messages: a group of `by`, and a fold.
trend_place <- function(by, key, fold = NULL) {
  paste0("", if (!is.null(by)) sprintf(" in group %s = %s", by, format(key)),
         if (!is.null(fold)) sprintf(" without fold %s", format(fold)))
}

# The rows of each set with every covariate; a message says how many lack one.
with_covariates <- function(x, name) {
  complete <- stats::complete.cases(x)
  if (!all(complete)) {
    n <- sum(!complete)
    cli::cli_inform(c(i = paste("Left out {n} observation{?s} from `{name}` that",
                                "{cli::qty(n)}lack{?s/} a covariate of `trend`.")),
                    class = "gavrel_missing_covariates")
  }
  complete
}

# The sets of blend_at() detrended: each value's trend fitted per group (on
# the primary rows, or on both sets'), rows without covariates left out,
# and the readings replaced by their residuals. Returns the sets, and the
# coefficients: per value, a matrix of a row per group.
detrended_sets <- function(model, primary, secondary, a, b, keys, by, values, covariates,
                           threads, secondary_rows_kept = FALSE) {
  x_a <- trend_design(model, covariate_table(model, primary, a$lon, a$lat, covariates, "primary"),
                      "primary")
  levels <- attr(x_a, "levels")
  keep <- with_covariates(x_a, "primary")
  a <- subset_rows(a, keep)
  x_a <- x_a[keep, , drop = FALSE]
  if (!is.null(b)) {
    x_b <- trend_design(model, covariate_table(model, secondary, b$lon, b$lat, covariates,
                                               "secondary"), "secondary", levels)
    keep <- with_covariates(x_b, "secondary")
    # a screening keeps every row: one without covariates has no residual
    if (!secondary_rows_kept) {
      b <- subset_rows(b, keep)
      x_b <- x_b[keep, , drop = FALSE]
    }
  }
  group_a <- if (is.null(by)) rep(1L, length(a$lon)) else group_positions(a$group, keys)
  group_b <- if (!is.null(b)) {
    if (is.null(by)) rep(1L, length(b$lon)) else {
      matched <- group_values(keys, b$group, by)
      group_positions(matched$b, matched$a)
    }
  }
  n_groups <- max(1L, length(keys))
  both <- model$on == "both" && !is.null(b)
  coefficients <- lapply(1:2, function(j) {
    if (j == 2L && identical(a$val1, a$val2) && (is.null(b) || identical(b$val1, b$val2))) {
      return(NULL)
    }
    y_a <- a[[paste0("val", j)]]
    y_b <- if (!is.null(b)) b[[paste0("val", j)]]
    rows <- rows_by_group_of(which(!is.na(y_a)), group_a, n_groups)
    if (both) {
      rows_b <- rows_by_group_of(which(!is.na(y_b) & !is.na(group_b)), group_b, n_groups)
      rows <- Map(function(in_a, in_b) c(in_a, length(y_a) + in_b), rows, rows_b)
    }
    x <- if (both) rbind(x_a, x_b) else x_a
    fitted_trends(x, c(y_a, if (both) y_b), rows, integer(nrow(x)), seq_len(n_groups),
                  rep(-1L, n_groups), values[min(j, length(values))],
                  function(g) trend_place(by, keys[g]), threads)
  })
  if (is.null(coefficients[[2]])) coefficients[[2]] <- coefficients[[1]]
  colnames <- colnames(x_a)
  coefficients <- lapply(coefficients, function(m) {
    matrix(m, n_groups, dimnames = list(NULL, colnames))
  })
  # secondary rows of no primary group are used by none, and left as they are
  residuals <- function(set, x, group) {
    if (is.null(set)) return(NULL)
    rows <- which(!is.na(group))
    for (j in 1:2) {
      beta <- coefficients[[j]][group[rows], , drop = FALSE]
      v <- paste0("val", j)
      set[[v]][rows] <- set[[v]][rows] - trend_of(x[rows, , drop = FALSE], beta)
    }
    set
  }
  trend_b <- if (!is.null(b)) {
    lapply(coefficients, function(m) trend_of(x_b, m[group_b, , drop = FALSE]))
  }
  list(a = residuals(a, x_a, group_a), b = residuals(b, x_b, group_b),
       coefficients = coefficients, levels = levels, trend_b = trend_b)
}

# The trend at the queries of blend_at(), added to every group's estimates
# (a long table, one group after the other): `x` the queries' design
# matrix, NA rows give NA estimates. With `with_bounds`, each value's
# interval bounds follow the values and take its trend too. With `kept`,
# each value's trend follows them as a column of its own.
with_trend <- function(estimates, x, coefficients, n_values, kept = FALSE, with_bounds = FALSE) {
  n <- nrow(x)
  n_groups <- nrow(coefficients[[1]])
  group <- rep(seq_len(n_groups), each = n)
  x <- x[rep.int(seq_len(n), n_groups), , drop = FALSE]
  estimates <- unclass(estimates)
  trends <- lapply(seq_len(n_values), function(j) {
    trend_of(x, coefficients[[j]][group, , drop = FALSE])
  })
  # the bounds of each value, after the values, move with its estimate
  shifted <- n_values + if (with_bounds) 2L * n_values else 0L
  for (j in seq_len(shifted)) {
    value <- if (j <= n_values) j else (j - n_values + 1L) %/% 2L
    estimates[[j]] <- estimates[[j]] + trends[[value]]
  }
  estimates <- without_estimates(estimates, x, shifted)
  if (kept) estimates <- append(estimates, trends, after = shifted)
  estimates
}

# The counts of queries without covariates are NA, as those of queries not
# estimated are.
without_estimates <- function(estimates, x, n_values) {
  missing <- !stats::complete.cases(x)
  if (any(missing)) {
    for (j in seq_along(estimates)[-seq_len(n_values)]) estimates[[j]][missing] <- NA_integer_
  }
  estimates
}

# Counts the queries (over every block of a raster) that lack a covariate
# of the trend, to warn of them once.
queries_without_covariates <- function() {
  n <- 0
  list(
    see = function(x) n <<- n + sum(!stats::complete.cases(x)),
    warn = function() {
      if (n) {
        rlang::warn(sprintf("%s %s no value of a covariate of `trend`: %s NA.",
                            format(n, big.mark = ","),
                            if (n == 1) "query has" else "queries have",
                            if (n == 1) "its estimate is" else "their estimates are"),
                    class = "gavrel_queries_without_covariates")
      }
    })
}

# The fitted trend as a table: per group (with `by`) and value, its
# coefficients.
trend_table <- function(coefficients, values, by, keys) {
  rows <- lapply(seq_along(values), function(j) {
    table <- data.frame(value = values[j], coefficients[[j]], check.names = FALSE)
    if (!is.null(by)) table <- cbind(stats::setNames(data.frame(keys), by), table)
    table
  })
  do.call(rbind, rows)
}
