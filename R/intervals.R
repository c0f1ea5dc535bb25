# Prediction intervals: an error model fitted to the cross-validated
# residuals of the observations, read at each estimate from what the
# estimate knows there (the distance to its nearest primary observation,
# the spread of its neighbours' values, the secondary set's share and
# nearness, its count), and quantiles of the residuals scaled by it, one
# for each side, as in normalised conformal prediction.

check_level <- function(level) {
  if (is.null(level)) return(NULL)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    abort_argument("`level` must be NULL or a single number between 0 and 1, such as 0.9.")
  }
  as.double(level)
}

check_error_model <- function(error_model) {
  if (!is.character(error_model) || length(error_model) != 1L ||
      !error_model %in% c("pooled", "group")) {
    abort_argument('`error_model` must be "pooled" or "group".')
  }
  error_model
}

# The interval outputs of the values, each value's lower bound and then its
# upper one.
interval_names <- function(values) {
  as.vector(rbind(paste0(values, "_lower"), paste0(values, "_upper")))
}

squared <- function(set) if (!is.null(set)) list(val1 = set$val1^2, val2 = set$val2^2)

# The distance to each query's nearest listed neighbour (NA for none).
nearest_listed <- function(near) {
  if (is.null(near)) return(NULL)
  dist <- rep(NA_real_, length(near$count))
  listed <- near$count > 0L
  dist[listed] <- near$dist[near$start[listed] + 1L]
  dist
}

# An estimate table with what its error model reads: per value `j` the
# spread of the neighbours' values (the blend of their squares less the
# square of the blend) and the nearest distances of each set.
with_spread <- function(e, squares, dist_a, dist_b) {
  e <- unclass(e)
  if (is.null(dist_b)) dist_b <- rep(NA_real_, length(dist_a))
  spread <- function(j) {
    variance <- squares[[j]] - e[[j]]^2
    variance[which(variance < 0)] <- 0
    sqrt(variance)
  }
  plain_table(c(e, list(spread_1 = spread(1), spread_2 = spread(2), dist_a_1 = dist_a,
                        dist_b_1 = dist_b, dist_a_2 = dist_a, dist_b_2 = dist_b)))
}

# An estimate table without what its error model reads.
without_features <- function(table) {
  table <- unclass(table)
  table[!grepl("^(spread|dist_[ab])_[12]$", names(table))]
}

# Value `j`'s features from such a table: spread, distances and counts.
value_features <- function(table, j) {
  count <- function(set) {
    apart <- paste0("n_", set, "_", j)
    if (is.null(table[[apart]])) table[[paste0("n_", set)]] else table[[apart]]
  }
  list(spread = table[[paste0("spread_", j)]], dist_a = table[[paste0("dist_a_", j)]],
       dist_b = table[[paste0("dist_b_", j)]], n_a = count("a"), n_b = count("b"))
}

# The terms of the model of log |residual| (see src/core/interval_terms.h),
# a row per estimate, with the floors (one per group, as `group` numbers
# them) that keep a query on an observation, or among neighbours that
# agree, at a finite scale.
error_terms <- function(f, floors, settings, group = rep(1L, length(f$dist_a))) {
  .Call(`_gavrel_error_terms_cpp`, compiled_features(f, group), floors,
        settings[c("blend_intercept", "blend_slope")])
}

# Features as the compiled routines take them.
compiled_features <- function(f, group) {
  dist_b <- if (is.null(f$dist_b)) rep(NA_real_, length(f$dist_a)) else f$dist_b
  list(spread = as.double(f$spread), dist_a = as.double(f$dist_a), dist_b = as.double(dist_b),
       n_a = as.integer(f$n_a), n_b = as.integer(f$n_b), group = as.integer(group))
}

n_error_terms <- 5L

# A twentieth of the median of positive numbers: a floor far below their
# usual size (the smallest double for none).
floor_of <- function(x) {
  x <- x[x > 0]
  if (!length(x)) .Machine$double.xmin else 0.05 * stats::median(x)
}

# The fewest residuals of a group whose scale is fitted, and per term of a
# slope fitted.
fewest_per_group <- 3L
residuals_per_term <- 10L

# The error model of one value from the residuals of the rows that have one
# (finite `residual`, NA elsewhere) and their features, the rows of groups
# 1..n_groups: per group a scale, exp(intercept + terms x slopes), and the
# quantiles of the residuals over their scales on each side. Pooled, the
# floors, slopes and quantiles are shared by the groups (each keeping its
# own intercept); otherwise each group has its own, and only the groups
# `only` are fitted. A group without a model has NA quantiles, and `why`
# says why: "few" residuals, or residuals mostly "zero" (each
# observation's twin at its place, which no query has), which would give
# intervals without width.
fit_error_model <- function(residual, f, group, n_groups, level, pooled, settings,
                            only = seq_len(n_groups)) {
  usable <- is.finite(residual) & is.finite(f$dist_a) & is.finite(f$spread)
  fitted <- tabulate(group[usable], n_groups) >= fewest_per_group
  none <- rep(NA_real_, n_groups)
  model <- list(floors = list(dist = none, spread = none), intercept = none,
                slopes = matrix(0, n_groups, n_error_terms), lowest = none, highest = none,
                lower = none, upper = none, why = rep("few", n_groups))
  parts <- if (pooled) list(which(fitted)) else as.list(intersect(which(fitted), only))
  for (part in parts) {
    rows <- which(usable & group %in% part)
    floors <- list(dist = floor_of(f$dist_a[rows]), spread = floor_of(f$spread[rows]))
    x <- error_terms(subset_rows(f, rows), floors, settings)
    size <- abs(residual[rows])
    if (stats::median(size) == 0) {
      model$why[part] <- "zero"
      next
    }
    y <- log(size + floor_of(size))
    g <- group[rows]
    slopes <- group_slopes(x, y, g)
    scale_of <- terms_times(x, matrix(slopes, 1L), rep(1L, nrow(x)))
    model$lowest[part] <- min(scale_of)
    model$highest[part] <- max(scale_of)
    intercept <- rowsum(y - scale_of, g, reorder = TRUE)[, 1] / tabulate(g)[part]
    q <- side_quantiles(residual[rows] / exp(intercept[match(g, part)] + scale_of), level)
    model$floors$dist[part] <- floors$dist
    model$floors$spread[part] <- floors$spread
    model$intercept[part] <- intercept
    model$slopes[part, ] <- rep(slopes, each = length(part))
    model$lower[part] <- q[1]
    model$upper[part] <- q[2]
    if (!is.na(q[1])) model$why[part] <- NA
  }
  model
}

