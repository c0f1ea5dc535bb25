# `by` groups: each set's rows of every group (hours, say), the groups of
# the secondary set matched to the primary's by value, and the messages
# about groups that only one set has or that have no primary readings.

group_column <- function(table, by, name) {
  if (!by %in% names(table)) no_column(name, by, names(table))
  group <- table[[by]]
  if (anyNA(group)) {
    abort_argument(sprintf("`%s$%s` has a missing value at row %d.", name, by,
                           which(is.na(group))[1]))
  }
  # times as strptime() gives them (`table$time <- strptime(...)`) are the
  # same instants as times, in their zone
  if (inherits(group, "POSIXlt")) as.POSIXct(group) else group
}

# The groups `keys` of the primary set (by default those of its rows), in
# sorted order (factor levels for a factor), each with its primary and
# secondary observations; a group without rows keeps its place. The secondary
# set's groups are matched to them by value (see group_values()); groups that
# only one set has are told in one message. A group's observations are its
# rows of the whole set (`whole`, shared by every group, and `rows`), not a
# copy: the union of the groups' stations reads them there, and only a group
# estimated on its own takes its rows out (group_set()).
observation_groups <- function(a, b, by, keys = group_keys(a$group)) {
  if (is.null(by)) return(list(list(a = a, b = b)))
  # each set's rows of every group, in table order, from one compiled pass
  rows_of <- function(group_of_row) .Call(`_gavrel_group_rows_cpp`, group_of_row, keys)
  view <- function(set, rows) {
    whole <- set[names(set) != "group"]
    lapply(rows, function(r) list(whole = whole, rows = r))
  }
  a_of <- view(a, rows_of(group_positions(a$group, keys)))
  b_of <- if (!is.null(b)) view(b, rows_of(secondary_groups(keys, b$group, by)))
  lapply(seq_along(keys), function(i) list(key = keys[i], a = a_of[[i]], b = b_of[[i]]))
}

# A group's observations of one set as a set of their own, or NULL.
group_set <- function(set) {
  if (is.null(set$whole)) return(set)
  subset_rows(set$whole, set$rows)
}

# How many observations a group's set has (of value `j`, given `j`).
group_rows <- function(set, j = NULL) {
  if (is.null(set$whole)) {
    return(if (is.null(j)) length(set$lon) else sum(set[[paste0("has", j)]]))
  }
  if (is.null(j)) length(set$rows) else sum(set$whole[[paste0("has", j)]][set$rows])
}

# The primary set's groups, sorted (a factor's in the order of its levels).
# Text is ordered by its bytes, as in the C locale, so that the groups, their
# folds and their layers come out alike in every locale.
group_keys <- function(group) sort(unique(group), method = "radix")

# The group of each secondary row among the primary set's `keys` (NA for
# none), matched by value; one message names the groups only one set has.
# A screening judges every secondary reading, also one of no primary
# group (its buddies decide alone): it tells only those.
secondary_groups <- function(keys, group_b, by, screening = FALSE,
                             without_primary = screening_without_primary) {
  values <- group_values(keys, group_b, by)
  group <- group_positions(values$b, values$a)
  if (screening) {
    if (length(group) && all(is.na(group))) {
      secondary_unmatched_warning(keys, group_b, by, without_primary[["none"]])
    } else if (anyNA(group)) {
      unmatched_groups_message(keys[0], unique(group_b[is.na(group)]), by,
                               without_primary[["some"]])
    }
    return(group)
  }
  sizes <- tabulate(group, length(keys))
  unmatched <- if (anyNA(group)) unique(group_b[is.na(group)]) else group_b[0]
  unmatched_groups_message(keys[sizes == 0L], unmatched, by)
  if (length(group) && sum(sizes) == 0L) secondary_unmatched_warning(keys, group_b, by)
  group
}

# What a screening and a calibration tell of secondary groups without
# primary readings: when none has any, and of those that have none.
screening_without_primary <- c(
  none = "no reading is compared with the primary network, and the buddy check decides alone",
  some = "{?is/are} screened by the buddy check alone")
calibration_without_primary <- c(
  none = "no reading has a primary estimate, and none is calibrated",
  some = "{?has/have} no primary estimate: {?its/their} readings do not fit the stations' models")

# The position of each group value among the sorted `keys` (NA for none),
# as match() finds it. Values that match() compares as numbers (plain
# numbers, times, dates stored as doubles) are found by a compiled search
# of the sorted keys, which tries each row's group first where the last
# row's was: rows come in runs of one group.
group_positions <- function(x, keys) {
  numbers <- function(v) is.double(v) && (!is.object(v) || inherits(v, c("POSIXct", "Date")))
  if (numbers(x) && numbers(keys)) return(.Call(`_gavrel_group_positions_cpp`, x, keys))
  match(x, keys)
}

