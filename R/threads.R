#' Threads
#'
#' The functions that take `threads` ([haversine()], [haversine_matrix()],
#' [haversine_seq()], [find_neighbours()], [blend_at()], [cv_blend()],
#' [tune_blend()] (through its settings), [screen_secondary()],
#' [project_batch()], [project_neighbours()]) split their work over that
#' many threads of one process. Results are identical, bit for bit, at every thread count: each
#' element, pair or query is computed by the same code whichever thread takes
#' it, and no sum is split between threads.
#'
#' The default, `gavrel_threads()`, is the option `gavrel.threads` when it is
#' set, and otherwise [parallelly::availableCores()] capped at 8. That honours
#' the limits a machine or a scheduler sets: `R CMD check`'s two cores, cgroup
#' and job allocations, and the cores that a `future` worker was given.
#'
#' A `threads` above the cores that [parallelly::availableCores()] finds
#' (those of the machine, or of the job or `future` worker) is cut down to
#' them, with a message of class `"gavrel_threads_capped"`: more threads
#' than cores only take turns on them.
#'
#' An interrupt stops a threaded call within a fraction of a second, with
#' no thread left running.
#'
#' @return `gavrel_threads()`: the default number of threads, an integer of
#'   at least 1.
#' @examples
#' gavrel_threads()
#' old <- options(gavrel.threads = 2)
#' gavrel_threads()
#' options(old)
#' @export
gavrel_threads <- function() {
  set <- getOption("gavrel.threads")
  if (!is.null(set)) return(check_threads(set, "getOption(\"gavrel.threads\")"))
  min(available_cores(), 8L)
}

# The cores this process may use, as parallelly::availableCores() finds them
# (the machine's, or a job's, a container's or a worker's share). Asking
# reads files of the system and takes milliseconds, more than a small call's
# work, so the answer is kept for the options that change it. (A forked
# process inherits it with the cores, which parallelly would find the same.)
kCoresOptions <- c(paste0("parallelly.availableCores.",
                          c("custom", "methods", "fallback", "omit", "min", "system")),
                   "mc.cores")
available_cores <- local({
  known <- list(key = NULL, cores = NA_integer_)
  function() {
    key <- lapply(kCoresOptions, getOption)
    if (!identical(key, known$key)) {
      known <<- list(key = key, cores = as.integer(parallelly::availableCores()))
    }
    known$cores
  }
})

check_threads <- function(threads, name = "threads") {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
      threads != floor(threads) || threads > .Machine$integer.max) {
    abort_argument(sprintf("`%s` must be a single whole number of at least 1.", name))
  }
  # threads beyond the cores only take turns on them; one thread never is
  if (threads > 1 && threads > (cores <- available_cores())) {
    cli::cli_inform(c(i = paste("`{name}` = {format(threads)} is more than the {cores} core{?s}",
                                "available: using {cores} thread{?s}.")),
                    class = "gavrel_threads_capped")
    threads <- cores
  }
  as.integer(threads)
}
