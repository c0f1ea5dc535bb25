# Estimates over the workers of a future plan.

# Workers of the plan the user has set; 1 without future.apply.
future_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE) ||
      !requireNamespace("future.apply", quietly = TRUE)) {
    return(1L)
  }
  as.integer(future::nbrOfWorkers())
}

# The workers of the plan that a job of `estimates` is worth sending to:
# none below the option "gavrel.plan_estimates", where a job takes less in
# this process than sending it to workers and gathering it back (about
# 0.1 s on two local ones).
workers_for <- function(estimates) {
  if (estimates < getOption("gavrel.plan_estimates", kPlanEstimates)) return(1L)
  future_workers()
}

kPlanEstimates <- 2^18

# Contiguous runs of 1 .. n, `size` long, or `n_chunks` of about equal size.
query_chunks <- function(n, size = NULL, n_chunks = NULL) {
  if (n == 0) return(list())
  if (is.null(size)) size <- ceiling(n / min(n, n_chunks))
  firsts <- seq.int(1, n, by = size)
  lapply(firsts, function(first) first:min(n, first + size - 1))
}

# A group's queries in chunks over the workers, each chunk's result bound
# in query order.
estimate_in_chunks <- function(queries, group, settings, threads, chunk_size, workers) {
  chunks <- query_chunks(length(queries$lon), chunk_size, 4L * workers)
  if (length(chunks) == 0L) return(estimate_group(queries, group, settings, 1L))
  pieces <- lapply(chunks, function(chunk) {
    list(lon = queries$lon[chunk], lat = queries$lat[chunk],
         grid = grid_rows(queries$grid, chunk), group = group)
  })
  bound_groups(on_workers(pieces, "queries", group_chunk, settings, threads))
}

# Runs of groups over the workers, each worker sent its own groups' union
# and every query; the groups' results in their order.
estimate_over_workers <- function(queries, unions, settings, threads) {
  pieces <- lapply(unions, function(union) {
    list(lon = queries$lon, lat = queries$lat, grid = queries$grid, union = union)
  })
  bound_groups(on_workers(pieces, "groups", union_chunk, settings, threads))
}

# The estimates of a chunk, from functions of the namespace, which a worker
# is sent by name, not with a caller's frame.
group_chunk <- function(piece, settings, threads) {
  estimate_group(piece, piece$group, settings, threads)
}

union_chunk <- function(piece, settings, threads) {
  estimate_union(piece, piece$union, settings, threads)
}

# estimate(piece, settings, threads) for each piece, in whichever process
# the plan runs it. A chunk that fails ends the call with an error naming it.
on_workers <- function(pieces, of, estimate, settings, threads) {
  numbered <- Map(function(piece, i) c(piece, number = i, of = length(pieces)), pieces,
                  seq_along(pieces))
  tryCatch(
    plan_lapply(numbered, estimate_chunk, estimate = estimate, settings = settings,
                threads = threads, future.label = "gavrel-chunk-%d"),
    error = function(e) {
      stop(structure(class = c("gavrel_chunk_error", "error", "condition"),
                     list(message = paste0("blend_at() failed in a chunk of ", of, ": ",
                                           conditionMessage(e)),
                          call = NULL, parent = e)))
    })
}

# fn(job, ...) for each job, in order, one future each, in whichever
# process the plan runs it. Each job carries what fn needs, and fn is the
# namespace's, which a worker finds by name: a scan for globals would find
# the namespace's functions fn calls and send each to every worker in a
# round trip of its own (about 40 ms on a socket that waits to fill its
# packets).
plan_lapply <- function(jobs, fn, ...) {
  future.apply::future_lapply(jobs, fn, ..., future.chunk.size = 1L, future.packages = "gavrel",
                              future.seed = FALSE, future.globals = FALSE)
}

# One chunk, in whichever process the plan runs it.
estimate_chunk <- function(piece, estimate, settings, threads) {
  tryCatch(estimate(piece, settings, if (is.null(threads)) gavrel_threads() else threads),
           error = function(e) {
             stop(sprintf("chunk %d of %d: %s", piece$number, piece$of, conditionMessage(e)),
                  call. = FALSE)
           })
}
