# Neighbours within groups, every group at once, for cross-validation,
# tuning and the buddy check of a screening: the groups' rows stacked one
# group after another, matched into one union of stations per set
# (station_union()), and searched once per station for every group there.

# Each stacked row's neighbours in its own group (`group_index`, rising
# over the rows; `n_groups` of them): among the `usable` rows of `a`
# outside its fold in that group (`a$fold`, ids of any kind; without it,
# its own row alone is left out), at most k_a within max_dist_a, and among
# the rows of `b` unless it is NULL. Each list is the one a search of its
# group's rows outside the fold gives; indices are stacked rows. Groups
# that share few stations are searched apart, as group_union() does, each
# a call on it alone.
grouped_neighbours <- function(a, usable, b, n_groups, k_a, max_dist_a, k_b, max_dist_b, radius,
                               threads) {
  search <- function(k, max_dist) list(k = k, max_dist = max_dist, radius = radius)
  union_a <- rows_union(a, n_groups)
  union_b <- if (!is.null(b)) rows_union(b, n_groups)
  if (n_groups > kFewGroups &&
      (!shared_enough(union_a) || (!is.null(b) && !shared_enough(union_b)))) {
    return(neighbours_apart(a, usable, b, n_groups, k_a, max_dist_a, k_b, max_dist_b, radius,
                            threads))
  }
  station <- rep.int(seq_along(union_a$lon), diff(union_a$start))
  used <- usable[union_a$row]
  fold <- fold_cells(a$fold, a$group_index)[union_a$row]
  pool <- list(start = c(0L, cumsum(tabulate(station[used], length(union_a$lon)))),
               group = union_a$group[used], row = union_a$row[used], fold = fold[used])
  queries <- list(start = union_a$start, group = union_a$group, fold = fold)
  near <- function(union, members, k, max_dist) {
    found <- .Call(`_gavrel_group_neighbours_cpp`, neighbour_index(union), n_groups, members,
                   union_a$lon, union_a$lat, queries, search(k, max_dist), threads)
    by_row(found, union_a$row)
  }
  near_a <- near(union_a, pool, k_a, max_dist_a)
  # no secondary row is left out
  queries$fold <- integer(length(fold))
  near_b <- if (!is.null(b)) {
    near(union_b, c(union_b[c("start", "group", "row")], list(fold = integer(length(union_b$row)))),
         k_b, max_dist_b)
  }
  list(a = near_a, b = near_b)
}

# Each stacked row's fold as a number from 1 that names one group's rows of
# one fold; without folds, each row is a fold of its own (leave-one-out).
fold_cells <- function(folds, group) {
  if (is.null(folds)) return(seq_along(group))
  fold <- match(folds, unique(folds))
  # one number per group and fold (exact in doubles), then numbered from 1
  pair <- (group - 1) * max(fold) + fold
  match(pair, unique(pair))
}

# One set's stacked rows as the union of their groups' stations.
rows_union <- function(set, n_groups) {
  .Call(`_gavrel_station_union_cpp`, as.double(set$lon), as.double(set$lat),
        as.double(set$val1), as.double(set$val2), seq_along(set$lon),
        tabulate(set$group_index, n_groups))
}

# The lists of a grouped search, one per query entry, as packed neighbours
# of the stacked rows: entry e is the query of row `row[e]`.
by_row <- function(found, row) {
  start <- cumsum(found$count) - found$count
  entry <- integer(length(row))
  entry[row] <- seq_along(row)
  list(start = start[entry], count = found$count[entry], index = found$row, dist = found$dist)
}

# grouped_neighbours() of each group alone, the lists bound in the stacked
# rows.
neighbours_apart <- function(a, usable, b, n_groups, k_a, max_dist_a, k_b, max_dist_b, radius,
                             threads) {
  rows_a <- split(seq_along(a$lon), factor(a$group_index, seq_len(n_groups)))
  rows_b <- if (!is.null(b)) split(seq_along(b$lon), factor(b$group_index, seq_len(n_groups)))
  alone <- function(set, rows) {
    part <- subset_rows(set[intersect(c("lon", "lat", "val1", "val2", "fold"), names(set))], rows)
    part$group_index <- rep(1L, length(rows))
    part
  }
  lists <- lapply(seq_len(n_groups), function(g) {
    grouped_neighbours(alone(a, rows_a[[g]]), usable[rows_a[[g]]],
                       if (!is.null(b)) alone(b, rows_b[[g]]), 1L, k_a, max_dist_a, k_b,
                       max_dist_b, radius, threads)
  })
  bound <- function(set, rows) {
    parts <- lapply(lists, `[[`, set)
    before <- cumsum(vapply(parts, function(p) length(p$dist), numeric(1)))
    before <- c(0, before[-length(before)])
    list(start = as.integer(unlist(Map(function(p, o) p$start + o, parts, before))),
         count = unlist(lapply(parts, `[[`, "count")),
         index = unlist(Map(function(p, r) r[p$index], parts, rows)),
         dist = unlist(lapply(parts, `[[`, "dist")))
  }
  list(a = bound("a", rows_a), b = if (!is.null(b)) bound("b", rows_b))
}
