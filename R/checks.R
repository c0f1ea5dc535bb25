# Argument checks shared by every exported function. Each error names the
# argument as the caller wrote it (and, for tables, the column and the first
# bad row), and has class "gavrel_argument_error".

abort_argument <- function(message) {
  stop(structure(class = c("gavrel_argument_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

type_of <- function(x) if (is.object(x)) class(x)[1] else typeof(x)

check_numeric <- function(x, name) {
  if (!is.numeric(x)) abort_argument(sprintf("`%s` must be numeric, not %s.", name, type_of(x)))
  invisible(x)
}

check_number <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x)) {
    abort_argument(sprintf("`%s` must be a single number.", name))
  }
  invisible(x)
}

# A setting such as a power or epsilon: an infinite one gives NaN weights,
# and a negative one weights far observations above near ones.
check_non_negative <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 0) {
    abort_argument(sprintf("`%s` must be a single finite non-negative number.", name))
  }
  invisible(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_argument(sprintf("`%s` must be TRUE or FALSE.", name))
  }
  invisible(x)
}

check_radius <- function(radius) {
  if (!is.numeric(radius) || length(radius) != 1L || !is.finite(radius) || radius <= 0) {
    abort_argument("`radius` must be a single positive finite number.")
  }
  invisible(radius)
}

# A count such as k: a single whole number of at least 1, returned as double.
check_count <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x < 1 || x != floor(x)) {
    abort_argument(sprintf("`%s` must be a single whole number of at least 1.", name))
  }
  as.double(x)
}

# A count of neighbours: a whole number, or Inf for every observation
# within the distance limit `limit` names.
check_neighbour_count <- function(x, name, limit) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 1 ||
      (is.finite(x) && x != floor(x))) {
    abort_argument(sprintf(
      "`%s` must be a single whole number of at least 1, or Inf for every observation within `%s`.",
      name, limit))
  }
  as.double(x)
}

check_max_dist <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0) {
    abort_argument(sprintf("`%s` must be a single non-negative number (Inf for no limit).", name))
  }
  as.double(x)
}

check_same_length <- function(x, y, x_name, y_name) {
  if (length(x) != length(y)) {
    abort_argument(sprintf("`%s` and `%s` must have the same length, not %d and %d.",
                           x_name, y_name, length(x), length(y)))
  }
}

# Point coordinates that a neighbour search can use: numeric, of equal
# lengths, finite, latitudes within [-90, 90]. Returned as doubles.
check_points <- function(lon, lat, lon_name, lat_name, hint = "") {
  check_numeric(lon, lon_name)
  check_numeric(lat, lat_name)
  check_same_length(lon, lat, lon_name, lat_name)
  if (!usual_points(lon, lat)) {
    for (side in list(list(lon, lon_name), list(lat, lat_name))) {
      bad <- which(!is.finite(side[[1]]))
      if (length(bad)) {
        abort_argument(sprintf("`%s` has a missing or non-finite value at row %d.", side[[2]],
                               bad[1]))
      }
    }
    beyond <- which(lat < -90 | lat > 90)
    if (length(beyond)) {
      abort_argument(sprintf("`%s` must lie within [-90, 90]; row %d is %s.%s", lat_name,
                             beyond[1], format(lat[beyond[1]]), hint))
    }
  }
  list(lon = as.double(lon), lat = as.double(lat))
}

# Whether every coordinate is finite and every latitude within [-90, 90], by
# passes that allocate nothing, as the usual case deserves: a finite sum of
# doubles has no missing or infinite term, and integers are finite unless
# NA. A sum that overflows only sends the points the long way.
usual_points <- function(lon, lat) {
  all_finite <- function(x) if (is.integer(x)) !anyNA(x) else is.finite(sum(x))
  all_finite(lon) && all_finite(lat) && (!length(lat) || (min(lat) >= -90 && max(lat) <= 90))
}

