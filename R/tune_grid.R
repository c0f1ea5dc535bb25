# The rows of a tuning grid cross-validated: the neighbours searched once
# for the widest row and cut for each, rows that differ in their blend
# alone estimated in one batch, groups stacked or sent in runs to the
# workers of a future plan, and each row's errors.

# The first neighbours of each query that a smaller k and max_dist keep:
# each list is ranked by distance, so they form a prefix of it.
limit_neighbours <- function(near, k, max_dist) {
  if (is.null(near)) return(NULL)
  count <- pmin(near$count, as.integer(min(k, .Machine$integer.max)))
  if (is.finite(max_dist)) {
    # the query of each entry, wherever its slice lies
    n <- length(count)
    query <- integer(length(near$dist))
    query[sequence(near$count, from = near$start + 1L)] <- rep.int(seq_len(n), near$count)
    count <- pmin(count, tabulate(query[near$dist <= max_dist], n))
  }
  near$count <- count
  near
}

# The error of each component, for one grid row's estimates, as summary()
# of its cross-validation gives it, over the same observations as the
# standard deviation of their readings: a column per component.
component_errors <- function(estimates, a, metric) {
  vapply(1:2, function(j) {
    observed <- list(a$val1, a$val2)[[j]]
    residual <- observed - estimates[[j]]
    held_out <- !is.na(residual)
    c(error = residual_errors(residual[held_out])[[metric]],
      scale = reading_scale(observed[held_out]))
  }, numeric(2))
}

# The standard deviation of readings, NA where it cannot scale an error.
reading_scale <- function(x) {
  s <- stats::sd(x)
  if (isTRUE(s > 0)) s else NA_real_
}

# The errors of every grid row and the scales of its observations, as two
# matrices with a row per grid row and a column per component. Rows whose settings differ in
# their blend alone share a batch, in which each query's set terms are
# formed once and every blend mixes them. The batches run in this process
# with a progress bar, or over the workers of a future plan.
grid_metrics <- function(rows, near, setup, metric) {
  errors_of_rows(grid_results(rows, near, setup, table_errors(setup$a, metric)))
}

# component_errors() of a table, as a function whose frame holds `a` and
# `metric` alone, since a future plan sends it with its frame.
table_errors <- function(a, metric) {
  force(a)
  force(metric)
  function(table) component_errors(table, a, metric)
}

# The neighbours a tuning searches once for every grid row: as many and as
# far as its widest row takes.
tuning_neighbours <- function(setup, reach) {
  near <- cv_neighbours(setup, reach$k_a, reach$max_dist_a, reach$k_b, reach$max_dist_b,
                        reach$radius)
  if (is.null(setup$trend)) near else trend_entries(near, setup, setup$value_names)
}

# The same for groups cross-validated alone, their errors pooled: each
# grid row's estimates of every group are bound in the rows of the whole
# table first. Under a future plan of several workers, a job worth sending
# (workers_for()) sends each worker a run of groups, and their rows alone.
grouped_grid_metrics <- function(rows, setup, metric, reach) {
  workers <- workers_for(length(setup$a$lon) * length(rows))
  groups <- cv_groups(setup, parts = workers)
  tables <- if (workers > 1L && length(groups) > 1L) {
    runs <- lapply(query_chunks(length(groups), n_chunks = workers), function(run) {
      list(groups = groups[run], rows = rows, reach = reach)
    })
    unlist(plan_lapply(runs, tuned_run), recursive = FALSE)
  } else {
    tuned_groups(groups, rows, reach)
  }
  n <- length(setup$a$lon)
  errors_of_rows(lapply(seq_along(rows), function(r) {
    component_errors(bound_estimates(groups, lapply(tables, `[[`, r), n), setup$a, metric)
  }))
}

# The two values' estimates of the groups, in the rows of the whole
# primary table; NA in rows of no group's estimates.
bound_estimates <- function(groups, tables, n) {
  lapply(1:2, function(j) {
    estimates <- rep(NA_real_, n)
    for (g in seq_along(groups)) {
      if (!is.null(tables[[g]])) estimates[groups[[g]]$rows] <- tables[[g]][[j]]
    }
    estimates
  })
}

