# Values handled apart: with na_rm, when the two values' gaps differ, each
# value is estimated from the rows that have it, as the call on those rows
# with that value alone would estimate it, and its counts are its own.

# Whether the two values are missing in different rows of either set, so
# that with na_rm each value is estimated from its own rows.
values_apart <- function(a, b) {
  # the gaps are compared row by row only where both values have some
  gaps_differ <- function(set) {
    some <- c(anyNA(set$val1), anyNA(set$val2))
    some[1] != some[2] || (some[1] && !identical(is.na(set$val1), is.na(set$val2)))
  }
  gaps_differ(a) || (!is.null(b) && gaps_differ(b))
}

# The outputs of an estimate: the values, then the counts of neighbours,
# of each value apart when the two values' gaps differ.
output_names <- function(values, per_value) {
  if (!per_value) return(c(values, "n_a", "n_b"))
  c(values, paste0(c("n_a_", "n_b_"), values[1]), paste0(c("n_a_", "n_b_"), values[2]))
}

# A set's rows `rows` (by default those that have value `j`) with value `j`
# in both places of the pair, so that it gets the bits of the call on those
# rows with that value alone; the rows' groups go along where the set has
# them.
value_pair <- function(set, j, rows = set[[paste0("has", j)]]) {
  if (is.null(set)) return(NULL)
  v <- set[[paste0("val", j)]][rows]
  c(list(lon = set$lon[rows], lat = set$lat[rows], val1 = v, val2 = v),
    lapply(set[intersect(c("group", "group_index", "id"), names(set))], `[`, rows))
}

# The groups with each set narrowed to the rows that have value `j`; groups
# that are rows of one whole set keep sharing one whole.
value_groups <- function(groups, j) {
  narrowed <- function(set) {
    if (is.null(set) || is.null(set[[1]]$whole)) return(lapply(set, value_pair, j))
    all_rows <- set[[1]]$whole
    v <- all_rows[[paste0("val", j)]]
    whole <- list(lon = all_rows$lon, lat = all_rows$lat, val1 = v, val2 = v)
    has <- all_rows[[paste0("has", j)]]
    lapply(set, function(view) list(whole = whole, rows = view$rows[has[view$rows]]))
  }
  a <- narrowed(lapply(groups, `[[`, "a"))
  b <- if (!is.null(groups[[1]]$b)) narrowed(lapply(groups, `[[`, "b"))
  lapply(seq_along(groups), function(i) list(key = groups[[i]]$key, a = a[[i]], b = b[[i]]))
}

# One table of the estimates of each value apart (x of the first, y of the
# second) or, given one table, that table. Each value's own columns of x
# and y (ending in "_1") become the first's and the second's.
merged_values <- function(estimates) {
  if (length(estimates) == 1L) return(estimates[[1]])
  x <- estimates[[1]]
  y <- estimates[[2]]
  merged <- list(val1 = x$val1, val2 = y$val1, n_a_1 = x$n_a, n_b_1 = x$n_b, n_a_2 = y$n_a,
                 n_b_2 = y$n_b)
  # what an error model reads of each value (spread_1, dist_a_1, ...)
  for (column in grep("_1$", names(x), value = TRUE)) {
    merged[[column]] <- x[[column]]
    merged[[sub("_1$", "_2", column)]] <- y[[column]]
  }
  plain_table(merged)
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
