# The stations of many groups (hours, say) as one union per set, so that
# each query is searched once for all groups: a group takes its nearest
# stations off the union's ranked list, skipping those it lacks.

# Both sets' unions of a run of groups, and whether they use the primary
# set alone. Each group is searched where it costs least: a group with a
# small share of the union's stations (an outage hour, a new sensor) would
# deepen every query's list until it reached that group's few stations, so
# it is searched on its own, and the rest share their union (`mixed`).
# Groups that share few stations at all (sensors that move, or live
# briefly) would each take a small share of a deep union list: they are
# searched `apart`, each over its own stations, as a call on it alone.
group_union <- function(groups) {
  primary_only <- is.null(groups[[1]]$b)
  sets_a <- lapply(groups, `[[`, "a")
  sets_b <- if (!primary_only) lapply(groups, `[[`, "b")
  complete_a <- complete_values(sets_a)
  complete_b <- if (!primary_only && !is.null(complete_a)) complete_values(sets_b)
  if (!is.null(complete_a) && (primary_only || !is.null(complete_b))) {
    return(list(a = complete_a, b = complete_b, primary_only = primary_only, complete = TRUE))
  }
  a <- station_union(sets_a)
  b <- if (!primary_only) station_union(sets_b)
  parts <- search_parts(a, b, length(groups))
  if (is.null(parts)) return(list(a = a, b = b, primary_only = primary_only))
  if (length(parts) == length(groups)) return(groups_apart(groups))
  shared <- parts[[1]]
  alone <- unlist(parts[-1])
  list(mixed = list(group_union(groups[shared]), groups_apart(groups[alone])),
       groups = list(shared, alone), primary_only = primary_only)
}

# How a run of `n_groups` groups is searched, from each set's union of
# their stations (`b` NULL for the primary set alone): NULL for one search
# of the union, or else the parts searched apart, each a vector of group
# numbers: the groups of a small share of the union's stations each on its
# own beside the rest, or every group on its own where they share few
# stations at all.
search_parts <- function(a, b, n_groups) {
  sparse <- sparse_groups(a, n_groups)
  if (!is.null(b)) sparse <- sparse | sparse_groups(b, n_groups)
  if (any(sparse) && !all(sparse)) return(c(list(which(!sparse)), as.list(which(sparse))))
  if (n_groups > kFewGroups && (!shared_enough(a) || (!is.null(b) && !shared_enough(b)))) {
    return(as.list(seq_len(n_groups)))
  }
  NULL
}

# Groups each searched over its own stations.
groups_apart <- function(groups) {
  apart <- lapply(groups, function(g) list(key = g$key, a = group_set(g$a), b = group_set(g$b)))
  list(apart = apart, primary_only = is.null(groups[[1]]$b))
}

# A union pays where its stations are each shared by several groups: one
# search then serves them all, and its list need be only a few times
# deeper than a group's own. A few groups' list is shallow in any case.
kGroupsPerStation <- 4
kFewGroups <- 16
shared_enough <- function(union) length(union$row) >= kGroupsPerStation * length(union$lon)

# The groups of a union whose share of its stations is below
# 1 / kSparseBelowTypical of the typical group's: a union list deep enough
# for them would be that many times deeper than the others need.
kSparseBelowTypical <- 4
sparse_groups <- function(union, n_groups) {
  held <- tabulate(union$group + 1L, n_groups)
  held * kSparseBelowTypical < stats::median(held)
}

# One set's union over its groups' tables: the stations' coordinates, and
# which groups have each station: entries start[u] + 1 .. start[u + 1] are
# station u's, each a group (zero-based, rising), its one-based row among
# the groups' rows one after the other, and its values. A group's rows
# follow its own table, which orders its ties as a search of it alone does.
# Kept per station, the members grow with the readings, not with groups
# times stations; they are found in one compiled pass, by hashing. The sets
# are tables of their own, or rows of one whole table (observation_groups()),
# read there without a copy.
station_union <- function(sets) {
  stacked <- stacked_rows(sets)
  whole <- stacked$whole
  union <- .Call(`_gavrel_station_union_cpp`, as.double(whole$lon), as.double(whole$lat),
                 as.double(whole$val1), as.double(whole$val2), stacked$rows, stacked$sizes)
  c(union, list(groups = length(sets)))
}