# Every grid row's estimates of the two values of each group (NULL for a
# group of one row, which cannot be cross-validated), in whichever process
# the plan runs them; their counts stay behind. A worker takes the threads
# its own cores give, unless told.
tuned_groups <- function(groups, rows, reach) {
  lapply(groups, function(g) {
    if (!reach$threads_given) g$threads <- gavrel_threads()
    if (length(g$rows) > 1L) {
      grid_results(rows, tuning_neighbours(g, reach), g, estimated_values, workers = 1L)
    }
  })
}

estimated_values <- function(table) list(table[[1]], table[[2]])

tuned_run <- function(run) tuned_groups(run$groups, run$rows, run$reach)

errors_of_rows <- function(by_row) {
  both <- matrix(unlist(by_row), ncol = 4, byrow = TRUE)
  list(errors = both[, c(1, 3), drop = FALSE], scales = both[, c(2, 4), drop = FALSE])
}

# per_table() of every grid row's estimates, in grid order. Rows whose
# settings differ in their blend alone share a batch, in which each query's
# set terms are formed once and every blend mixes them. The batches run in
# this process with a progress bar, or in runs over `workers` workers of a
# future plan, each worker sent the neighbours once.
grid_results <- function(rows, near, setup, per_table, workers = future_workers()) {
  batches <- blend_batches(rows, length(setup$a$lon))
  if (workers > 1L) {
    runs <- lapply(query_chunks(length(batches), n_chunks = workers), function(run) {
      list(batches = batches[run], rows = rows, near = near, setup = setup, per_table = per_table)
    })
    results <- unlist(plan_lapply(runs, batches_run), recursive = FALSE)
  } else {
    results <- vector("list", length(batches))
    bar <- cli::cli_progress_bar("Tuning", total = length(rows), clear = TRUE)
    for (i in seq_along(batches)) {
      results[[i]] <- batch_tables(batches[[i]], rows, near, setup, per_table)
      cli::cli_progress_update(inc = length(batches[[i]]), id = bar)
    }
    cli::cli_progress_done(id = bar)
  }
  unlist(results, recursive = FALSE)[order(unlist(batches))]
}

batches_run <- function(run) {
  lapply(run$batches, batch_tables, run$rows, run$near, run$setup, run$per_table)
}

# per_table() of the estimates of a batch's rows, from one pass.
batch_tables <- function(members, rows, near, setup, per_table) {
  s <- rows[[members[1]]]
  blend <- function(name) vapply(rows[members], `[[`, numeric(1), name)
  # with a trend, the lists' entries hold their residuals
  trended <- !is.null(near$trend)
  tables <- blend_neighbours(limit_neighbours(near$a, s$k_a, s$max_dist_a),
                             if (trended) near$values_a else setup$a,
                             limit_neighbours(near$b, s$k_b, s$max_dist_b),
                             if (trended) near$values_b else setup$b, s,
                             setup$threads, slopes = blend("blend_slope"),
                             intercepts = blend("blend_intercept"))
  if (trended) tables <- lapply(tables, with_entry_trend, near)
  lapply(tables, per_table)
}

# Estimates a batch holds at most, per component, unless one row has more.
kBatchEstimates <- 2^22

# The grid rows in batches: rows whose settings are the same but for
# blend_slope and blend_intercept, cut to at most kBatchEstimates estimates.
# Settings are compared by their exact bits.
blend_batches <- function(rows, n_queries) {
  shared <- vapply(rows, function(s) {
    s$blend_slope <- s$blend_intercept <- NULL
    paste(sprintf("%a", as.double(unlist(s, use.names = FALSE))), collapse = " ")
  }, character(1))
  groups <- split(seq_along(rows), factor(shared, unique(shared)))
  size <- max(1, floor(kBatchEstimates / max(1, n_queries)))
  batches <- lapply(groups, function(g) split(g, ceiling(seq_along(g) / size)))
  unname(unlist(batches, recursive = FALSE))
}
