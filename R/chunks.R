# Estimates over the workers of a future plan, and batches split for them.

# Workers of the plan the user has set; 1 without future.apply.
future_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE) ||
      !requireNamespace("future.apply", quietly = TRUE)) {
    return(1L)
  }
  as.integer(future::nbrOfWorkers())
}

# Contiguous runs of 1 .. n, `size` long, or `n_chunks` of about equal size.
query_chunks <- function(n, size = NULL, n_chunks = NULL) {
  if (n == 0) return(list())
  if (is.null(size)) size <- ceiling(n / min(n, n_chunks))
  firsts <- seq.int(1, n, by = size)
  lapply(firsts, function(first) first:min(n, first + size - 1))
}

# Each chunk's result is a data frame per group; they are bound group by
# group, in query order.
estimate_in_chunks <- function(queries, groups, settings, threads, chunk_size, workers) {
  chunks <- query_chunks(length(queries$lon), chunk_size, 4L * workers)
  if (length(chunks) == 0L) return(estimate_points(queries, groups, settings, 1L))
  pieces <- lapply(seq_along(chunks), function(i) {
    list(number = i, of = length(chunks), lon = queries$lon[chunks[[i]]],
         lat = queries$lat[chunks[[i]]])
  })
  results <- tryCatch(
    future.apply::future_lapply(pieces, blend_chunk, groups = groups, settings = settings,
                                threads = threads, future.chunk.size = 1L,
                                future.packages = "gavrel", future.seed = FALSE,
                                future.label = "gavrel-chunk-%d"),
    error = function(e) {
      stop(structure(class = c("gavrel_chunk_error", "error", "condition"),
                     list(message = paste("blend_at() failed in a chunk of queries:",
                                          conditionMessage(e)),
                          call = NULL, parent = e)))
    })
  lapply(seq_along(groups), function(g) {
    parts <- lapply(results, `[[`, g)
    columns <- names(parts[[1]])
    as.data.frame(stats::setNames(lapply(columns, function(column) {
      unlist(lapply(parts, `[[`, column), use.names = FALSE)
    }), columns))
  })
}

# Evaluates `expr` in a future's worker with .Random.seed put back as it
# was: the compiled calls' random-number scope may create it, and future
# would take that for a use of random numbers and warn.
keeping_seed <- function(expr) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had_seed) {
    assign(".Random.seed", seed, envir = globalenv())
  } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    rm(".Random.seed", envir = globalenv())
  })
  expr
}

# One chunk of queries, in whichever process the plan runs it.
blend_chunk <- function(piece, groups, settings, threads) {
  keeping_seed(tryCatch(estimate_points(piece[c("lon", "lat")], groups, settings,
                                        if (is.null(threads)) gavrel_threads() else threads),
                        error = function(e) {
                          stop(sprintf("chunk %d of %d: %s", piece$number, piece$of,
                                       conditionMessage(e)), call. = FALSE)
                        }))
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
#' piece. Every slice must lie within its vectors.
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
      used <- pmax(count, 0L)
      positions <- sequence(used, from = packed[[set$start]][rows] + 1L)
      ends <- cumsum(used)
      piece[[set$start]] <- as.integer(ends - used)
      piece[[set$count]] <- count
      for (v in set$items) piece[[v]] <- packed[[v]][positions]
    }
    piece
  })
}

check_slices <- function(packed, set) {
  start <- packed[[set$start]]
  count <- packed[[set$count]]
  if (!is.integer(start) || !is.integer(count) || length(count) != length(start)) {
    abort_argument(sprintf("`packed$%s` and `packed$%s` must be integer vectors of one length.",
                           set$start, set$count))
  }
  used <- !is.na(count) & count > 0L
  ends <- as.numeric(start) + count
  shortest <- min(vapply(set$items, function(v) length(packed[[v]]), integer(1)))
  bad <- which(used & (is.na(start) | start < 0L | ends > shortest))
  if (length(bad)) {
    abort_argument(sprintf("`packed`: query %d's slice of `%s` lies outside its vectors.",
                           bad[1], set$start))
  }
}
