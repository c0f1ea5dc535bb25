# The two estimates a screening compares each secondary reading with: the
# primary network's at its place, and its secondary neighbours' (the buddy
# check), each from its own group's readings alone, through runs of groups
# searched at once.

# The primary-only estimate of each value (val1, val2) at the place of every
# secondary reading, from the primary readings of its group: the estimates
# of blend_at(secondary = NULL) made through its pipeline. A run of groups
# is searched once at its readings' distinct places, over the union of its
# groups' stations, where its groups share places (fixed stations);
# otherwise (sensors that move) each group at its own readings' places.
primary_at_secondary <- function(a, b, place, pair, by, na_rm, settings, threads,
                                 wanted = 1:2, without_primary = screening_without_primary) {
  n <- length(b$lon)
  group <- rep(1L, n)
  # every group of the primary table, also those whose readings are all missing
  keys <- if (!is.null(by)) group_keys(a$group)
  # a secondary group without primary readings has no primary comparison
  if (!is.null(by)) {
    group <- secondary_groups(keys, b$group, by, screening = TRUE, without_primary)
  }
  per_value <- FALSE
  if (na_rm) {
    a <- with_readings(a, "primary", pair)
    per_value <- values_apart(a, NULL)
    if (!per_value) a <- with_all_readings(a)
  }
  if (!length(a$lon)) abort_argument("`primary` has no observations to estimate from.")
  groups <- observation_groups(a, NULL, by, keys)
  sets <- if (per_value) lapply(1:2, function(j) value_groups(groups, j)) else list(groups)
  expected <- lapply(1:2, function(j) if (j %in% wanted) rep(NA_real_, n))
  rows_of_group <- rows_by_group(group, length(groups))
  # `rows`: the rows of the run's groups, one group after the other
  estimate_at <- function(rows, run) {
    here <- place[rows]
    firsts <- which(!duplicated(here))
    local <- here[firsts]
    queries <- with_shared_grid(list(lon = b$lon[rows[firsts]], lat = b$lat[rows[firsts]]))
    # each row's entry in one long table of the run's groups one after the other
    at <- (rep.int(seq_along(run), lengths(rows_of_group[run])) - 1L) * length(local) +
      match(here, local)
    rm(here)
    for (s in seq_along(sets)) {
      tables <- estimate_groups(queries, prepared_groups(sets[[s]][run]), settings, threads, NULL)
      for (j in intersect(if (per_value) s else 1:2, wanted)) {
        expected[[j]][rows] <<- tables[[if (per_value) "val1" else paste0("val", j)]][at]
      }
    }
  }
  for (run in group_runs(lengths(rows_of_group))) {
    rows <- unlist(rows_of_group[run], use.names = FALSE)
    if (!length(rows)) next
    shared <- length(run) * length(unique(place[rows])) <= kPlacesPerReading * length(rows)
    if (shared) estimate_at(rows, run) else for (g in run) {
      if (length(rows_of_group[[g]])) estimate_at(rows_of_group[[g]], g)
    }
  }
  expected
}

# A union search estimates every group of a run at every place of the run:
# it pays while that is at most a few times the readings.
kPlacesPerReading <- 2
# Readings per run of groups, which bounds the estimates held at once.
kReadingsPerRun <- 2^20

# Consecutive runs of groups holding about `readings` readings each.
group_runs <- function(sizes, readings = kReadingsPerRun) {
  run <- cumsum(sizes) %/% readings
  unname(split(seq_along(sizes), run))
}

# The leave-one-out estimate of every secondary reading (val1, val2) from
# the other readings of its group alone, with the bits of cv_blend() of
# the secondary table as the primary one (each value from the rows that
# have it, with na_rm): runs of groups, each searched at once over the
# union of its groups' stations (grouped_neighbours()).
buddy_estimates <- function(b, readings, na_rm, settings, threads, wanted = 1:2) {
  buddy <- settings
  buddy[c("k_a", "max_dist_a", "power_a")] <- settings[c("k_b", "max_dist_b", "power_b")]
  usable <- function(j) if (na_rm) !is.na(b[[paste0("val", j)]]) else rep(TRUE, length(b$lon))
  if (identical(usable(1), usable(2))) {
    return(buddies_of(b, readings, usable(1), b$val1, b$val2, buddy, threads, wanted))
  }
  lapply(1:2, function(j) {
    v <- b[[paste0("val", j)]]
    if (j %in% wanted) buddies_of(b, readings, usable(j), v, v, buddy, threads, 1L)[[1]]
  })
}

# Readings per run of the buddy check, whose lists are some k_b deep each.
kBuddiesPerRun <- 2^17

# The buddy estimates of every group's `readings` (its rows, a group each),
# of the values `wanted` (val1, val2) alone.
buddies_of <- function(b, readings, usable, val1, val2, settings, threads, wanted) {
  n <- length(b$lon)
  estimates <- lapply(1:2, function(j) if (j %in% wanted) rep(NA_real_, n))
  for (run in group_runs(lengths(readings), kBuddiesPerRun)) {
    rows <- unlist(readings[run], use.names = FALSE)
    if (!length(rows)) next
    set <- list(lon = b$lon[rows], lat = b$lat[rows], val1 = val1[rows], val2 = val2[rows],
                group_index = rep.int(seq_along(run), lengths(readings[run])))
    near <- grouped_neighbours(set, usable[rows], NULL, length(run), settings$k_a,
                               settings$max_dist_a, 0, 0, settings$radius, threads)$a
    e <- blend_neighbours(near, set, NULL, NULL, settings, threads)[[1]]
    for (j in wanted) estimates[[j]][rows] <- e[[paste0("val", j)]]
  }
  estimates
}