# The two sets' group columns in one class that compares them by value:
# text (character or factor) as character, plain numbers as doubles, and
# other classes (times, dates) only with their own class. Anything else
# would match no group, and every estimate would silently lose its
# secondary set.
group_values <- function(a, b, by) {
  kind <- function(x) {
    if (is.character(x) || is.factor(x)) "text"
    else if (is.numeric(x) && !is.object(x)) "number"
    else class(x)[1]
  }
  if (kind(a) != kind(b)) {
    either <- function(class) inherits(a, class) || inherits(b, class)
    hint <- if (either("POSIXt")) " (convert one, e.g. with as.POSIXct() for times read from a file)"
      else if (either("Date")) " (convert one, e.g. with as.Date() for dates read from a file)"
      else ""
    abort_argument(sprintf("`primary$%s` is %s but `secondary$%s` is %s: give both the same class%s.",
                           by, class(a)[1], by, class(b)[1], hint))
  }
  switch(kind(a),
         text = list(a = as.character(a), b = as.character(b)),
         number = list(a = as.double(a), b = as.double(b)),
         list(a = a, b = b))
}

# One warning naming the groups that have no primary readings left, of
# both values or, where each value has rows of its own, of one: they keep
# their place in the result, NA with counts of 0.
groups_without_primary_warning <- function(groups, by, values, per_value) {
  has <- lapply(if (per_value) 1:2 else 1L, function(j) {
    vapply(groups, function(g) group_rows(g$a, if (per_value) j) > 0L, logical(1))
  })
  # the groups' keys are bound only for a message
  if (all(unlist(has))) return(invisible())
  keys <- do.call(c, lapply(groups, `[[`, "key"))
  empty <- lapply(has[c(1L, length(has))], function(h) keys[!h])
  if (length(values) == 1L || identical(empty[[1]], empty[[2]])) {
    empty <- empty[1]
    values <- NULL
  }
  lines <- unlist(Map(function(groups, value) {
    n <- length(groups)
    if (!n) return(NULL)
    cli::format_inline("{n} group{?s} of `{by}` {cli::qty(n)}ha{?s/ve} no primary readings",
                       if (!is.null(value)) " of `{value}`", ": NA in the result, with counts ",
                       "of 0: {group_labels(groups)}.")
  }, empty, if (is.null(values)) list(NULL) else as.list(values)))
  if (!length(lines)) return(invisible())
  cli::cli_warn(c(lines[1], stats::setNames(lines[-1], rep("!", length(lines) - 1L))),
                class = "gavrel_groups_without_primary")
}

# Groups as a message shows them, at most five: times with their zone, and
# numbers that print alike told apart by all their digits (`digits`).
group_labels <- function(x, digits = NULL) {
  shown <- if (inherits(x, "POSIXct")) format(x, usetz = TRUE) else format(x, digits = digits)
  cli::cli_vec(shown, list("vec-trunc" = 5))
}

# One message naming the groups that only one set has: primary groups
# estimated without a secondary set, secondary groups left unused (or, in
# screening, what `secondary_fate` says of them).
unmatched_groups_message <- function(primary_only, secondary_only, by,
                                     secondary_fate = "{?is/are} not used") {
  if (!length(primary_only) && !length(secondary_only)) return(invisible())
  digits <- group_digits(primary_only, secondary_only)
  groups <- function(x) group_labels(x, digits)
  n_primary <- length(primary_only)
  n_secondary <- length(secondary_only)
  lines <- c(
    i = if (n_primary) {
      cli::format_inline("{n_primary} group{?s} of `{by}` in `primary` {cli::qty(n_primary)}",
                         "ha{?s/ve} no secondary rows and {?is/are} estimated from the primary ",
                         "set alone: {groups(primary_only)}.")
    },
    i = if (n_secondary) {
      cli::format_inline("{n_secondary} group{?s} of `{by}` in `secondary` {cli::qty(n_secondary)}",
                         "ha{?s/ve} no primary rows and ", secondary_fate, ": ",
                         "{groups(secondary_only)}.")
    })
  cli::cli_inform(lines, class = "gavrel_unmatched_groups")
}

# Numbers that print alike on both sides are told apart by all their digits.
group_digits <- function(a, b) if (is.double(a) && any(format(a) %in% format(b))) 17L

# No secondary group matches a primary one: the whole secondary network is
# lost (or, in a screening, the primary comparison: `lost` says which), most
# often to a table read in another time zone or format.
secondary_unmatched_warning <- function(primary, group_b, by,
                                        lost = "the secondary set is not used") {
  secondary <- group_keys(group_b)
  digits <- group_digits(primary, secondary)
  groups <- function(x) group_labels(x, digits)
  cli::cli_warn(
    c("No group of `{by}` in `secondary` matches one in `primary`: {lost}.",
      i = "`primary` has {groups(primary)}; `secondary` has {groups(secondary)}.",
      i = if (inherits(primary, "POSIXct")) {
        "Times match as instants: check that each table's times were read in their own time zone."
      }),
    class = "gavrel_secondary_unmatched")
}