# The groups' sets as the compiled passes take them: one whole table, the
# rows of every group there one group after the other, and each group's
# count of rows.
stacked_rows <- function(sets) {
  sizes <- vapply(sets, group_rows, integer(1))
  if (!is.null(sets[[1]]$whole)) {
    whole <- sets[[1]]$whole
    rows <- unlist(lapply(sets, `[[`, "rows"), use.names = FALSE)
  } else {
    whole <- lapply(stats::setNames(nm = c("lon", "lat", "val1", "val2")), function(name) {
      unlist(lapply(sets, `[[`, name), use.names = FALSE)
    })
    rows <- seq_len(sum(sizes))
  }
  list(whole = whole, rows = as.integer(rows), sizes = sizes)
}

# Groups that each have the stations of the first in its order, row for
# row at the bits of its coordinates (hours of a network that misses no
# reading, say), rank their stations as the union of them does, ties too:
# one search of those stations then serves them all as one set whose
# values have a pair per group, station by station, a station's side by
# side. NULL for other groups.
complete_values <- function(sets) {
  stacked <- stacked_rows(sets)
  whole <- stacked$whole
  .Call(`_gavrel_complete_union_cpp`, as.double(whole$lon), as.double(whole$lat),
        as.double(whole$val1), as.double(whole$val2), stacked$rows, stacked$sizes)
}

# The estimates of every group of a union at checked queries, one long
# table of every group's queries one group after the other, with the bits
# of one call on each group alone.
estimate_union <- function(queries, union, settings, threads) {
  if (!is.null(union$mixed)) return(estimate_mixed(queries, union, settings, threads))
  if (!is.null(union$apart)) return(estimate_apart(queries, union, settings, threads))
  if (isTRUE(union$complete)) return(estimate_group(queries, union, settings, threads))
  members <- function(set) set[c("start", "group", "row", "val1", "val2")]
  e <- .Call(`_gavrel_blend_groups_cpp`, index_of_set(union, "a"),
             if (!union$primary_only) index_of_set(union, "b"), queries$lon, queries$lat,
             queries$grid, union$a$groups, members(union$a),
             if (!union$primary_only) members(union$b),
             c(settings, primary_only = union$primary_only), threads)
  plain_table(list(val1 = e$estimates[[1]], val2 = e$estimates[[2]], n_a = e$count_a,
                   n_b = e$count_b))
}

# Groups that share few stations, each searched over its own stations in
# one pass over the queries, with the bits of a call on each alone.
estimate_apart <- function(queries, union, settings, threads) {
  groups <- union$apart
  primary_only <- union$primary_only
  indices <- function(set) lapply(groups, index_of_set, set)
  values <- function(set) lapply(groups, function(group) group[[set]][c("val1", "val2")])
  e <- .Call(`_gavrel_blend_apart_cpp`, indices("a"), if (!primary_only) indices("b"),
             queries$lon, queries$lat, queries$grid, values("a"),
             if (!primary_only) values("b"), c(settings, primary_only = primary_only), threads)
  plain_table(list(val1 = e$estimates[[1]], val2 = e$estimates[[2]], n_a = e$count_a,
                   n_b = e$count_b))
}

# The estimates of groups some of which share a union and the rest are
# searched apart: each part's long table holds its groups in their order,
# and each group's block of queries is put back in its place.
estimate_mixed <- function(queries, union, settings, threads) {
  parts <- lapply(union$mixed, function(part) estimate_union(queries, part, settings, threads))
  order <- unlist(union$groups)
  part_of <- integer(length(order))
  part_of[order] <- rep.int(seq_along(parts), lengths(union$groups))
  place <- integer(length(order))
  place[order] <- sequence(lengths(union$groups))
  plain_table(.Call(`_gavrel_blocks_in_order_cpp`, lapply(parts, unclass), part_of, place,
                    length(queries$lon)))
}