# A column that a table lacks, told with the columns it has, so that a typo
# or another table's naming shows at once. Long lists are cut after
# kColumnsListed names.
kColumnsListed <- 10L
no_column <- function(name, column, columns) {
  listed <- if (!length(columns)) {
    "it has none"
  } else if (length(columns) > kColumnsListed) {
    sprintf("its columns are: %s, ... and %d more", paste(columns[seq_len(kColumnsListed)],
                                                          collapse = ", "),
            length(columns) - kColumnsListed)
  } else {
    sprintf("its columns are: %s", paste(columns, collapse = ", "))
  }
  abort_argument(sprintf("`%s` has no column \"%s\"; %s.", name, column, listed))
}

# The attributes of a result that its summary() and plot() read. subset() and
# picking columns with `[` drop them, after which the methods gave nothing or
# failed obscurely; picking rows alone keeps them.
check_result_attributes <- function(x, name, needed, advice = NULL) {
  if (is.null(advice)) advice <- sprintf("pick rows alone, as in `%s[rows, ]`.", name)
  lost <- needed[vapply(needed, function(a) is.null(attr(x, a, exact = TRUE)), logical(1))]
  if (length(lost)) {
    abort_argument(sprintf(
      "`%s` has lost its attribute%s %s, which subset() and picking columns drop: %s",
      name, if (length(lost) > 1L) "s" else "", and_listed(paste0("\"", lost, "\"")), advice))
  }
}

# Items as a message lists them: "a", "a and b", "a, b and c".
and_listed <- function(items) {
  if (length(items) < 2L) return(items)
  paste(paste(items[-length(items)], collapse = ", "), "and", items[length(items)])
}

check_names <- function(x, name) {
  if (!is.character(x) || length(x) != 2L || anyNA(x)) {
    abort_argument(sprintf("`%s` must name two columns.", name))
  }
}

check_values <- function(values) {
  if (!is.character(values) || !length(values) %in% 1:2 || anyNA(values)) {
    abort_argument("`values` must name one or two columns.")
  }
  if (anyDuplicated(values)) {
    abort_argument(sprintf("`values` names \"%s\" twice: name it once to estimate it alone.",
                           values[1]))
  }
  # the results name their counts of neighbours so, beside the values
  counts <- c("n_a", "n_b", paste0(c("n_a_", "n_b_"), rep(values, each = 2L)))
  taken <- intersect(values, counts)
  if (length(taken)) {
    abort_argument(sprintf(paste("`values` names \"%s\", a name the result gives a count of",
                                 "neighbours: rename that column."), taken[1]))
  }
}

# `values` has no default: no name fits every table, so the error lists
# the columns that could serve.
no_values <- function(primary, coords, by) {
  table <- if (is_sf(primary)) sf::st_drop_geometry(primary) else primary
  numeric <- if (is.data.frame(table)) {
    setdiff(names(table)[vapply(table, is.numeric, logical(1))], c(coords, by))
  }
  abort_argument(sprintf("`values` is missing: name one or two value columns of `primary`%s.",
                         if (length(numeric)) {
                           paste0(" (its numeric columns: ", paste0("\"", numeric, "\"", collapse = ", "), ")")
                         } else ""))
}

# Arguments that other packages' users reach for, and the ones to use here.
# The functions that take them have every setting after `...`, where R
# matches names exactly, so that `k`, `power` and `max_dist` land in `...`
# instead of being refused as partial matches of two arguments each.
other_habits <- c(
  nmax = "`k_a` (and `k_b` for the secondary set)", k = "`k_a` (and `k_b` for the secondary set)",
  nmin = "`min_a` (and `min_b`)", idp = "`power_a` (and `power_b`)",
  power = "`power_a` (and `power_b`)", maxdist = "`max_dist_a` (and `max_dist_b`)",
  max_dist = "`max_dist_a` (and `max_dist_b`)", locations = "`at`", newdata = "`at`",
  formula = "`values`", nfold = "`folds`")

