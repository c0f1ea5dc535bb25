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
  parts <- search_parts(union_a, union_b, n_groups)
  if (!is.null(parts)) {
    return(neighbours_in_parts(a, usable, b, n_groups, parts, k_a, max_dist_a, k_b, max_dist_b,
                               radius, threads))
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

# grouped_neighbours() of each part of the groups (a vector of their
# numbers) alone, the lists bound in the stacked rows: each part's slices
# stay where it put them, and each row's start says where.
neighbours_in_parts <- function(a, usable, b, n_groups, parts, k_a, max_dist_a, k_b, max_dist_b,
                                radius, threads) {
  # each group's stacked rows, found once: a part's are its groups' in turn
  groups_a <- rows_by_group(a$group_index, n_groups)
  groups_b <- if (!is.null(b)) rows_by_group(b$group_index, n_groups)
  # a part without primary rows has no query
  parts <- parts[vapply(parts, function(part) sum(lengths(groups_a[part])) > 0L, logical(1))]
  alone <- function(set, rows, part) {
    kept <- subset_rows(set[intersect(c("lon", "lat", "val1", "val2", "fold"), names(set))], rows)
    kept$group_index <- match(set$group_index[rows], part)
    kept
  }
  lists <- lapply(parts, function(part) {
    rows_a <- unlist(groups_a[part], use.names = FALSE)
    rows_b <- if (!is.null(b)) unlist(groups_b[part], use.names = FALSE)
    near <- grouped_neighbours(alone(a, rows_a, part), usable[rows_a],
                               if (!is.null(b)) alone(b, rows_b, part), length(part), k_a,
                               max_dist_a, k_b, max_dist_b, radius, threads)
    list(near = near, a = rows_a, b = rows_b)
  })
  bound <- function(set) {
    n <- length(a$lon)
    start <- integer(n)
    count <- integer(n)
    offset <- 0L
    for (l in lists) {
      near <- l$near[[set]]
      start[l$a] <- near$start + offset
      count[l$a] <- near$count
      offset <- offset + length(near$dist)
    }
    list(start = start, count = count,
         index = as.integer(unlist(lapply(lists, function(l) l[[set]][l$near[[set]]$index]))),
         dist = as.double(unlist(lapply(lists, function(l) l$near[[set]]$dist))))
  }
  list(a = bound("a"), b = if (!is.null(b)) bound("b"))
}

# The rows of each group 1..n (NA in none), split over a factor made at
# once: factor() would first turn every row's group into text, which cost
# more than the rest of a screening's bookkeeping.
rows_by_group <- function(group, n) {
  split(seq_along(group), structure(group, levels = as.character(seq_len(n)), class = "factor"))
}