# Least-squares slopes of y on the terms within groups (each group's own
# mean taken out, as a fit with an intercept per group gives them); none
# for terms that too few rows show, and none for terms that do not vary
# within the groups.
group_slopes <- function(x, y, g) {
  slopes <- numeric(ncol(x))
  # a term enters where enough rows show it: the secondary terms, say, only
  # where enough estimates used the secondary set
  shown <- colSums(sweep(x, 2L, apply(x, 2L, stats::median)) != 0) >=
    residuals_per_term * ncol(x)
  if (!any(shown)) return(slopes)
  at <- match(g, sort(unique(g)))
  n <- tabulate(at)
  centred <- function(m) m - (rowsum(m, at, reorder = TRUE) / n)[at, , drop = FALSE]
  fit <- stats::lm.fit(centred(x[, shown, drop = FALSE]), centred(cbind(y))[, 1])$coefficients
  fit[is.na(fit)] <- 0
  slopes[shown] <- fit
  slopes
}

# The bounds of scaled residuals `u` on each side: the `level` quantile of
# the sizes of the negative ones and of the others, by their rank
# ceiling((n + 1) * level), so that each side covers `level` of its own
# residuals out of sample, and both together `level`. A side with too few
# residuals for that rank takes the largest size of all; too few in all
# give NA.
side_quantiles <- function(u, level) {
  n <- length(u)
  if (n < 1L || ceiling((n + 1) * level) > n) return(c(NA_real_, NA_real_))
  widest <- max(abs(u))
  side <- function(sizes) {
    rank <- ceiling((length(sizes) + 1) * level)
    if (rank > length(sizes)) widest else sort(sizes, method = "radix")[rank]
  }
  c(side(-u[u < 0]), side(u[u >= 0]))
}

# Each row's terms times its group's slopes (a row of `slopes` per group),
# summed term by term from 0 in one order whatever the groups, so that a
# bound has the same bits in every call that gives it.
terms_times <- function(x, slopes, group) {
  total <- numeric(nrow(x))
  for (k in seq_len(ncol(x))) total <- total + x[, k] * slopes[group, k]
  total
}

# The bounds of estimates `estimate` with features `f` in groups `group`,
# their scales kept within those of the observations the model was fitted
# to: a query beyond them (far from every station, say) gets the widest
# scale seen, not one extrapolated without bound.
error_bounds <- function(model, estimate, f, group, settings, threads) {
  .Call(`_gavrel_interval_bounds_cpp`, compiled_features(f, group), as.double(estimate),
        list(floor_dist = model$floors$dist, floor_spread = model$floors$spread,
             intercept = model$intercept, slopes = model$slopes, lowest = model$lowest,
             highest = model$highest, lower = model$lower, upper = model$upper),
        settings[c("blend_intercept", "blend_slope")], threads)
}

# The fewest residuals that give an interval at `level`.
fewest_residuals <- function(level) {
  n <- 1L
  while (ceiling((n + 1) * level) > n) n <- n + 1L
  max(n, fewest_per_group)
}

# Counts the estimates (or rows) that no error model gives an interval, by
# why (see fit_error_model(), or the reason the cross-validation failed),
# to warn once for each reason.
intervals_not_fitted <- function(level, pooled) {
  counts <- c(few = 0, zero = 0, failed = 0)
  what <- "estimate"
  list(
    see = function(why, unit = "estimate") {
      for (reason in names(counts)) counts[[reason]] <<- counts[[reason]] + sum(why == reason)
      what <<- unit
    },
    warn = function(failed = NULL) {
      fewest <- fewest_residuals(level)
      reasons <- c(
        few = sprintf(paste("too few cross-validated residuals to fit the error model",
                            "(at least %s, at level %s)"),
                      if (pooled) sprintf("%d per group and %d in all", fewest_per_group, fewest)
                      else sprintf("%d per group", fewest), format(level)),
        zero = paste("most cross-validated residuals of their group are 0, as when each",
                     "observation is repeated at its place, so the errors cannot be told"),
        failed = if (is.null(failed)) "" else failed)
      for (reason in names(counts)[counts > 0]) {
        n <- counts[[reason]]
        rlang::warn(sprintf("%s %s%s no interval: %s.", format(n, big.mark = ","), what,
                            if (n == 1) " has" else "s have", reasons[[reason]]),
                    class = "gavrel_intervals_not_fitted")
      }
    })
}
