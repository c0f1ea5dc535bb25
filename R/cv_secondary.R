# Errors at the secondary sites of a cross-validation, against reference
# readings there (a reference instrument beside a crowd sensor, say): each
# secondary row is estimated at its place from the primary rows of its
# group and the group's other secondary rows, as blend_at() there on the
# secondary table less that row estimates it.

# The reference readings of each value at the secondary rows, checked.
check_reference <- function(reference, values, secondary, model) {
  if (is.null(reference)) return(NULL)
  if (is.null(secondary)) {
    abort_argument("`reference` names columns of `secondary`: give a secondary set.")
  }
  if (!is.character(reference) || length(reference) != length(values) || anyNA(reference)) {
    abort_argument(sprintf("`reference` must name %s of `secondary`, one per value of `values`.",
                           if (length(values) == 1L) "one column" else "two columns"))
  }
  if (!is.null(names(reference))) {
    if (!setequal(names(reference), values) || anyDuplicated(names(reference))) {
      abort_argument(sprintf("`reference` named by values must name each of `values` (%s) once.",
                             paste0("\"", values, "\"", collapse = ", ")))
    }
    reference <- reference[values]
  }
  if (!is.null(model)) {
    abort_argument(paste("`reference` cannot be scored with a `trend` yet: cross-validate the",
                         "secondary sites without one."))
  }
  table <- if (is_sf(secondary)) sf::st_drop_geometry(secondary) else secondary
  lapply(reference, function(column) as.double(column_of(table, column, "secondary")))
}

# The secondary rows as the sites of a cross-validation's setup: each
# row's readings and its group among the primary set's (NA for none).
secondary_sites <- function(setup, secondary, coords, values) {
  b <- observations(secondary, coords, rep_len(values, 2L), "secondary", setup$by, FALSE)
  b$group_index <- rep.int(1L, length(b$lon))
  if (!is.null(setup$by)) {
    # which groups only one set has was told by the cross-validation
    b$group_index <- suppressMessages(secondary_groups(setup$keys, b$group, setup$by))
  }
  b
}

# The estimates at every site `b` (NA for a row of no primary group) with
# their counts, a table in the rows of the secondary table, from the
# primary rows of the setup that each value uses.
secondary_site_estimates <- function(setup, b, settings, na_rm) {
  a <- setup$a
  groups <- setup_groups(setup)
  has <- function(set, j) {
    if (na_rm) !is.na(set[[paste0("val", j)]]) else rep(TRUE, length(set$lon))
  }
  apart <- setup$per_value
  runs <- if (apart) list(1L, 2L) else list(1:2)
  tables <- lapply(runs, function(j) {
    used_a <- which(setup$usable & Reduce(`&`, lapply(j, has, set = a)))
    queries <- which(!is.na(b$group_index))
    value_of <- function(set, k) set[[paste0("val", j[min(k, length(j))])]]
    stacked <- function(set, rows, group) {
      rows <- rows[order(group[rows], method = "radix")]
      list(rows = rows, set = list(lon = set$lon[rows], lat = set$lat[rows],
                                   val1 = value_of(set, 1)[rows], val2 = value_of(set, 2)[rows],
                                   group_index = group[rows]))
    }
    s_a <- stacked(a, used_a, groups$of_row)
    s_b <- stacked(b, queries, b$group_index)
    usable_b <- Reduce(`&`, lapply(j, has, set = b))[s_b$rows]
    estimates <- unclass(no_estimates(length(b$lon)))
    if (!length(s_a$rows) || !length(s_b$rows)) return(plain_table(estimates))
    near <- grouped_neighbours(s_b$set, usable_b, s_a$set, groups$n, settings$k_b,
                               settings$max_dist_b, settings$k_a, settings$max_dist_a,
                               settings$radius, setup$threads)
    e <- blend_neighbours(near$b, s_a$set, near$a, s_b$set, settings, setup$threads)[[1]]
    for (column in names(estimates)) estimates[[column]][s_b$rows] <- e[[column]]
    plain_table(estimates)
  })
  list(estimates = merged_values(tables), readings = list(b$val1, b$val2), apart = apart,
       primary_rows = length(a$lon))
}

# The table of the secondary sites: the secondary table's columns, then the
# estimates and counts, and for each value its reading there
# (`<value>_reading`), its reference reading (`<value>_reference`) and the
# residual (reference less estimate).
secondary_site_table <- function(sites, reference, secondary, values) {
  result <- unclass(sites$estimates)
  if (length(values) == 1L) result <- result[-2L]
  names(result) <- output_names(values, sites$apart)
  for (j in seq_along(values)) {
    result[[paste0(values[j], "_reading")]] <- sites$readings[[j]]
    result[[paste0(values[j], "_reference")]] <- reference[[j]]
    result[[paste0(values[j], "_residual")]] <- reference[[j]] - sites$estimates[[j]]
  }
  table <- after_primary_columns(plain_table(result), secondary, values, "secondary")
  if (is_sf(secondary)) {
    table <- sf::st_sf(table, geometry = sf::st_geometry(secondary))
    attr(table, "row.names") <- attr(secondary, "row.names")
  }
  table <- like_input(table, secondary)
  # the cross-validation it belongs to, whole: a part of its rows is not
  # scored beside all of the sites
  attr(table, "primary_rows") <- sites$primary_rows
  data_table_record(table)
}
