# Cross-validation by `by` groups: the groups stacked and searched at once
# (leave-one-out, or each row's fold left out within its group), their
# estimates bound in the rows of the whole primary table.

# The groups of a cross-validation as `parts` runs of them, stacked
# (stacked_groups()) and searched at once, with leave-one-out or folds;
# without `by`, the setup itself, one run of every row.
cv_groups <- function(setup, parts = 1L) {
  if (is.null(setup$by)) return(list(c(setup, list(rows = seq_along(setup$a$lon)))))
  stacked_groups(setup, parts)
}

# Each primary row's group of a cross-validation's setup (1 for all
# without `by`) and the number of groups.
setup_groups <- function(setup) {
  a <- setup$a
  if (is.null(setup$by)) return(list(n = 1L, of_row = rep.int(1L, length(a$lon))))
  list(n = length(setup$keys), of_row = group_positions(a$group, setup$keys))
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
# groups, each with its usable rows and folds and the secondary rows of its
# groups stacked likewise; each set's `group_index` numbers the run's
# groups.
stacked_groups <- function(setup, parts = 1L) {
  a <- setup$a
  b <- setup$b
  keys <- setup$keys
  group_a <- group_positions(a$group, keys)
  sizes <- tabulate(group_a, length(keys))
  kept <- which(sizes > 1L)
  lapply(query_chunks(length(kept), n_chunks = parts), function(part) {
    # run[g + 1] is group g's place in this run, 0 for a group outside it
    # and for secondary rows of no primary group (g = 0): indexing by 0
    # itself would drop those rows and shift the rest onto other groups
    run <- integer(length(keys) + 1L)
    run[kept[part] + 1L] <- seq_along(part)
    stacked <- function(set, group) {
      in_run <- run[group + 1L]
      rows <- order(in_run, method = "radix")
      rows <- rows[in_run[rows] > 0L]
      list(set = c(subset_rows(set, rows), list(group_index = in_run[rows])), rows = rows)
    }
    s_a <- stacked(a, group_a)
    s_b <- if (!is.null(b)) stacked(b[names(b) != "group_index"],
                                    ifelse(is.na(b$group_index), 0L, b$group_index))
    utils::modifyList(setup, list(a = s_a$set, b = s_b$set, usable = setup$usable[s_a$rows],
                                  folds = setup$folds[s_a$rows], rows = s_a$rows,
                                  n_groups = length(part)),
                      keep.null = TRUE)
  })
}

# The tables of `groups` (NULL for a group not estimated) in the `n` rows of
# the whole table, whose rows no group estimates are NA with counts of 0.
# The columns are those of an estimate, of each value apart when
# `per_value`.
bind_groups <- function(groups, tables, n, per_value = FALSE) {
  none <- no_estimates(n)
  columns <- unclass(if (per_value) merged_values(list(none, none)) else none)
  # any further columns of the tables (what an error model reads)
  first <- Find(Negate(is.null), tables)
  for (column in setdiff(names(first), names(columns))) columns[[column]] <- rep(NA_real_, n)
  for (g in seq_along(groups)) {
    if (is.null(tables[[g]])) next
    for (column in names(columns)) columns[[column]][groups[[g]]$rows] <- tables[[g]][[column]]
  }
  plain_table(columns)
}

