#' Pack per-query neighbour tables into a batch, and back
#'
#' `pack_neighbours()` turns neighbours held the usual way, one table per
#' query for each set, into the flat vectors and zero-based offsets that
#' [project_batch()] takes. `project_neighbours()` packs and estimates in one
#' call. `unpack_neighbours()` is the inverse of `pack_neighbours()`.
#'
#' @param primary,secondary Lists with one element per query (the same
#'   number in both): a data frame or list with the columns named in
#'   `columns`, or `NULL` for a query without neighbours in that set.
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
#'                    blend_intercept = 0, blend_slope = 0, epsilon = 0)
#' identical(unpack_neighbours(packed)$primary[[3]],
#'           data.frame(dist = 2, val1 = 20, val2 = 3))
#' @export
pack_neighbours <- function(primary, secondary, columns = c("dist", "val1", "val2")) {
  if (!is.list(primary) || !is.list(secondary) || length(primary) != length(secondary)) {
    stop("'primary' and 'secondary' must be lists with one table per query", call. = FALSE)
  }
  if (!is.character(columns) || length(columns) != 3L) {
    stop("'columns' must name the distance column and the two value columns", call. = FALSE)
  }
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
  unpack_set <- function(dist, val1, val2, start, count) {
    lapply(seq_along(start), function(k) {
      at <- start[k] + seq_len(count[k])
      stats::setNames(data.frame(dist[at], val1[at], val2[at]), columns)
    })
  }
  with(packed, list(primary = unpack_set(dist_a, val1_a, val2_a, start_a, count_a),
                    secondary = unpack_set(dist_b, val1_b, val2_b, start_b, count_b)))
}

pack_set <- function(tables, columns, set) {
  count <- vapply(tables, function(t) if (is.null(t)) 0L else NROW(t), integer(1))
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
