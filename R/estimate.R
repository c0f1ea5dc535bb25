# The estimate pipeline that blend_at(), cv_blend() and tune_blend() share:
# checked settings, then the estimates of each group's observations at
# checked queries (searched and estimated in one compiled pass), or from
# neighbours already found.

# The checked settings of an estimate, as one list: the list that the
# compiled routines take by name, so that a new setting is added here and
# in the one C++ function that reads it (src/boundary_settings.cpp).
estimate_settings <- function(k_a, k_b, max_dist_a, max_dist_b, power_a, power_b,
                              blend_intercept, blend_slope, flat_secondary, epsilon, radius,
                              min_a, min_b) {
  settings <- list(
    k_a = check_neighbour_count(k_a, "k_a", "max_dist_a"),
    k_b = check_neighbour_count(k_b, "k_b", "max_dist_b"),
    max_dist_a = check_max_dist(max_dist_a, "max_dist_a"),
    max_dist_b = check_max_dist(max_dist_b, "max_dist_b"),
    power_a = check_non_negative(power_a, "power_a"),
    power_b = check_non_negative(power_b, "power_b"),
    blend_intercept = check_number(blend_intercept, "blend_intercept"),
    blend_slope = check_number(blend_slope, "blend_slope"),
    flat_secondary = check_flag(flat_secondary, "flat_secondary"),
    epsilon = check_non_negative(epsilon, "epsilon"), radius = check_radius(radius),
    min_a = check_count(min_a, "min_a"), min_b = check_count(min_b, "min_b"))
  for (set in c("a", "b")) {
    fewest <- settings[[paste0("min_", set)]]
    k <- settings[[paste0("k_", set)]]
    if (fewest > k) {
      abort_argument(sprintf("`min_%s` (%s) must not exceed `k_%s` (%s), the most neighbours a query can have.",
                             set, format(fewest), set, format(k)))
    }
  }
  settings
}

# What every block of a call's queries is estimated from, made once before
# the first block: one group's observations, or for several groups the
# unions of their stations (see group_union()), one per worker of a future
# plan, each over its own run of groups.
prepared_groups <- function(groups, workers = future_workers()) {
  # an index lives in this process alone: built once here for every block,
  # unless workers, which cannot be sent one, build their own
  indexed <- function(x) {
    if (workers > 1L) return(x)
    if (!is.null(x$mixed)) {
      x$mixed <- lapply(x$mixed, indexed)
      return(x)
    }
    if (!is.null(x$apart)) {
      x$apart <- lapply(x$apart, indexed)
      return(x)
    }
    x$index_a <- neighbour_index(x$a)
    if (!is.null(x$b)) x$index_b <- neighbour_index(x$b)
    x
  }
  if (length(groups) == 1L) {
    group <- groups[[1]]
    return(list(group = indexed(list(key = group$key, a = group_set(group$a),
                                     b = group_set(group$b)))))
  }
  parts <- query_chunks(length(groups), n_chunks = workers)
  list(unions = lapply(parts, function(part) indexed(group_union(groups[part]))))
}

# The index of set `a` or `b` of a group or union, as prepared or built now.
index_of_set <- function(x, set) {
  index <- x[[paste0("index_", set)]]
  if (is.null(index)) neighbour_index(x[[set]]) else index
}

# Estimates of checked query points for every prepared group, as one long
# table of every group's queries, one group after the other: over the
# workers of a future plan (a group's queries in chunks, or several groups
# a run of them per worker), or in this process.
estimate_groups <- function(points, prepared, settings, threads, chunk_size) {
  workers <- future_workers()
  if (!is.null(prepared$unions) && length(prepared$unions) > 1L) {
    return(estimate_over_workers(points, prepared$unions, settings, threads))
  }
  if (is.null(prepared$unions) && workers > 1L) {
    return(estimate_in_chunks(points, prepared$group, settings, threads, chunk_size, workers))
  }
  estimate_points(points, prepared, settings, if (is.null(threads)) gavrel_threads() else threads)
}

# A group's queries in chunks over the workers, each chunk's result bound
# in query order.
estimate_in_chunks <- function(queries, group, settings, threads, chunk_size, workers) {
  chunks <- query_chunks(length(queries$lon), chunk_size, 4L * workers)
  if (length(chunks) == 0L) return(estimate_group(queries, group, settings, 1L))
  pieces <- lapply(chunks, function(chunk) {
    list(lon = queries$lon[chunk], lat = queries$lat[chunk],
         grid = grid_rows(queries$grid, chunk), group = group)
  })
  bound_groups(on_workers(pieces, "queries", group_chunk, settings, threads))
}

# Runs of groups over the workers, each worker sent its own groups' union
# and every query; the groups' results in their order.
estimate_over_workers <- function(queries, unions, settings, threads) {
  pieces <- lapply(unions, function(union) {
    list(lon = queries$lon, lat = queries$lat, grid = queries$grid, union = union)
  })
  bound_groups(on_workers(pieces, "groups", union_chunk, settings, threads))
}