# ": use ..." for an argument name from other packages' habits, ": did you
# mean ...?" for a misspelling of one of `known`, or "".
habit_hint <- function(name, known = character()) {
  if (name %in% names(other_habits)) return(sprintf(": use %s", other_habits[[name]]))
  meant <- meant_names(name, setdiff(known, "..."))
  if (!length(meant)) return("")
  sprintf(": did you mean %s?", paste0("`", meant, "`", collapse = " or "))
}

# The names of `known` nearest to a misspelt `name`: one that differs only
# in case, or else those a few edits away (one for a short name, two for
# a longer one), at most two of them.
meant_names <- function(name, known) {
  if (!length(known)) return(character())
  same <- known[tolower(known) == tolower(name)]
  if (length(same)) return(same[1])
  edits <- drop(utils::adist(name, known, ignore.case = TRUE))
  near <- known[edits == min(edits) & edits <= if (nchar(name) < 5L) 1L else 2L]
  utils::head(near, 2L)
}

# Arguments in `...` of a function that takes none: a setting given by
# position, or a name this function does not have (`known` are those it has).
check_other_habits <- function(dots, known) {
  if (!length(dots)) return(invisible())
  name <- names(dots)[1]
  if (is.null(name) || !nzchar(name)) {
    abort_argument("Every argument must be named after the ones this function takes in order.")
  }
  abort_argument(ended(sprintf("`%s` is not an argument here%s", name, habit_hint(name, known))))
}

# A sentence with its full stop, unless it asks a question.
ended <- function(sentence) if (endsWith(sentence, "?")) sentence else paste0(sentence, ".")

# `by` names one column, which is neither a coordinate nor a value: those
# vary within a group.
check_by <- function(by, coords, values) {
  if (is.null(by)) return(invisible())
  if (!is.character(by) || length(by) != 1L || is.na(by)) {
    abort_argument("`by` must be the name of one column.")
  }
  if (by %in% c(coords, values)) {
    role <- if (by %in% coords) "coordinate" else "value"
    abort_argument(sprintf(
      "`by` names the %s column \"%s\": group by a column of its own, such as a time.", role, by))
  }
}

# One number is a count of random folds; anything else, an id per row.
is_fold_count <- function(folds) is.numeric(folds) && length(folds) == 1L

# `folds` of a cross-validation of `n` primary rows: NULL, a count of
# random folds, or an id per row.
check_folds <- function(folds, n) {
  if (is.null(folds)) return(invisible())
  if (is_fold_count(folds)) {
    if (is.na(folds) || folds < 2 || folds > n || folds != floor(folds)) {
      abort_argument(sprintf(paste("`folds`, as a number of random folds, must be a whole",
                                   "number from 2 to %d (the primary rows)."), n))
    }
    return(invisible())
  }
  if (!(is.numeric(folds) || is.factor(folds) || is.character(folds))) {
    abort_argument("`folds` must be an integer, factor or character vector.")
  }
  if (length(folds) != n) {
    abort_argument(sprintf("`folds` must have one id per primary row (%d), not %d.", n,
                           length(folds)))
  }
  if (anyNA(folds)) {
    abort_argument(sprintf("`folds` has a missing value at row %d.", which(is.na(folds))[1]))
  }
}

check_positive <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0) {
    abort_argument(sprintf("`%s` must be a single positive number.", name))
  }
}

# The settings of tune_blend() that are not a grid row's.
match_metric <- function(metric) {
  if (!is.character(metric) || !length(metric) || !metric[1] %in% c("rmse", "mae")) {
    abort_argument("`metric` must be \"rmse\" or \"mae\".")
  }
  metric[1]
}

check_component_weights <- function(w) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || length(w) != 2L || anyNA(w) || any(w < 0) || !all(is.finite(w)) ||
      sum(w) == 0) {
    abort_argument("`component_weights` must be two non-negative numbers, not both 0.")
  }
  as.double(w)
}
