#' Pack per-query neighbour tables into a batch, and back
#'
#' `pack_neighbours()` turns neighbours held the usual way, one table per
#' query for each set, into the flat vectors and zero-based offsets that
#' [project_batch()] takes. `project_neighbours()` packs and estimates in one
#' call. `unpack_neighbours()` is the inverse of `pack_neighbours()`, but
#' that every table comes back as a data frame of doubles, and a `NULL` as
#' one of no rows.
#'
#' @param primary,secondary Lists with one element per query (the same
#'   number in both): a data frame or list with the columns named in
#'   `columns`, one value per neighbour in each, or `NULL` for a query
#'   without neighbours in that set.
#' @param columns Names of the distance column and of the two value columns.
#' @return `pack_neighbours()`: a named list of the ten vectors `dist_a`,
#'   `val1_a`, `val2_a`, `start_a`, `count_a`, `dist_b`, `val1_b`, `val2_b`,
#'   `start_b`, `count_b`, in the order of [project_batch()]'s arguments.
#' @examples
#' primary <- list(data.frame(dist = c(1, 2), val1 = c(10, 20), val2 = c(1, 3)),
#'                 NULL,
#'                 data.frame(dist = 2, val1 = 20, val2 = 3))
#' secondary <- list(data.frame(dist = c(1, 2), val1 = c(30, 40), val2 = c(5, 7)),
#'                   data.frame(dist = c(1, 2), val1 = c(30, 40), val2 = c(5, 7)),
#'                   data.frame(dist = 2, val1 = 40, val2 = 7))
#' packed <- pack_neighbours(primary, secondary)
#' str(packed)
#' project_neighbours(primary, secondary, power_a = 1, power_b = 1,
#'                    blend_intercept = 0, blend_slope = 0, epsilon = 0, threads = 1)
#' identical(unpack_neighbours(packed)$primary[[3]],
#'           data.frame(dist = 2, val1 = 20, val2 = 3))
#' @export
pack_neighbours <- function(primary, secondary, columns = c("dist", "val1", "val2")) {
  # a data frame is a list too, but of columns, not of the queries' tables
  if (!is.list(primary) || !is.list(secondary) || is.data.frame(primary) ||
      is.data.frame(secondary) || length(primary) != length(secondary)) {
    stop("'primary' and 'secondary' must be lists with one table per query", call. = FALSE)
  }
  check_pack_columns(columns)
  a <- pack_set(primary, columns, "primary")
  b <- pack_set(secondary, columns, "secondary")
  list(dist_a = a$dist, val1_a = a$val1, val2_a = a$val2, start_a = a$start, count_a = a$count,
       dist_b = b$dist, val1_b = b$val1, val2_b = b$val2, start_b = b$start, count_b = b$count)
}

#' @rdname pack_neighbours
#' @inheritParams project_one
#' @return `project_neighbours()`: the matrix that [project_batch()] returns.
#' @export
project_neighbours <- function(primary, secondary, power_a, power_b, blend_intercept, blend_slope,
                               primary_only = FALSE, flat_secondary = FALSE, epsilon,
                               columns = c("dist", "val1", "val2"), threads = gavrel_threads()) {
  p <- pack_neighbours(primary, secondary, columns)
  project_batch(p$dist_a, p$val1_a, p$val2_a, p$start_a, p$count_a, p$dist_b, p$val1_b,
                p$val2_b, p$start_b, p$count_b, power_a, power_b, blend_intercept, blend_slope,
                primary_only, flat_secondary, epsilon, threads)
}

#' @rdname pack_neighbours
#' @param packed A list as `pack_neighbours()` returns it.
#' @return `unpack_neighbours()`: a list with elements `primary` and
#'   `secondary`, each a list of data frames, one per query, with the columns
#'   named in `columns`.
#' @export
unpack_neighbours <- function(packed, columns = c("dist", "val1", "val2")) {
  # with() below would otherwise take a missing vector from a global
  # variable of that name, in silence
  if (!is.list(packed) || !all(packed_names %in% names(packed))) {
    abort_argument("`packed` must be a list as pack_neighbours() returns it.")
  }
  check_pack_columns(columns)
  for (set in c("a", "b")) {
    check_slices(packed, list(start = paste0("start_", set), count = paste0("count_", set),
                              items = paste0(c("dist_", "val1_", "val2_"), set)))
  }
  unpack_set <- function(dist, val1, val2, start, count) {
    lapply(seq_along(start), function(k) {
      at <- start[k] + seq_len(count[k])
      stats::setNames(data.frame(dist[at], val1[at], val2[at]), columns)
    })
  }
  with(packed, list(primary = unpack_set(dist_a, val1_a, val2_a, start_a, count_a),
                    secondary = unpack_set(dist_b, val1_b, val2_b, start_b, count_b)))
}

