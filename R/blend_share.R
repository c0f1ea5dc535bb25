#' The secondary set's share of a blended estimate
#'
#' The blend weight `L` that an estimate gives its secondary set for set
#' sizes `n_a` (primary) and `n_b` (secondary); the primary set gets
#' `1 - L`. It is `L = 1 / (exp(-x) + 1)` with `x = (n_a / n_b)^(1 /
#' sqrt(n_b)) * blend_slope + blend_intercept` (see [project_one()]),
#' computed by the estimate's own compiled code, so it is bit for bit the
#' `L` of [blend_at()], [cv_blend()], [tune_blend()], [project_one()] and
#' [project_batch()] for the same sizes and settings.
#'
#' With the defaults (those of [blend_at()]), `L` is 0.27 for sets of equal
#' size, falls toward 0 as the primary set outnumbers the secondary (1e-7 at
#' `n_a = 16, n_b = 1`), and stays below 0.39 where the secondary set is the
#' larger. A positive `blend_slope` turns this round: the secondary set then
#' takes more than half the weight, and nearly all of it as the primary set
#' outnumbers it.
#'
#' The arguments are recycled against each other as in R's arithmetic.
#'
#' @param n_a,n_b The numbers of primary and secondary neighbours: whole
#'   numbers from 0 to `.Machine$integer.max`. With `n_b = 0` the estimate
#'   uses no secondary set, and `L` is 0; with `n_a = 0` there is no
#'   estimate (it is `NA`), and `L` is `NA`.
#' @param blend_intercept,blend_slope Intercept and slope of the blend
#'   argument `x`, numbers without missing values, in the order of
#'   [project_one()]'s arguments.
#' @return A numeric vector of `L`, as long as the longest argument (empty
#'   when any argument is empty).
#' @examples
#' blend_share(n_a = 16, n_b = c(1, 4, 16))
#' # the secondary set takes over under a positive slope
#' blend_share(n_a = 16, n_b = c(1, 4, 16), blend_slope = 1)
#' @export
blend_share <- function(n_a, n_b, blend_intercept = 0, blend_slope = -1) {
  args <- list(check_set_sizes(n_a, "n_a"), check_set_sizes(n_b, "n_b"),
               check_numbers(blend_intercept, "blend_intercept"),
               check_numbers(blend_slope, "blend_slope"))
  n <- recycled_length(args)
  args <- lapply(args, rep_len, n)
  # the compiled routine takes the slope before the intercept
  .Call(`_gavrel_blend_share_cpp`, args[[1]], args[[2]], args[[4]], args[[3]])
}

# The length that vectors recycled against each other take in R's
# arithmetic, with its warning when a length does not divide the longest.
recycled_length <- function(vectors) {
  lengths <- lengths(vectors)
  if (any(lengths == 0L)) return(0L)
  n <- max(lengths)
  if (any(n %% lengths != 0L)) {
    warning("longer object length is not a multiple of shorter object length", call. = FALSE)
  }
  n
}

# Set sizes, any number of them: whole numbers from 0 to the largest R
# integer, the counts an estimate can have. Returned as doubles.
check_set_sizes <- function(x, name) {
  if (!is.numeric(x) || anyNA(x) || any(x < 0 | x > .Machine$integer.max | x != floor(x))) {
    abort_argument(sprintf("`%s` must hold whole numbers from 0 to %d.", name,
                           .Machine$integer.max))
  }
  as.double(x)
}

# Any number of numbers, none missing. Returned as doubles.
check_numbers <- function(x, name) {
  if (!is.numeric(x) || anyNA(x)) {
    abort_argument(sprintf("`%s` must be numeric without missing values.", name))
  }
  as.double(x)
}
