# Estimates over the workers of a future plan.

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

# One chunk of queries, in whichever process the plan runs it.
blend_chunk <- function(piece, groups, settings, threads) {
  tryCatch(estimate_points(piece[c("lon", "lat")], groups, settings,
                           if (is.null(threads)) gavrel_threads() else threads),
           error = function(e) {
             stop(sprintf("chunk %d of %d: %s", piece$number, piece$of, conditionMessage(e)),
                  call. = FALSE)
           })
}