# The ten vectors of a packed batch, in the order of project_batch()'s arguments.
packed_names <- paste0(rep(c("dist_", "val1_", "val2_", "start_", "count_"), 2),
                       rep(c("a", "b"), each = 5))

check_pack_columns <- function(columns) {
  if (!is.character(columns) || length(columns) != 3L) {
    stop("'columns' must name the distance column and the two value columns", call. = FALSE)
  }
}

pack_set <- function(tables, columns, set) {
  count <- vapply(seq_along(tables), function(k) table_rows(tables[[k]], columns, set, k),
                  integer(1))
  ends <- cumsum(as.numeric(count))
  if (length(ends) && ends[length(ends)] > .Machine$integer.max) {
    stop(sprintf("the %s set holds more than %d items", set, .Machine$integer.max), call. = FALSE)
  }
  column <- function(name) {
    values <- lapply(seq_along(tables), function(k) {
      if (is.null(tables[[k]])) return(numeric(0))
      x <- tables[[k]][[name]]
      if (is.null(x)) {
        stop(sprintf("%s table %d has no column '%s'", set, k, name), call. = FALSE)
      }
      as.double(x)
    })
    unlist(c(list(numeric(0)), values), use.names = FALSE)
  }
  list(dist = column(columns[1]), val1 = column(columns[2]), val2 = column(columns[3]),
       start = as.integer(ends - count), count = count)
}

# A table given as a plain list has as many rows as its columns are long, not
# as many as it has columns; columns of different lengths would shift every
# later query's items onto the wrong query.
table_rows <- function(table, columns, set, k) {
  if (is.null(table)) return(0L)
  if (!is.list(table) || is.data.frame(table)) return(NROW(table))
  lengths <- lengths(table[intersect(columns, names(table))])
  if (length(unique(lengths)) > 1L) {
    abort_argument(sprintf(
      "`%s` table %d has columns %s of lengths %s: give one value per neighbour in each.",
      set, k, paste0("\"", names(lengths), "\"", collapse = ", "), paste(lengths, collapse = ", ")))
  }
  if (length(lengths)) lengths[[1]] else 0L
}

#' Split a packed batch into self-contained batches
#'
#' For users who drive their own workers: splits the packed vectors of a
#' batch, as [pack_neighbours()] or [find_neighbours()] produce them, into
#' `n_chunks` batches of consecutive queries. Each holds only the items that
#' its queries use, with offsets rebased to its own vectors, so it can be
#' sent alone to a worker; the [project_batch()] results of the pieces, bound
#' in order, equal the whole batch's result bit for bit.
#'
#' Slices may overlap or repeat: each query's items are copied into its
#' piece. Every slice must lie within its vectors, and no offset or count
#' may be missing or negative.
#'
#' @param packed A list as [pack_neighbours()] returns it (`dist_a`,
#'   `val1_a`, `val2_a`, `start_a`, `count_a` and the same for `_b`), or as
#'   [find_neighbours()] returns it (`start`, `count`, `index`, `dist`).
#' @param n_chunks The number of pieces, a whole number of at least 1; fewer
#'   come back when there are fewer queries.
#' @return A list of `n_chunks` lists of the same form as `packed`.
#' @examples
#' packed <- pack_neighbours(
#'   list(data.frame(dist = c(1, 2), val1 = c(10, 20), val2 = c(1, 3)),
#'        NULL, data.frame(dist = 2, val1 = 20, val2 = 3)),
#'   list(data.frame(dist = 1, val1 = 30, val2 = 5), NULL, NULL))
#' pieces <- split_batch(packed, 2)
#' estimate <- function(p) {
#'   project_batch(p$dist_a, p$val1_a, p$val2_a, p$start_a, p$count_a, p$dist_b,
#'                 p$val1_b, p$val2_b, p$start_b, p$count_b, power_a = 2,
#'                 power_b = 2, blend_intercept = 0, blend_slope = 1,
#'                 epsilon = 1e-9, threads = 1)
#' }
#' identical(do.call(rbind, lapply(pieces, estimate)), estimate(packed))
#' @export
split_batch <- function(packed, n_chunks) {
  n_chunks <- check_count(n_chunks, "n_chunks")
  sets <- if (all(c("start", "count") %in% names(packed))) {
    list(list(start = "start", count = "count", items = intersect(c("index", "dist"), names(packed))))
  } else if (all(c("start_a", "count_a", "start_b", "count_b") %in% names(packed))) {
    lapply(c("a", "b"), function(s) {
      list(start = paste0("start_", s), count = paste0("count_", s),
           items = paste0(c("dist_", "val1_", "val2_"), s))
    })
  } else {
    abort_argument("`packed` must be a list as pack_neighbours() or find_neighbours() returns it.")
  }
  n <- length(packed[[sets[[1]]$start]])
  for (set in sets) check_slices(packed, set)
  lapply(query_chunks(n, n_chunks = n_chunks), function(rows) {
    piece <- packed
    for (set in sets) {
      count <- packed[[set$count]][rows]
      positions <- sequence(count, from = packed[[set$start]][rows] + 1L)
      ends <- cumsum(count)
      piece[[set$start]] <- as.integer(ends - count)
      piece[[set$count]] <- count
      for (v in set$items) piece[[v]] <- packed[[v]][positions]
    }
    piece
  })
}