# The estimates of a chunk, from functions of the namespace, which a worker
# is sent by name, not with a caller's frame.
group_chunk <- function(piece, settings, threads) {
  estimate_group(piece, piece$group, settings, threads)
}

union_chunk <- function(piece, settings, threads) {
  estimate_union(piece, piece$union, settings, threads)
}

# The estimates of checked queries from prepared groups, in this process.
estimate_points <- function(queries, prepared, settings, threads) {
  if (is.null(prepared$unions)) return(estimate_group(queries, prepared$group, settings, threads))
  estimate_union(queries, prepared$unions[[1]], settings, threads)
}

# Long tables of estimates (or runs of groups' tables) bound one after the
# other, column by column.
bound_groups <- function(tables) {
  if (length(tables) == 1L) return(tables[[1]])
  plain_table(lapply(stats::setNames(nm = names(tables[[1]])), function(column) {
    unlist(lapply(tables, `[[`, column), use.names = FALSE)
  }))
}

# One group's estimates, made as soon as each query's neighbours are found,
# so that no neighbour lists are kept. Values with a row per group (of
# groups at the same stations) give every group's, one after the other.
estimate_group <- function(queries, group, settings, threads) {
  e <- searched_blend(queries, group, settings, threads)
  estimate_table(e$estimates[[1]], e$estimates[[2]], e$count_a, e$count_b)
}

searched_blend <- function(queries, group, settings, threads, nearest = FALSE) {
  primary_only <- is.null(group$b)
  values <- function(set) set[c("val1", "val2")]
  .Call(`_gavrel_blend_searched_cpp`, index_of_set(group, "a"),
        if (!primary_only) index_of_set(group, "b"), queries$lon, queries$lat, queries$grid,
        values(group$a), if (!primary_only) values(group$b),
        c(settings, primary_only = primary_only, nearest = nearest), threads)
}

# A group whose values are paired with their squares: a second value pair
# of each observation (a matrix row per pair), so that one search blends
# both.
with_squares <- function(group) {
  paired <- function(set) {
    set$val1 <- rbind(set$val1, set$val1^2)
    set$val2 <- rbind(set$val2, set$val2^2)
    set
  }
  group$a <- paired(group$a)
  if (!is.null(group$b)) group$b <- paired(group$b)
  group
}

# One group's estimates with what an error model reads at each query (see
# with_spread()), from one search of a group paired with_squares(): the
# first pair's blends are the estimates, bit for bit, and the second's the
# blends of the squares.
estimate_group_spread <- function(queries, group, settings, threads) {
  e <- searched_blend(queries, group, settings, threads, nearest = TRUE)
  n <- length(queries$lon)
  values <- seq_len(n)
  squares <- n + values
  with_spread(estimate_table(e$estimates[[1]][values], e$estimates[[2]][values], e$count_a,
                             e$count_b),
              list(e$estimates[[1]][squares], e$estimates[[2]][squares]), e$nearest_a,
              if (!is.null(group$b)) e$nearest_b)
}

# A table of the long estimate columns of one or more groups, one group
# after the other, with each query's counts, which every group shares.
estimate_table <- function(val1, val2, count_a, count_b) {
  if (length(val1) != length(count_a)) {
    count_a <- rep_len(count_a, length(val1))
    count_b <- rep_len(count_b, length(val1))
  }
  plain_table(list(val1 = val1, val2 = val2, n_a = count_a, n_b = count_b))
}

# Blended estimates from neighbours already found, their values read at
# their rows of the observations `a` and `b` (`near_b = NULL` for the
# primary set alone), each query using the neighbours that the compiled
# counts rule leaves it. The values may be matrices with a row per group
# of observations at those places, and `slopes` and `intercepts` may hold
# several blends: the result is a data frame per blend, each with every
# group's rows one group after the other.
blend_neighbours <- function(near_a, a, near_b, b, settings, threads,
                             slopes = settings$blend_slope,
                             intercepts = settings$blend_intercept) {
  primary_only <- is.null(near_b)
  if (primary_only) {
    near_b <- list(start = integer(0), count = integer(0), index = integer(0), dist = numeric(0))
    b <- list(val1 = numeric(0), val2 = numeric(0))
  }
  settings[c("blend_slope", "blend_intercept", "primary_only")] <-
    list(slopes, intercepts, primary_only)
  set <- function(near, values) {
    list(dist = near$dist, row = near$index, val1 = values$val1, val2 = values$val2,
         start = near$start, count = near$count)
  }
  e <- .Call(`_gavrel_project_row_batch_cpp`, set(near_a, a), set(near_b, b), settings, threads)
  lapply(seq_len(length(e$estimates) / 2), function(j) {
    estimate_table(e$estimates[[2 * j - 1]], e$estimates[[2 * j]], e$count_a, e$count_b)
  })
}

# The estimate table of `n` queries none of which is estimated: NA values,
# counts of 0.
no_estimates <- function(n) {
  plain_table(list(val1 = rep(NA_real_, n), val2 = rep(NA_real_, n), n_a = integer(n),
                   n_b = integer(n)))
}

# A data frame of columns of one length, without data.frame()'s checks, which
# cost more than the estimates of a group.
plain_table <- function(columns) {
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
}

