# Work over the workers of a future plan: how many there are, contiguous
# chunks of a job, and each chunk run in whichever process the plan runs it.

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

# How blend_at() goes over the workers of a future plan, in its help.
#' @section Several processes or machines:
#' When a `future` plan with more than one worker is set (for instance
#' `future::plan(future::multisession)`, `future::plan(future::cluster,
#' workers = hosts)`, or a scheduler through future.batchtools), `blend_at()`
#' splits the queries into chunks of `chunk_size` (by default four chunks
#' per worker) and maps them with [future.apply::future_lapply()]. Each
#' chunk carries the observation tables and its own queries only. With `by`
#' and several groups, the groups are split instead, a run of them per
#' worker, and each worker is sent its own groups' rows and every query.
#' Results are bound in query (and group) order and are identical to the
#' in-process call. A
#' chunk that fails ends the call with an error naming that chunk; no
#' partial result is returned. The package never sets a plan itself;
#' without future.apply installed, or under the sequential plan, everything
#' runs in this process. Inside a worker the thread count follows the cores
#' the worker was given, unless `threads` is given explicitly (it is then
#' capped at the cores of the calling process).
#' @name blend_at
#' @rdname blend_at
NULL