check_slices <- function(packed, set) {
  items <- lapply(set$items, function(v) packed[[v]])
  check_batch_slices(packed[[set$start]], packed[[set$count]], items,
                     paste0("packed$", set$start), paste0("packed$", set$count),
                     paste0("packed$", set$items), "packed")
}

# The offsets and counts of one set of a batch, checked before any read:
# whole numbers, none missing or negative, one of each per query, and each
# query's slice within every item vector of its set. The compiled routines
# read a slice past its vectors as NA with a warning per read, and a
# negative count as no items, which users of the R functions would meet
# as silent zeros or as thousands of warnings. `n` is the number of
# queries, NULL for the length of `start`.
check_batch_slices <- function(start, count, items, start_name, count_name, item_names,
                               batch = NULL, n = NULL) {
  for (arg in list(list(start, start_name), list(count, count_name))) {
    x <- arg[[1]]
    if (!is.numeric(x)) abort_argument(sprintf("`%s` must be a vector of whole numbers.", arg[[2]]))
    if (!is.integer(x)) {
      bad <- which(x != trunc(x) | abs(x) > .Machine$integer.max)
      if (length(bad)) {
        abort_argument(sprintf(
          "`%s` must hold whole numbers within R's integer range: query %d has %s.", arg[[2]],
          bad[1], format(x[bad[1]], digits = 15)))
      }
    }
  }
  if (is.null(n)) n <- length(start)
  for (arg in list(list(start, start_name), list(count, count_name))) {
    if (length(arg[[1]]) != n) {
      abort_argument(sprintf("`%s` must have one entry per query (%d), not %d.", arg[[2]], n,
                             length(arg[[1]])))
    }
    if (anyNA(arg[[1]])) {
      abort_argument(sprintf("`%s` has a missing value at query %d.", arg[[2]],
                             which(is.na(arg[[1]]))[1]))
    }
    if (n > 0L && min(arg[[1]]) < 0) {
      first <- which(arg[[1]] < 0)[1]
      abort_argument(sprintf("`%s` must not be negative: query %d has %s.", arg[[2]], first,
                             format(arg[[1]][first])))
    }
  }
  shortest <- min(lengths(items))
  # the usual batch, every slice well inside, is told by two maxima
  if (n == 0L || as.numeric(max(start)) + max(count) <= shortest) return(invisible())
  past <- which(as.numeric(start) + count > shortest & count > 0)
  if (length(past)) {
    q <- past[1]
    abort_argument(sprintf(
      "%sQuery %d's slice (%s from %s) runs past the end of %s (the shortest holds %s).",
      if (!is.null(batch)) sprintf("`%s`: ", batch) else "", q, items_text(count[q]),
      format(start[q]), and_listed(paste0("`", item_names, "`")), items_text(shortest)))
  }
}

items_text <- function(n) sprintf("%s item%s", format(n), if (n == 1) "" else "s")

